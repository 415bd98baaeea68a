/*
 * Checks the scope comparison and the error code a snapshot gives while another connection holds
 * the database. Both parts compare plain code strings, with "ok" standing for success.
 */
#include "guide/guide_snapshots.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

TEST(GuideSnapshots, MappingScopeAndTheGuideCodeForSnapshotFailures) {
  // Equal lengths, so only the byte comparison can tell these apart.
  EXPECT_EQ(code_of(check_mapping_scope("g1", "G1")), "guide-mapping-scope-changed");
  EXPECT_EQ(code_of(check_mapping_scope("g1", "g1")), "ok");
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  // Declared before the snapshot runs, so its open transaction outlives the call.
  Connection holder = open_raw(directory.database());
  exec(holder, "BEGIN EXCLUSIVE");
  auto blocked = run_guide_snapshot<int>(directory.storage(), [](Connection& c) -> Result<int> {
    auto count = database::query_value<std::int64_t>(c, "SELECT count(*) FROM guide_source");
    // Uses the same code as a failed BEGIN, so the expectation holds wherever the lock is met.
    if (!count) return fail("guide-database-operation-failed");
    return static_cast<int>(*count);
  });
  EXPECT_EQ(code_of(blocked), "guide-database-operation-failed");
}

}  // namespace
}  // namespace zorvex::guide
