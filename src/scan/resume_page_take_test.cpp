// The resume page take against a ready database with its own scan checkpoint and manifest page
// tables.
#include "scan/resume_page_take.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::scan {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

struct Candidate {
  std::uint64_t candidate_index;
};

// The take lambda reads plan by reference, so each edit between expectations reaches the next
// call, and each field is put back before another one is broken.
TEST(ResumePageTake, PlanStalenessPageShapeAndRevisions) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  {
    Connection connection = open_raw(directory.database());
    exec(connection,
         "CREATE TABLE scan_checkpoint(singleton INTEGER PRIMARY KEY,revision INTEGER,contents TEXT);"
         "INSERT INTO scan_checkpoint VALUES(1,2,'{}');"
         "CREATE TABLE scan_manifest_page(manifest_id TEXT,start_index INTEGER,item_count INTEGER);"
         "INSERT INTO scan_manifest_page VALUES('m',10,3);"
         "UPDATE metadata SET health_revision=6");
  }
  // The key is plan 1, catalog 3, health 5, checkpoint 2; the page covers indices 10 to 12, with
  // 13 as the exclusive end, and matches the row inserted above.
  ResumePlan<Candidate> plan{{1, 3, 5, 2}, "scan", "window", "m", 13, 10, 3, {{10}, {11}, {12}}};
  const auto ok = [](Connection&, const database::InterruptCheck&) { return Result<void>{}; };
  auto take = [&](std::uint64_t index, ResumePlanKey key) {
    return run_resume_page_take<Candidate>(directory.storage(), plan, key, "scan", "window", index, {}, ok);
  };
  EXPECT_EQ(take(11, plan.key)->candidate_index, 11u);  // stored health 6 >= 5 is fine
  // Index 13 equals end_index and 9 lies below page_start, so both fail before any snapshot is
  // opened.
  EXPECT_EQ(code_of(take(13, plan.key)), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(take(9, plan.key)), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(take(11, {1, 3, 5, 3})), "scan-resume-plan-stale");
  // The same changed key sits in the plan and in the argument, so the key comparison passes and
  // the stored catalog revision decides.
  plan.key.catalog_revision = 2;
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-resume-plan-stale");  // stored catalog moved on
  plan.key.catalog_revision = 3;
  plan.page_item_count = 4;
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-manifest-page-absent");
  plan.page_item_count = 3;
  plan.manifest_id = "other";
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-manifest-page-absent");
  plan.manifest_id = "m";
  plan.page_items = {{10}, {12}, {11}};
  // Position 11 - 10 = 1 now holds candidate 12, so the index stored in the item disagrees with
  // the one asked for.
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-resume-page-invalid");
}

}  // namespace
}  // namespace zorvex::scan
