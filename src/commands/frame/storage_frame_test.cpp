// The storage frame with jobs of every form: the reply written from the job's value, the read
// lock's checks, and what a job that throws leaves behind.
#include "commands/frame/storage_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/frame/storage_steps.h"
#include "shell/fake_app.h"

namespace zorvex::command_frame {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  shell::testing::FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();

  // No start-up gate: the AfterStartup wait ends at once, the cell stays "storage-initializing".
  Fixture() {
    app.manage(state);
    app.manage(std::make_shared<StorageRootState>());
  }
  template <class Job>
  std::string run(StorageCommand command, Job job) {
    shell::testing::RecordedCall recorded("main", "storage_test");
    run_storage_command(app, recorded.call, std::move(command), std::move(job));
    if (!recorded.wait_for_reply(10s)) return "no reply";
    return recorded.replies->front().text;
  }
};

TEST(StorageFrame, TheReplyIsTheJobsValueAsARecordOrNull) {
  Fixture f;
  EXPECT_EQ(f.run({}, [](const StorageJob&) { return Result<void>{}; }), "null");
  EXPECT_EQ(f.run({}, [](const StorageJob&) { return Result<std::optional<std::string>>{}; }), "null");
  EXPECT_EQ(f.run({}, [](const StorageJob&) { return Result<std::optional<std::string>>("a\"b"); }),
            R"("a\"b")");
  EXPECT_EQ(f.run({}, [](const StorageJob&) -> Result<int> { return fail("job-refused"); }), "job-refused");
  // The cell's contents as they are, failed or not.
  EXPECT_EQ(f.run({}, [](const StorageJob&, const database::CellContents& contents) {
              return Result<std::string>(contents.state.failure);
            }),
            R"("storage-initializing")");
  // The generation of the storage choice when the command took it.
  f.state->storage_choice->generation.store(7);
  EXPECT_EQ(f.run({.takes_choice = true}, [](const StorageJob& job) { return Result<std::uint64_t>(job.choice_generation); }),
            "7");
}

TEST(StorageFrame, AJobOnTheReadyStorageRunsOnlyPastItsLockChecks) {
  Fixture f;
  bool ran = false;
  const auto job = [&ran](const StorageJob&, const database::ReadyStorage&) {
    ran = true;
    return Result<void>{};
  };
  EXPECT_EQ(f.run({}, job), "storage-initializing");                                    // the stored failure
  EXPECT_EQ(f.run({.read_lock = ReadLock::Verified}, job), "storage-not-ready");       // asked first, under the lock
  EXPECT_EQ(f.run({.read_lock = ReadLock::Interruptible}, job), "storage-initializing");
  EXPECT_FALSE(ran);
}

// What a command awaits before its job: its refusal is the command's, with the job not run and a
// late choice not taken; once it passes, the choice is taken after it.
TEST(StorageFrame, TheSettleStepComesBeforeALateChoiceAndTheJob) {
  Fixture f;
  bool ran = false;
  bool busy_while_settling = true;
  auto state = f.state;
  StorageCommand refusing{.takes_choice = true};
  refusing.settle = [state, &busy_while_settling]() -> boost::asio::awaitable<Result<void>> {
    busy_while_settling = state->storage_choice->busy.load();
    co_return fail("archive-download-owner-lock");
  };
  EXPECT_EQ(f.run(refusing, [&ran](const StorageJob&) {
              ran = true;
              return Result<void>{};
            }),
            "archive-download-owner-lock");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(busy_while_settling);
  EXPECT_FALSE(f.state->storage_choice->busy.load());

  StorageCommand passing{.takes_choice = true};
  passing.settle = []() -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
  EXPECT_EQ(f.run(passing, [](const StorageJob& job) { return Result<bool>(job.state.storage_choice->busy.load()); }),
            "true");
}

TEST(StorageFrame, AJobThatThrowsAnswersWorkerFailedAndReleasesWhatItHeld) {
  Fixture f;
  const StorageCommand command{.admission = StorageAdmission::Request, .request_id = "r", .takes_choice = true};
  EXPECT_EQ(f.run(command, [](const StorageJob& job) -> Result<void> {
              EXPECT_TRUE(job.interrupt().has_value());  // registered, not cancelled
              throw std::runtime_error("broken");
            }),
            "storage-worker-failed");
  EXPECT_FALSE(f.state->storage_choice->busy.load());
  // The id was released: a later command may register it again.
  EXPECT_EQ(f.run(command, [](const StorageJob&) { return Result<void>{}; }), "null");
}

Result<std::vector<std::uint8_t>> protection_throws(const std::filesystem::path&, std::string_view,
                                                    std::span<const std::uint8_t>, scan::ProtectDirection) {
  throw std::runtime_error("platform broke");
}
Result<std::vector<std::uint8_t>> protection_refuses(const std::filesystem::path&, std::string_view,
                                                     std::span<const std::uint8_t>, scan::ProtectDirection) {
  return fail("scan-manifest-protection-unavailable");
}

// A protection step that ends without a result has its own code, whichever command runs it; a
// refusal of the protection itself passes through unchanged.
TEST(StorageSteps, AProtectionThatThrowsAnswersPlatformFailed) {
  NativeState state;
  StorageRootState root;
  const database::InterruptCheck admitted = [] { return Result<void>{}; };
  const StorageJob job{state, root, admitted};
  const std::vector<std::uint8_t> input{1, 2, 3};
  const struct {
    ProtectBytes protect;
    std::string code;
  } cases[] = {
      {protection_throws, "manifest-protection-platform-failed"},
      {protection_refuses, "scan-manifest-protection-unavailable"},
  };
  for (const auto& c : cases) {
    auto output = protection_step(job, "binding", input, scan::ProtectDirection::Protect, c.protect);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().code, c.code);
  }
}

}  // namespace
}  // namespace zorvex::command_frame
