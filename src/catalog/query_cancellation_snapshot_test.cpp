// The reply of query_cancellation_snapshot: every counter in its place, the stages in key order.
#include <gtest/gtest.h>

#include "catalog/query_cancellation.h"

namespace zorvex::catalog {
namespace {

// Compares whole reply texts, so a renamed key, a moved member or added white space fails the
// test.
TEST(QueryCancellationSnapshot, RepliesAreCompactWithKeysInTheirOrder) {
  // The counters all differ, so two swapped fields would show. The stages are listed out of order
  // on purpose: the map sorts "opening-read" before "sql-end".
  const QueryCancellationSnapshot counters{1, 2, 3, 4, 5, 6, 7, 8, {{"sql-end", 2}, {"opening-read", 1}}, 9, 10, 11};
  EXPECT_EQ(record::write_text(QueryCancellationSnapshot{}),
            R"({"received":0,"admitted":0,"rejected":0,"completed":0,"succeeded":0,"canceled":0,"failed":0,)"
            R"("abandoned":0,"stages":{},"cancelAccepted":0,"cancelAcceptedPending":0,"progressCallbacks":0})");
  EXPECT_EQ(record::write_text(counters),
            R"({"received":1,"admitted":2,"rejected":3,"completed":4,"succeeded":5,"canceled":6,"failed":7,)"
            R"("abandoned":8,"stages":{"opening-read":1,"sql-end":2},"cancelAccepted":9,"cancelAcceptedPending":10,)"
            R"("progressCallbacks":11})");
}

}  // namespace
}  // namespace zorvex::catalog
