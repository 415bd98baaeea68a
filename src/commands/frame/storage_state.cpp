/*
 * Waits for storage start-up and, when it ended abnormally, stores that failure in the storage
 * cell; the wait itself reports nothing, so callers learn of it from the cell.
 */
#include "commands/frame/storage_state.h"

#include "commands/frame/native_state.h"
#include "platform/startup_milestones.h"

namespace zorvex::command_frame {

boost::asio::awaitable<void> ensure_storage_started(shell::App& app) {
  auto gate = app.try_state<StorageStartupGate>();
  if (!gate) co_return;
  co_await gate->finished();
  if (!gate->ended_abnormally()) co_return;
  // Several waiters may get here for the same gate, so the installation can be asked for more than
  // once.
  if (auto state = app.try_state<NativeState>()) install_startup_worker_failure(*state);
}

void install_startup_worker_failure(NativeState& state) {
  // The milestone table keeps the first record, so an outcome the worker wrote stays.
  platform::record_startup_milestone(platform::NativeMilestone::StartupWorkerFinished, platform::MilestoneOutcome::Failed);
  [[maybe_unused]] const auto installed = database::install_storage_state(
      *state.storage, kStartupGeneration,
      database::StorageState::failed("storage-startup-worker-failed"), *state.closing);
}

}  // namespace zorvex::command_frame
