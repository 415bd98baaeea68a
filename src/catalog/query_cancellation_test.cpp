/*
 * Drives the registry through whole query lives and checks the totals afterwards. Each test builds
 * its own registry instead of using the process-wide one, so counts start at zero and exact
 * numbers can be expected. Guards are ended by closing a scope or clearing a vector, because the
 * rejected and abandoned counts and the removal of ids happen in the destructor.
 */
#include "catalog/query_cancellation.h"

#include <gtest/gtest.h>

#include "shell/request_registry.h"

namespace zorvex::catalog {
namespace {

TEST(QueryCancellation, EveryRequestEndsRejectedAbandonedOrCompletedByOutcome) {
  QueryCancellationRegistry registry;
  { auto refused = note_query_received(registry, "dup"); }  // refused before registration
  {
    auto lost = note_query_received(registry, "lost");
    note_query_admitted(lost);
  }
  const Result<void> page;
  for (const Result<void>& answer : {page, Result<void>(fail("canceled")), Result<void>(fail("catalog-query-cancelled")),
                                     Result<void>(fail("catalog-query-worker-failed"))}) {
    auto query = note_query_received(registry, "q");
    note_query_admitted(query);
    note_query_outcome(query, answer);
  }
  const auto snapshot = snapshot_query_cancellations(registry);
  // Six requests: "dup", "lost" and four answered ones. Leaving out "dup" gives 5 admitted, and
  // leaving out "lost" as well gives 4 completed.
  EXPECT_EQ(snapshot.received, 6u);
  EXPECT_EQ(snapshot.admitted, 5u);
  EXPECT_EQ(snapshot.rejected, 1u);
  EXPECT_EQ(snapshot.abandoned, 1u);
  EXPECT_EQ(snapshot.completed, 4u);
  EXPECT_EQ(snapshot.succeeded, 1u);
  EXPECT_EQ(snapshot.canceled, 2u);
  EXPECT_EQ(snapshot.failed, 1u);
  EXPECT_TRUE(snapshot.stages.empty());
  EXPECT_EQ(snapshot.cancel_accepted_pending, 0u);
}

TEST(QueryCancellation, StagesTrackAtMost24IdsAndCancellationsOnlyWhileTracked) {
  QueryCancellationRegistry registry;
  Poisonable<shell::RequestRegistry> requests{"request-lock"};
  // Growing the vector moves guards about; the emptied ones must count nothing when destroyed, or
  // the totals below would be too high.
  std::vector<QueryLifecycle> running;
  for (int i = 0; i < 25; ++i) running.push_back(note_query_received(registry, "q" + std::to_string(i)));
  for (auto& query : running) note_query_admitted(query);
  mark_catalog_query_stage(registry, "q0", "sql-enter");
  mark_catalog_query_stage(registry, "q24", "sql-enter");  // never tracked: no stage
  auto registration = *register_request_id(**requests.lock(), "q0");

  ASSERT_TRUE(cancel_catalog_query_request(registry, requests, "q0"));
  EXPECT_TRUE(shell::is_request_canceled(registration));
  ASSERT_TRUE(cancel_catalog_query_request(registry, requests, "q24"));
  ASSERT_TRUE(cancel_catalog_query_request(registry, requests, "not-running"));
  EXPECT_EQ(cancel_catalog_query_request(registry, requests, "").error().code, "invalid-request-id");

  auto snapshot = snapshot_query_cancellations(registry);
  EXPECT_EQ(snapshot.received, 25u);
  // Ids q0 to q23 are tracked. Moving q0 to "sql-enter" leaves 23 at "registered", and q24 appears
  // in neither group.
  EXPECT_EQ(snapshot.stages, (std::map<std::string, std::uint64_t>{{"registered", 23}, {"sql-enter", 1}}));
  // The cancellations of "q24" and "not-running" were accepted too, but just q0 has an entry to be
  // pending on.
  EXPECT_EQ(snapshot.cancel_accepted, 3u);
  EXPECT_EQ(snapshot.cancel_accepted_pending, 1u);

  note_query_outcome(running.front(), fail("canceled"));
  running.clear();
  snapshot = snapshot_query_cancellations(registry);
  EXPECT_EQ(snapshot.canceled, 1u);
  // Of the 25 admitted queries q0 alone was answered, so clearing the vector abandons 24.
  EXPECT_EQ(snapshot.abandoned, 24u);
  EXPECT_EQ(snapshot.cancel_accepted_pending, 0u);
  EXPECT_TRUE(snapshot.stages.empty());
}

TEST(QueryCancellation, ABrokenRegistryReadsAsZerosButStillCountsProgress) {
  QueryCancellationRegistry registry;
  auto query = note_query_received(registry, "q");
  count_progress_callback(registry);
  count_progress_callback(registry);
  try {
    // `held` is destroyed while the exception unwinds, which is what breaks the registry for the
    // calls that follow.
    auto held = registry.state.lock();
    throw std::runtime_error("fails while holding the registry");
  } catch (const std::runtime_error&) {
  }
  note_query_admitted(query);  // skipped, never fails
  const auto snapshot = snapshot_query_cancellations(registry);
  EXPECT_EQ(snapshot.received, 0u);
  EXPECT_EQ(snapshot.progress_callbacks, 2u);
}

}  // namespace
}  // namespace zorvex::catalog
