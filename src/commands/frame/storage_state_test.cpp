// The wait for the storage start-up job and what it does when the job ended abnormally.
#include "commands/frame/storage_state.h"

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "platform/startup_milestones.h"
#include "shell/await_in_test.h"
#include "shell/fake_app.h"

namespace zorvex::command_frame {
namespace {

using platform::MilestoneOutcome;

std::string cell_state(NativeState& state) {
  auto guard = state.storage->read_lock();
  if (!guard) return guard.error().code;
  return (*guard)->state.is_ready() ? "ready" : (*guard)->state.failure;
}

std::optional<MilestoneOutcome> worker_finished() {
  const auto snapshot = platform::native_startup_milestones();
  return snapshot.milestones.at(static_cast<std::size_t>(platform::NativeMilestone::StartupWorkerFinished)).outcome;
}

TEST(EnsureStorageStarted, AJobThatEndedAbnormallyLeavesItsFailureInsteadOfInitializing) {
  const struct {
    const char* name;
    bool returned;                       // the job reached its last step
    std::optional<std::string> installed;  // what the job installed before it ended
    std::string expected;
    std::optional<MilestoneOutcome> milestone;
  } cases[] = {
      // First: the milestone table is process-wide and keeps its first record.
      {"job returned normally", true, std::nullopt, "storage-initializing", std::nullopt},
      {"task dropped before anything was installed", false, std::nullopt,
       "storage-startup-worker-failed", MilestoneOutcome::Failed},
      {"task dropped after the job installed its outcome", false, "storage-directory-invalid",
       "storage-directory-invalid", MilestoneOutcome::Failed},
  };
  platform::create_startup_milestones();
  ASSERT_EQ(worker_finished(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::testing::FakeApp app;
    auto state = std::make_shared<NativeState>();
    auto gate = std::make_shared<StorageStartupGate>();
    app.manage(state);
    app.manage(gate);
    {
      auto hold = gate->claim_start();
      ASSERT_TRUE(hold.has_value());
      if (c.installed) {
        ASSERT_TRUE(database::install_storage_state(*state->storage, kStartupGeneration,
                                                    database::StorageState::failed(*c.installed),
                                                    *state->closing));
      }
      if (c.returned) gate->mark_returned();
    }  // the hold ends here, as it does when the task's frame is destroyed
    testing::await_in_test(ensure_storage_started(app));
    EXPECT_EQ(cell_state(*state), c.expected);
    EXPECT_EQ(worker_finished(), c.milestone);
    // A second wait changes nothing.
    testing::await_in_test(ensure_storage_started(app));
    EXPECT_EQ(cell_state(*state), c.expected);
  }
}

}  // namespace
}  // namespace zorvex::command_frame
