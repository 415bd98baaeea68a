// The job frame's checks, in their order, against a real StorageCell.
#include "database/storage_job_frame.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvex::database {
namespace {

// Runs two of the frame's shapes against one cell and flattens each answer to a string, the value
// or the error code. The readiness flag starts true while the cell still holds its initial
// failure, so the two can be tested apart.
struct Job {
  RequestAdmission admission{std::make_shared<StorageCell>(), std::make_shared<std::atomic<bool>>(true),
                             std::make_shared<std::atomic<bool>>(false)};
  std::optional<CancellationSender> sender;
  int actions = 0;

  Job() {
    auto [send, receive] = CancellationSender::channel();
    sender.emplace(std::move(send));
    (**admission.registration.lock()).receiver = std::move(receive);
  }
  // Each call takes a new generation, also when it stores a failure. The write guard ends with the
  // function, before a job asks for the read lock.
  void make_ready(std::string failure = {}) {
    auto cell = admission.storage->begin_generation();
    (**cell).state = failure.empty() ? StorageState::with(ReadyStorage{{"/data", false}, "portable"})
                                     : StorageState::failed(std::move(failure));
  }
  std::uint64_t generation() { return (**admission.storage->read_lock()).generation; }

  std::string request_bound() {
    auto result = run_storage_frame(
        *admission.storage,
        request_bound_checks(*admission.closing, *admission.storage_ready, &admission.registration),
        [&](const ReadyStorage& ready, std::uint64_t) -> Result<std::string> {
          ++actions;
          return ready.data_mode;
        });
    return result ? *result : result.error().code;
  }
  std::string work_context(std::optional<std::uint64_t> captured) {
    auto result = run_work_context_job<std::string>(
        admission, captured, true,
        [&](const ReadyStorage& ready, const InterruptCheck& admit) -> Result<std::string> {
          // Counted before the poll, so an action that starts and is then refused would still show
          // up.
          ++actions;
          if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
          return ready.data_mode;
        });
    return result ? result->value + "@" + std::to_string(result->generation) : result.error().code;
  }
};

TEST(StorageJobFrame, ChecksComeInOrderAndTheActionRunsOnlyOnReadyStorage) {
  Job job;
  EXPECT_EQ(job.request_bound(), "storage-initializing");  // the stored state, copied
  job.make_ready("storage-directory-read-only");
  EXPECT_EQ(job.request_bound(), "storage-directory-read-only");
  job.make_ready();
  EXPECT_EQ(job.request_bound(), "portable");
  // The cell still holds ready storage; the flag wins because the check under the lock runs before
  // the state is looked at.
  job.admission.storage_ready->store(false);
  EXPECT_EQ(job.request_bound(), "storage-not-ready");
  job.sender->send();
  EXPECT_EQ(job.request_bound(), "canceled");
  EXPECT_EQ(job.request_bound(), "canceled");  // a consumed cancellation stays
  job.admission.closing->store(true);
  EXPECT_EQ(job.request_bound(), "application-closing");
  // Seven calls were made, and only the one that answered "portable" reached the action.
  EXPECT_EQ(job.actions, 1);
}

TEST(StorageJobFrame, WorkContextJobsCompareTheCapturedGeneration) {
  Job job;
  job.make_ready();
  // `first` is 2 after one replacement. The second make_ready moves the cell to 3, so the captured
  // 2 no longer matches and the action is not run.
  const auto first = job.generation();
  EXPECT_EQ(job.work_context(std::nullopt), "portable@" + std::to_string(first));
  EXPECT_EQ(job.work_context(first), "portable@" + std::to_string(first));
  job.make_ready();  // a retry or relocation replaced the storage
  EXPECT_EQ(job.work_context(first), "scan-manifest-root-changed");
  EXPECT_EQ(job.actions, 2);
}

TEST(StorageJobFrame, ACancellationWhileWaitingForTheLockStopsTheJob) {
  Job job;
  job.make_ready();
  std::string answer;
  // A storage replacement in progress holds the write side.
  std::optional<StorageCell::WriteGuard> writer(std::move(*job.admission.storage->write_lock()));
  std::jthread waiting([&] { answer = job.work_context(std::nullopt); });
  // Gives the job time to pass its first admission and block on the read lock. If the thread is
  // slower, that first admission answers "canceled" as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  job.sender->send();
  // Released only after the cancellation is sent; the other way round, the job could get the lock
  // and run its action first.
  writer.reset();
  // The join must come before `answer` is read, as the other thread writes it.
  waiting.join();
  EXPECT_EQ(answer, "canceled");
  EXPECT_EQ(job.actions, 0);
}

}  // namespace
}  // namespace zorvex::database
