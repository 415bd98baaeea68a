// The storage commands through their frame: which refusal wins when several apply, the request
// id's release, the start-up milestones of the first read, and the reply bytes of each record.
#include <gtest/gtest.h>

#include "catalog/record_store.h"
#include "catalog/record_writes.h"
#include "commands/frame/native_state.h"
#include "commands/storage/storage_commands.h"
#include "commands/storage/storage_records.h"
#include "commands/storage/storage_startup_job.h"
#include "database/test_support.h"
#include "platform/startup_milestones.h"
#include "shell/fake_app.h"

namespace zorvex::storage_commands {
namespace {

using platform::MilestoneOutcome;
using platform::NativeMilestone;

using namespace std::chrono_literals;
using Handler = void (*)(shell::App&, shell::CommandCall&);

// Holds an app, the command state and a scratch directory for one case. Tests hand it a handler
// directly instead of going through the command table. scratch is declared first and therefore
// destroyed last, after the app and the state that may still refer to its path.
struct Fixture {
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<command_frame::StorageRootState> root = std::make_shared<command_frame::StorageRootState>();

  // Without a start-up gate the wait for start-up ends at once; start-up never runs, so any
  // storage step answers "storage-initializing".
  explicit Fixture(bool with_state = true) {
    database::StorageLocation location;
    location.directory = scratch.path() / "data";
    location.mode = "explicit-directory";
    **root->selection.lock() = location;
    // Without state the app knows neither object, yet both still exist, so a test can set their
    // flags in every case without a null check.
    if (!with_state) return;
    app.manage(state);
    app.manage(root);
  }
  // The name goes into the recorded call beside the handler and has to match it, because the
  // argument errors quote the command's name.
  std::string call(std::string name, Handler handler, std::string_view args = "{}") {
    shell::testing::RecordedCall recorded("main", std::move(name), args);
    handler(app, recorded.call);
    // A command may answer later, so the wait is bounded. "no reply" equals none of the expected
    // texts and turns a hang into an ordinary failed comparison.
    if (!recorded.wait_for_reply(10s)) return "no reply";
    return recorded.replies->front().text;
  }
};

TEST(StorageAdmission, TheFirstRefusalInEachCommandsOrderWins) {
  // Each value is one bit, so a case can combine several reasons to refuse: Busy | Ready is 4 + 16
  // = 20. Joining them gives an unsigned and not a Setup, which is why the field below has that
  // type.
  enum Setup : unsigned { None = 0, NoState = 1, Closing = 2, Busy = 4, Explicit = 8, Ready = 16, CancelR = 32 };
  struct Case {
    unsigned setup;
    const char* command;
    Handler handler;
    std::string args;
    std::string reply;
  };
  // Has no braces, so that a case can add further keys before closing the object.
  const std::string pair = R"("catalog":"{}","preferences":"{}")";
  const std::string args_of = "invalid args `";
  // Cases with several faults show the order of the checks. With scanCheckpoint 5 and requestId 7
  // the checkpoint's type is reported; once the checkpoint is {}, the same requestId 7 is. With
  // catalog missing, the wrong types of preferences and health go unmentioned.
  const std::vector<Case> cases = {
      // Arguments come before everything.
      {NoState, "read_record", &read_record, "{}",
       args_of + "name` for command `read_record`: command read_record missing required key name"},
      {NoState, "read_record", &read_record, R"({"name":"catalog"})", "storage-initializing"},
      {NoState, "read_record_pair", &read_record_pair, "{}", "storage-initializing"},
      {NoState, "write_record_receipt", &write_record_receipt, R"({"name":"catalog","contents":"{}"})",
       "storage-initializing"},
      {None, "write_record_pair", &write_record_pair, "{" + pair + R"(,"scanCheckpoint":5,"requestId":7})",
       "command write_record_pair invalid type for key scanCheckpoint"},
      {None, "write_record_pair", &write_record_pair, "{" + pair + R"(,"scanCheckpoint":{},"requestId":7})",
       args_of + "requestId` for command `write_record_pair`: invalid type: integer `7`, expected a string"},
      {None, "write_record_pair", &write_record_pair, R"({"preferences":1,"health":2})",
       args_of + "catalog` for command `write_record_pair`: command write_record_pair missing required key catalog"},
      // Write admission: the closing flag, then the unpaired checkpoint, then the request id, then
      // storage.
      {Closing, "write_record_pair", &write_record_pair, "{" + pair + R"(,"requestId":""})", "application-closing"},
      {Closing, "write_record_pair", &write_record_pair, "{" + pair + R"(,"scanCheckpoint":{}})",
       "application-closing"},
      {None, "write_record_pair", &write_record_pair, "{" + pair + R"(,"scanCheckpoint":{},"requestId":""})",
       "scan-checkpoint-revision-required"},
      {None, "write_record_pair", &write_record_pair, "{" + pair + R"(,"requestId":""})", "invalid-request-id"},
      {CancelR, "write_record_receipt", &write_record_receipt,
       R"({"name":"catalog","contents":"{}","requestId":"r"})", "canceled"},
      {None, "write_record_receipt", &write_record_receipt, R"({"name":"catalog","contents":"{}"})",
       "storage-initializing"},
      // The other commands enter an operation, which closing refuses.
      {Closing, "read_record", &read_record, R"({"name":"catalog"})", "application-closing"},
      {Closing, "write_record", &write_record, R"({"name":"catalog","contents":"{}"})", "application-closing"},
      {Closing, "read_guide_capture", &read_guide_capture, "{}", "application-closing"},
      {Closing, "storage_recovery_status", &storage_recovery_status, "{}", "application-closing"},
      {Closing | Busy, "retry_storage", &retry_storage, "{}", "application-closing"},
      // Readiness is asked before the stored failure.
      {None, "read_guide_capture", &read_guide_capture, "{}", "storage-not-ready"},
      {None, "read_record", &read_record, R"({"name":"catalog"})", "storage-initializing"},
      {None, "write_record", &write_record, R"({"name":"catalog","contents":"{}"})", "storage-initializing"},
      // The choice: the busy flag, then the environment, then working storage.
      {Explicit | Busy | Ready, "choose_storage_directory", &choose_storage_directory, R"({"path":"/x"})",
       "storage-choice-busy"},
      {Busy | Ready, "choose_storage_directory", &choose_storage_directory, R"({"path":"/x"})",
       "storage-choice-busy"},
      {Explicit | Ready, "choose_storage_directory", &choose_storage_directory, R"({"path":"/x"})",
       "storage-explicit-environment-restart-required"},
      {Ready, "choose_storage_directory", &choose_storage_directory, R"({"path":"/x"})",
       "storage-healthy-switch-refused"},
      {Busy, "choose_storage_directory", &choose_storage_directory, R"({"path":"/x"})", "storage-choice-busy"},
      {Busy, "retry_storage", &retry_storage, "{}", "storage-choice-busy"},
      {None, "storage_recovery_status", &storage_recovery_status, "{}",
       R"({"platform":"linux","available":false,"state":"failed","errorCategory":"internal","explicitEnvironment":false})"},
      {Busy | Ready | Explicit, "storage_recovery_status", &storage_recovery_status, "{}",
       R"({"platform":"linux","available":false,"state":"choosing","errorCategory":"internal","explicitEnvironment":true})"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps flags, request ids and cancellations from reaching the
    // next one.
    Fixture f(!(c.setup & NoState));
    f.state->closing->store((c.setup & Closing) != 0);
    f.state->storage_choice->busy.store((c.setup & Busy) != 0);
    f.state->storage_ready->store((c.setup & Ready) != 0);
    f.root->explicit_environment = (c.setup & Explicit) != 0;
    // The cancel comes before any request with this id exists. It is remembered, so the write that
    // then arrives as "r" answers "canceled" before it gets to storage.
    if (c.setup & CancelR) {
      ASSERT_TRUE(cancel_request(f.app, *f.state, "r"));
    }
    EXPECT_EQ(f.call(c.command, c.handler, c.args), c.reply) << c.command << " " << c.args;
    // A refusal leaves the choice as it was.
    EXPECT_EQ(f.state->storage_choice->busy.load(), (c.setup & Busy) != 0) << c.command;
  }
}

// Sends the same id three times through each command. An id still held when its reply arrives
// would make the next call answer something other than "storage-initializing". The second command
// also starts with the id that the first used last.
TEST(StorageAdmission, ARequestIdIsFreeAgainWhenItsReplyArrives) {
  Fixture f;
  for (const char* handler_name : {"write_record_pair", "write_record_receipt"}) {
    for (int i = 0; i < 3; ++i) {
      // One side is a string_view so that the text is compared; == on two plain char pointers
      // would compare addresses.
      const bool pair = handler_name == std::string_view("write_record_pair");
      EXPECT_EQ(f.call(handler_name, pair ? &write_record_pair : &write_record_receipt,
                       pair ? R"({"catalog":"{}","preferences":"{}","requestId":"same"})"
                            : R"({"name":"catalog","contents":"{}","requestId":"same"})"),
                "storage-initializing");
    }
  }
}

TEST(StorageAdmission, TheFirstReadTracesItsMilestonesOnce) {
  // The milestones belong to the process and not to the app, so they are created before anything
  // that might mark them.
  platform::create_startup_milestones();
  Fixture f;
  // The gate has to be registered before start-up begins, because the read waits on it; without
  // one the wait ends at once and the read answers "storage-initializing".
  f.app.manage(std::make_shared<command_frame::StorageStartupGate>());
  ASSERT_TRUE(start_storage_startup(f.app).has_value());
  // A new database has no records, so the contents are null while both revisions are already "0".
  EXPECT_EQ(f.call("read_record_pair", &read_record_pair),
            R"({"catalog":null,"preferences":null,"health":null,"catalogRevision":"0","healthRevision":"0"})");
  // The second read is refused on entry. The snapshot is taken after it, so the checks below also
  // prove that it neither claimed the first read nor changed its outcome.
  f.state->closing->store(true);
  EXPECT_EQ(f.call("read_record_pair", &read_record_pair), "application-closing");
  const platform::StartupMilestonesSnapshot snapshot = platform::native_startup_milestones();
  EXPECT_TRUE(snapshot.first_read_claimed);
  EXPECT_EQ(snapshot.first_read_outcome, MilestoneOutcome::Succeeded);
  // Listed in the order they must happen. Only the last two carry an outcome, because only they
  // end a step that can fail.
  const std::vector<std::pair<NativeMilestone, std::optional<MilestoneOutcome>>> expected = {
      {NativeMilestone::ReadPairEntered, std::nullopt},
      {NativeMilestone::ReadPairStartupJoined, std::nullopt},
      {NativeMilestone::ReadPairWorkerQueued, std::nullopt},
      {NativeMilestone::ReadPairWorkerStarted, std::nullopt},
      {NativeMilestone::ReadPairSnapshotStarted, std::nullopt},
      {NativeMilestone::ReadPairSnapshotFinished, MilestoneOutcome::Succeeded},
      {NativeMilestone::ReadPairReplyValueReady, MilestoneOutcome::Succeeded},
  };
  double previous = 0;
  for (const auto& [milestone, outcome] : expected) {
    // The enum's value is the index into the milestones, and at() throws if the two ever stop
    // matching in size.
    const platform::MilestoneRecord& record = snapshot.milestones.at(static_cast<std::size_t>(milestone));
    ASSERT_TRUE(record.at_ms.has_value()) << record.name;
    // Equal times are allowed, since two milestones can fall on the same clock reading.
    EXPECT_GE(*record.at_ms, previous) << record.name;
    EXPECT_EQ(record.outcome, outcome) << record.name;
    previous = *record.at_ms;
  }
  EXPECT_EQ(snapshot.ignored_marks, 0u);  // the refused second read recorded nothing
}

TEST(StorageReplies, RecordsWriteTheBytesThePageReads) {
  const auto text = [](const auto& value) { return record::write_text(value); };
  catalog::CommitRevisions commit{true, "3", "0", std::nullopt};
  EXPECT_EQ(text(commit), R"({"committed":true,"catalogRevision":"3","healthRevision":"0"})");
  // An absent checkpoint revision leaves its key out altogether, whereas an absent record in the
  // replies below is written as null.
  commit.checkpoint_revision = "9";
  EXPECT_EQ(text(commit), R"({"committed":true,"catalogRevision":"3","healthRevision":"0","checkpointRevision":"9"})");
  // Records travel as strings inside the reply, so their JSON is escaped once more: the stored \"
  // becomes \\\", while the slash and é pass through as they are.
  EXPECT_EQ(text(catalog::VerifiedStoredPair{R"({"a":"\"/é"})", std::nullopt, "{}", "12", "0"}),
            R"({"catalog":"{\"a\":\"\\\"/é\"}","preferences":null,"health":"{}","catalogRevision":"12","healthRevision":"0"})");
  EXPECT_EQ(text(catalog::GuideCapture{std::nullopt, "{}", "4"}),
            R"({"catalog":null,"preferences":"{}","catalogRevision":"4"})");
  EXPECT_EQ(text(RetriedStorage{"application-data"}), R"({"dataMode":"application-data","retryReady":true})");
  EXPECT_EQ(text(ChosenDirectory{}), R"({"dataMode":"explicit-directory","restartPersistent":true})");
  // Only state is set, so the rest shows the defaults. The writer derives nothing: "healthy" still
  // goes out with available false.
  RecoveryStatus status;
  status.state = "healthy";
  EXPECT_EQ(text(status),
            R"({"platform":"linux","available":false,"state":"healthy","errorCategory":null,"explicitEnvironment":false})");
}

}  // namespace
}  // namespace zorvex::storage_commands
