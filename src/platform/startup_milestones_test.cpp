/*
 * Checks the milestone table with hand-picked microsecond times, then its JSON text and the
 * process-wide functions. Most tests build a table of their own and share nothing. The last two
 * use the process-wide pointer and depend on their order: the final test sets it for the rest of
 * the process, so the one that expects null has to run before it.
 */
#include "platform/startup_milestones.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::platform {
namespace {

TEST(StartupMilestones, OutcomesWriteTheirSpellingsAndNullWhenNotReached) {
  // The value is wrapped in an optional, as in the snapshot fields, so that the empty case can be
  // written as null.
  EXPECT_EQ(record::write_text(std::optional(MilestoneOutcome::Succeeded)), R"("succeeded")");
  EXPECT_EQ(record::write_text(std::optional(MilestoneOutcome::Failed)), R"("failed")");
  EXPECT_EQ(record::write_text(std::optional<MilestoneOutcome>()), "null");
}

TEST(StartupMilestones, TheFirstRecordWinsAndRepeatsAreCounted) {
  StartupMilestones table;
  table.record_native(NativeMilestone::SetupEntry, 1500, std::nullopt);
  table.record_native(NativeMilestone::SetupEntry, 9000, MilestoneOutcome::Failed);
  // The repeat at 9000 us has already raised the latest time, so this 2000 and the 100 below are
  // both stored as 9000 us, or 9.0 ms.
  table.record_native(NativeMilestone::StoreOpenFinished, 2000, MilestoneOutcome::Succeeded);
  // An earlier clock reading than the latest record takes the latest time.
  table.record_native(NativeMilestone::RunEntry, 100, std::nullopt);
  const auto snapshot = table.native_snapshot();
  EXPECT_TRUE(snapshot.available);
  // Only the repeat counts as ignored; records whose time was lifted do not.
  EXPECT_EQ(snapshot.ignored_marks, 1u);
  ASSERT_EQ(snapshot.milestones.size(), 22u);
  EXPECT_EQ(snapshot.milestones[1].name, "setup-entry");
  EXPECT_EQ(snapshot.milestones[1].at_ms, 1.5);
  EXPECT_EQ(snapshot.milestones[1].outcome, std::nullopt);
  // Index 10 is StoreOpenFinished.
  EXPECT_EQ(snapshot.milestones[10].outcome, MilestoneOutcome::Succeeded);
  EXPECT_EQ(snapshot.milestones[0].at_ms, 9.0);  // the repeat still raised the latest time
  // The table is hardly older than the test, so its clock alone would normally read less; the
  // sample end is lifted to the latest record.
  EXPECT_GE(*snapshot.sample_finished_ms, 9.0);
}

TEST(StartupMilestones, OnlyTheFirstReadIsRecorded) {
  StartupMilestones table;
  EXPECT_TRUE(table.claim_first_read());
  table.finish_first_read(true);
  EXPECT_FALSE(table.claim_first_read());
  // finish_first_read does not look at the claim, so this call does reach the table; both the
  // milestone and first_read_outcome keep the earlier success.
  table.finish_first_read(false);
  const auto snapshot = table.native_snapshot();
  EXPECT_TRUE(snapshot.first_read_claimed);
  EXPECT_EQ(snapshot.first_read_outcome, MilestoneOutcome::Succeeded);
  // Index 21 is ReadPairReplyValueReady, and 15 below is ReadPairEntered, recorded by the claim
  // itself.
  EXPECT_EQ(snapshot.milestones[21].outcome, MilestoneOutcome::Succeeded);
  EXPECT_TRUE(snapshot.milestones[15].at_ms.has_value());
}

TEST(StartupMilestones, SnapshotsHaveTheirExactForm) {
  StartupMilestones table;
  table.record_native(NativeMilestone::RunEntry, 9007199254740991 + 5, std::nullopt);  // saturates
  const std::string native = record::write_text(table.native_snapshot());
  // The compared text stops before the value of sampleStartedMs, which is a clock reading and
  // differs from run to run.
  EXPECT_TRUE(native.starts_with(R"({"schemaVersion":1,"clock":"native-run-monotonic","available":true,"sampleStartedMs":)"))
      << native;
  // 9007199254740991 us / 1000 is the double nearest 9007199254740.991, whose shortest text is this.
  EXPECT_NE(native.find(R"("milestones":[{"name":"run-entry","atMs":9007199254740.99,"outcome":null},)"),
            std::string::npos)
      << native;
  // Begins at the comma after sampleFinishedMs, so that value is left out of the comparison.
  EXPECT_NE(native.find(R"(,"ignoredMarks":0,"firstReadClaimed":false,"firstReadOutcome":null,)"), std::string::npos);

  const auto root = table.root_snapshot();
  ASSERT_EQ(root.milestones.size(), 11u);
  EXPECT_EQ(root.milestones[5].name, "platform-canonicalization-started");
  // The native record raised the shared latest time, but a root entry stays null until it is
  // recorded itself.
  EXPECT_EQ(root.milestones[5].at_ms, std::nullopt);
  const std::string root_text = record::write_text(root);
  // The first-read members belong to the native reply alone.
  EXPECT_EQ(root_text.find("firstRead"), std::string::npos);
}

TEST(StartupMilestones, BeforeTheTableExistsSnapshotsAreUnavailable) {
  ASSERT_EQ(startup_milestones(), nullptr);  // this test program never creates it
  record_startup_milestone(NativeMilestone::RunEntry);  // skipped, no crash
  const auto native = native_startup_milestones();
  EXPECT_FALSE(native.available);
  // Null rather than 0, since without a table there is no base instant to measure from.
  EXPECT_EQ(native.sample_started_ms, std::nullopt);
  EXPECT_EQ(native.milestones.size(), 22u);
  EXPECT_TRUE(record::write_text(root_selection_milestones())
                  .starts_with(R"({"schemaVersion":1,"clock":"native-run-monotonic","available":false,)"
                               R"("sampleStartedMs":null,"sampleFinishedMs":null,"ignoredMarks":0,"milestones":[)"));
}

TEST(StartupMilestones, TimedRootStepsRecordTheirOutcome) {
  StartupMilestones& table = create_startup_milestones();
  // The step returns a failed Result, which tests false in timed_root_step; the finish is then
  // recorded as failed and the Result is handed back unchanged.
  const Result<int> failed = timed_root_step(RootMilestone::RootPolicyStarted, RootMilestone::RootPolicyFinished,
                                             []() -> Result<int> { return fail("x"); });
  EXPECT_FALSE(failed.has_value());
  const auto root = table.root_snapshot();
  // Index 7 is RootPolicyStarted and 8 is RootPolicyFinished.
  EXPECT_TRUE(root.milestones[7].at_ms.has_value());
  EXPECT_EQ(root.milestones[8].outcome, MilestoneOutcome::Failed);
}

}  // namespace
}  // namespace zorvex::platform
