// The blocking bodies of storage start-up, retry and directory choice against real directories.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <future>

#include "commands/storage/storage_commands.h"
#include "commands/storage/storage_location_jobs.h"
#include "commands/storage/storage_startup_job.h"
#include "database/test_support.h"
#include "commands/frame/native_state.h"
#include "shell/fake_app.h"

namespace zorvex::storage_commands {
namespace {

using command_frame::NativeState;

namespace fs = std::filesystem;
using database::StorageLocation;
using database::testing::ScratchDirectory;

// State for calling the blocking jobs directly, with no app or runtime threads. The selected
// "data" directory is not created here, so a test can put a plain file in its place to make
// preparation fail. scratch is declared first and so destroyed last, after the storage state that
// may have a database open under it.
struct Fixture {
  ScratchDirectory scratch;
  NativeState state;
  command_frame::StorageRootState root;

  Fixture() {
    // The switch test looks up its saved choice with the same executable path, so the two must
    // stay equal.
    root.bookmarks = database::storage_bookmark_digest(scratch.path() / "app", "/opt/zorvex/zorvex");
    select(scratch.path() / "data");
  }
  // Replaces the whole selection. The flags for a present directory and database keep their
  // defaults, so the jobs see a location they know nothing about yet.
  void select(const fs::path& directory) {
    StorageLocation location;
    location.directory = directory;
    location.mode = "application-data";
    **root.selection.lock() = location;
  }
  // Returns a copy, and the read lock goes with the temporary guard at the end of the statement.
  // No test therefore holds the lock while a job begins a new generation.
  database::CellContents cell() { return **state.storage->read_lock(); }
  // Reads the choice generation at the moment of the call. A context kept across a change of the
  // counter is how the tests build an outdated one.
  LocationJobContext context() {
    return {state, root, state.storage_choice->generation.load()};
  }
};

// Runs start-up on three separate fixtures: a directory that can be prepared, one that cannot, and
// an application that is already closing.
TEST(StorageStartup, InstallsThePreparedDirectoryOrItsFailure) {
  Fixture ready;
  storage_startup_blocking(*ready.state.storage, ready.root, *ready.state.closing);
  ASSERT_TRUE(ready.cell().state.is_ready()) << ready.cell().state.failure;
  EXPECT_FALSE(ready.cell().startup_pending);
  EXPECT_TRUE(fs::exists(ready.scratch.path() / "data" / "zorv.sqlite3"));
  // Start-up also updates the shared selection, so a later retry knows there was a database.
  EXPECT_TRUE((**ready.root.selection.lock()).database_present);

  Fixture failed;
  std::ofstream(failed.scratch.path() / "file") << "x";
  failed.select(failed.scratch.path() / "file" / "data");  // cannot be created under a file
  storage_startup_blocking(*failed.state.storage, failed.root, *failed.state.closing);
  EXPECT_EQ(failed.cell().state.failure, "storage-directory-unavailable");

  Fixture closing;
  closing.state.closing->store(true);
  storage_startup_blocking(*closing.state.storage, closing.root, *closing.state.closing);
  // Start-up leaves the cell in its initial state when closing is set, and the next check shows
  // that it created no directory.
  EXPECT_EQ(closing.cell().state.failure, "storage-initializing");
  EXPECT_FALSE(fs::exists(closing.scratch.path() / "data"));
}

// One fixture goes through a failed start, a failed retry, a good retry and a retry on ready
// storage. The plain file named "data" is the cause, and removing it is the fix.
TEST(StorageRetry, PreparesAgainAfterTheCauseWasFixed) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  ASSERT_EQ(f.cell().state.failure, "storage-directory-unavailable");
  // Still broken: the new failure is stored under a new generation.
  const auto generation = f.cell().generation;
  // The code is the one from preparation, not "storage-choice-directory-unavailable": the
  // directory could not be made, so the selection does not mark it as present and the job's early
  // check is skipped.
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "storage-directory-unavailable");
  EXPECT_GT(f.cell().generation, generation);
  fs::remove(f.scratch.path() / "data");
  // The value is the mode that select() put into the location, carried through the prepared
  // storage.
  EXPECT_EQ(retry_storage_blocking(f.context()).value(), "application-data");
  EXPECT_TRUE(f.cell().state.is_ready());
  // A retry on working storage re-verifies it and changes nothing.
  EXPECT_EQ(retry_storage_blocking(f.context()).value(), "application-data");
}

// The refusals are piled up on one fixture, so their order matters: each new condition is tested
// earlier in the job than, or apart from, those set before it.
TEST(StorageRetry, RefusalsLeaveTheStateAlone) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  // Taken before the counter moves. If it holds generation n, the live counter reads n + 1 at the
  // retry, and the job sees the difference.
  const auto stale = f.context();
  f.state.storage_choice->generation.fetch_add(1);
  EXPECT_EQ(retry_storage_blocking(stale).error().code, "storage-choice-canceled");
  // Sets the flag while the cell still holds a failure. The job passes its ready branch and is
  // stopped by the flag test after it.
  f.state.storage_ready->store(true);
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "storage-healthy-switch-refused");
  f.state.closing->store(true);
  // The ready flag is still set here, yet closing wins because the job looks at it first.
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "application-closing");
  // Each refusal returned before the job assigned a new state, so the failure from start-up is
  // still there.
  EXPECT_EQ(f.cell().state.failure, "storage-directory-unavailable");
}

// Every case starts from the same failed start-up, makes one change and retries. The reply tells
// which check caught the change, and the generation must grow whatever the reply is.
TEST(StorageRetry, AFailedStartUpKeepsWhatItCreatedAndEveryRetryStartsAGeneration) {
  enum Change { RemoveDirectory, RemoveDatabase, Close, MoveChoice };
  struct Case {
    Change change;
    const char* reply;
  };
  const std::vector<Case> cases = {
      // What the failed preparation left is known to exist: its loss is reported, not re-created.
      {RemoveDirectory, "storage-choice-directory-unavailable"},
      {RemoveDatabase, "sqlite-required-database-missing"},
      // A refused retry still starts a generation, so owners of the old one stop.
      {Close, "application-closing"},
      {MoveChoice, "storage-choice-canceled"},
  };
  // Puts both outcomes into one string to compare. A success reads "ready application-data", which
  // cannot match an expected error code.
  const auto answer = [](const Result<std::string>& retried) {
    return retried ? "ready " + *retried : retried.error().code;
  };
  for (const Case& c : cases) {
    Fixture f;  // the selection knows of neither the directory nor the database
    const fs::path data = f.scratch.path() / "data";
    fs::create_directories(data);
    // A journal lying beside the database file makes start-up fail after it has found both the
    // directory and the file.
    std::ofstream(data / "zorv.sqlite3") << "not a database";
    std::ofstream(data / "zorv.sqlite3-journal") << "x";
    storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
    ASSERT_EQ(f.cell().state.failure, "sqlite-recovery-journal-present");
    const StorageLocation selection = **f.root.selection.lock();
    // Start-up records what it found even though it failed. These two flags are what make the
    // retry report a loss in the first two cases.
    EXPECT_TRUE(selection.directory_present);
    EXPECT_TRUE(selection.database_present);
    // Must be taken before the change below, or MoveChoice would not leave it outdated.
    const auto context = f.context();
    const auto generation = f.cell().generation;
    switch (c.change) {
      case RemoveDirectory: fs::remove_all(data); break;
      // Both files go, so that the retry meets an empty directory and not the leftover journal.
      case RemoveDatabase:
        fs::remove(data / "zorv.sqlite3");
        fs::remove(data / "zorv.sqlite3-journal");
        break;
      case Close: f.state.closing->store(true); break;
      case MoveChoice: f.state.storage_choice->generation.fetch_add(1); break;
    }
    EXPECT_EQ(answer(retry_storage_blocking(context)), c.reply) << c.change;
    // Holds for the refused retries too, because the job begins the generation before its first
    // check.
    EXPECT_GT(f.cell().generation, generation) << c.change;
  }
}

// Start-up has to fail first, since a choice is refused once storage works. The second choice at
// the end shows that refusal.
TEST(StorageChoice, SwitchesAFailedStorageAndRemembersTheChoice) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  // Neither level of this path exists yet, so the choice also has to create the missing parent.
  const fs::path chosen = f.scratch.path() / "chosen" / "dir";
  // A relative path is turned down before any directory is prepared, and the storage stays failed
  // for the real choice below.
  EXPECT_EQ(choose_storage_directory_blocking(f.context(), "relative").error().code,
            "storage-choice-invalid-location");
  ASSERT_TRUE(choose_storage_directory_blocking(f.context(), chosen.string()).has_value());
  EXPECT_TRUE(f.cell().state.is_ready());
  EXPECT_EQ(f.cell().state.ready->data_mode, "explicit-directory");
  EXPECT_EQ((**f.root.selection.lock()).directory, chosen);
  // The saved choice is what the next start finds.
  const database::LaunchFacts facts{std::nullopt, "/opt/zorvex/zorvex"};
  // Looks the directory up afresh from the application directory and the bookmarks, as a new start
  // would, and not from the selection in memory.
  const auto located = database::locate_data_directory(f.scratch.path() / "app", f.root.bookmarks, facts);
  EXPECT_EQ(located.value().directory, chosen);
  // Working storage is never switched, and the saved choice stays.
  const fs::path other = f.scratch.path() / "other";
  // The job prepares the other directory before it reaches this refusal, but it saves the bookmark
  // after it. That is why the lookup below still finds the first choice.
  EXPECT_EQ(choose_storage_directory_blocking(f.context(), other.string()).error().code,
            "storage-healthy-switch-refused");
  EXPECT_EQ(database::locate_data_directory(f.scratch.path() / "app", f.root.bookmarks, facts)->directory,
            chosen);
}


// A call whose one reply the test can wait for (replies come from runtime threads).
struct AwaitedCall {
  // Shared with the resolver's callback, so a late reply still has a promise to fill when this
  // object has been moved or destroyed.
  std::shared_ptr<std::promise<shell::Reply>> promise = std::make_shared<std::promise<shell::Reply>>();
  // Initialized from promise, so it must stay declared after it.
  std::future<shell::Reply> reply = promise->get_future();
  shell::CommandCall call;

  AwaitedCall(std::string name, std::string_view args = "{}")
      : call{"main", std::move(name),
             std::make_shared<const boost::json::object>(boost::json::parse(args).as_object()),
             shell::Resolver([promise = promise](shell::Reply r) { promise->set_value(std::move(r)); })} {}
  // The reply text (JSON or the error code), or "no reply" after ten seconds.
  std::string text() {
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no reply";
    // Taking the value empties the future, so text() can be called once per call object.
    return reply.get().text;
  }
};

// State for running the handlers themselves through a fake app. Start-up does not run by itself:
// until a test calls start_storage_startup, storage stays in its initial state, and several tests
// rely on that.
struct CommandFixture {
  ScratchDirectory scratch;
  shell::testing::FakeApp app;

  CommandFixture() {
    app.manage(std::make_shared<NativeState>());
    app.manage(std::make_shared<command_frame::StorageStartupGate>());
    auto root = std::make_shared<command_frame::StorageRootState>();
    StorageLocation location;
    location.directory = scratch.path() / "data";
    location.mode = "explicit-directory";
    **root->selection.lock() = location;
    app.manage(std::move(root));
  }
  // Calls the handler directly, so the name is just data in the call and does not select the
  // handler. It returns at once, with the reply possibly still to come.
  AwaitedCall call(std::string name, void (*handler)(shell::App&, shell::CommandCall&),
                   std::string_view args = "{}") {
    AwaitedCall awaited(std::move(name), args);
    handler(app, awaited.call);
    return awaited;
  }
};

TEST(StorageCommands, CommandsWaitForStartUpAndVerificationOpensTheGuideCapture) {
  CommandFixture f;
  // Arrives before setup started the job: it waits instead of answering "storage-initializing".
  auto early = f.call("read_record_pair", &read_record_pair);
  // A short wait that must time out, which shows that the call is held back and not answered with
  // an error.
  EXPECT_EQ(early.reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(f.call("read_guide_capture", &read_guide_capture).text(), "storage-not-ready");
  ASSERT_TRUE(start_storage_startup(f.app).has_value());
  EXPECT_EQ(start_storage_startup(f.app).error().code, "storage-startup-already-started");
  // Waits until the pair has been read and verified. The capture read below works because of this,
  // so the order of the two cannot change. With nothing stored yet, the records are null and the
  // revisions "0".
  EXPECT_EQ(early.text(),
            R"({"catalog":null,"preferences":null,"health":null,"catalogRevision":"0","healthRevision":"0"})");
  EXPECT_EQ(f.call("read_guide_capture", &read_guide_capture).text(),
            R"({"catalog":null,"preferences":null,"catalogRevision":"0"})");
  // available is false because the storage is healthy: there is nothing to recover.
  EXPECT_EQ(f.call("storage_recovery_status", &storage_recovery_status).text(),
            R"({"platform":"linux","available":false,"state":"healthy","errorCategory":null,"explicitEnvironment":false})");
}

// The first three cases stop at a request check. The last one has valid arguments and gets as far
// as the storage, which shows that the other codes came earlier.
TEST(StorageCommands, RequestChecksComeBeforeAnyStorageWork) {
  CommandFixture f;  // start-up never runs: any storage step would answer "storage-initializing"
  const std::pair<const char*, const char*> cases[] = {
      {R"({"catalog":"{}","preferences":"{}","scanCheckpoint":{"kind":"advance"}})",
       "scan-checkpoint-revision-required"},
      {R"({"catalog":"{}","preferences":"{}","expectedCheckpointRevision":"1"})",
       "scan-checkpoint-revision-required"},
      {R"({"catalog":"{}","preferences":"{}","requestId":""})", "invalid-request-id"},
      {R"({"catalog":"{}","preferences":"{}"})", "storage-initializing"},
  };
  for (const auto& [args, code] : cases) {
    EXPECT_EQ(f.call("write_record_pair", &write_record_pair, args).text(), code) << args;
  }
  // Set after the loop, because it changes the answer of later calls on this fixture.
  f.app.try_state<NativeState>()->closing->store(true);
  EXPECT_EQ(f.call("write_record_receipt", &write_record_receipt, R"({"name":"catalog","contents":"{}"})").text(),
            "application-closing");
}

TEST(StorageCommands, RetryAndChoiceExcludeEachOtherThroughTheBusyFlag) {
  CommandFixture f;
  ASSERT_TRUE(start_storage_startup(f.app).has_value());
  auto state = f.app.try_state<NativeState>();
  // Set by hand, so the test does not depend on the timing of a real choice.
  state->storage_choice->busy.store(true);  // a choice in progress
  EXPECT_EQ(f.call("retry_storage", &retry_storage).text(), "storage-choice-busy");
  EXPECT_NE(f.call("storage_recovery_status", &storage_recovery_status).text().find(R"("state":"choosing")"),
            std::string::npos);
  state->storage_choice->busy.store(false);
  EXPECT_EQ(f.call("retry_storage", &retry_storage).text(),
            R"({"dataMode":"explicit-directory","retryReady":true})");
  EXPECT_FALSE(state->storage_choice->busy.load());  // cleared before the reply
  // The storage is ready by now, so the check before the job refuses and the given path is not
  // used.
  EXPECT_EQ(f.call("choose_storage_directory", &choose_storage_directory,
                   R"({"path":"/tmp/elsewhere"})").text(),
            "storage-healthy-switch-refused");
  // A refused choice must release the flag as well, or each later retry would answer
  // "storage-choice-busy".
  EXPECT_FALSE(state->storage_choice->busy.load());
}

}  // namespace
}  // namespace zorvex::storage_commands
