/*
 * Start-up runs in two stages that share one StorageRootState. select_storage_root decides on a
 * data directory, or on a failure code, and registers that state with the app.
 * start_storage_startup then claims the gate and spawns a coroutine, which sends
 * storage_startup_blocking to the blocking pool. There the selection is copied, prepared and
 * installed in the StorageCell. A failed selection or preparation travels the same path as a ready
 * one, as a StorageState holding a code, and the gate is released when the coroutine finishes.
 */
#include "commands/storage/storage_startup_job.h"

#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/storage_timings.h"
#include "commands/frame/native_state.h"
#include "platform/startup_milestones.h"
#include "platform/replaced_program.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"
#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"

namespace zorvex::storage_commands {
namespace {

using command_frame::StorageRootState;
using platform::MilestoneOutcome;
using platform::NativeMilestone;
using platform::record_startup_milestone;
using platform::RootMilestone;
using platform::timed_root_step;
using shell::OperationGuard;

namespace asio = boost::asio;
using database::StorageState;

// Turns a location into a ready or failed state, and updates the location's presence flags as a
// side effect. A location that already carries a failure is returned as that failure, before the
// disk is touched.
StorageState prepare_selected(database::StorageLocation& location) {
  if (location.failure) return StorageState::failed(*location.failure);
  archives::ArchiveLibrary library(location.directory);
  auto prepared = database::prepare_storage_root(location, library, catalog::record_bootstrap_hooks());
  // Also after a failure: what the preparation created is expected by a later retry, which then
  // reports its loss instead of creating it again.
  std::error_code error;
  // The flags only go from false to true. If preparation created the directory but failed before
  // the database file existed, directory_present becomes true and database_present keeps its
  // earlier value. A file system error here counts as not present.
  location.directory_present = location.directory_present || std::filesystem::is_directory(location.directory, error);
  location.database_present =
      location.database_present ||
      std::filesystem::is_regular_file(location.directory / std::string(database::kDatabaseFileName), error);
  if (!prepared) return StorageState::failed(prepared.error().code);
  return StorageState::with(std::move(*prepared));
}

asio::awaitable<void> storage_startup_worker(std::shared_ptr<command_frame::NativeState> state,
                                             std::shared_ptr<StorageRootState> root,
                                             std::shared_ptr<command_frame::StorageStartupGate> gate,
                                             OperationGuard gate_hold, OperationGuard guard,
                                             shell::Runtime& runtime) {
  // The job is spawned after its handle is in place, so the wait for its registration ends at
  // once; it is still metered so the timing table shows every start-up phase.
  const auto wait_started = std::chrono::steady_clock::now();
  record_startup_milestone(NativeMilestone::RegistrationWaitStarted);
  record_startup_milestone(NativeMilestone::RegistrationWaitFinished);
  database::record_timing(database::TimingKind::RegistrationWait, std::chrono::steady_clock::now() - wait_started);
  if (!state->closing->load()) {
    record_startup_milestone(NativeMilestone::WorkerQueued);
    const auto queued = std::chrono::steady_clock::now();
    // The job copies the shared pointers, so the state and root stay alive while a pool thread
    // uses them. The time from `queued` to its first line is the wait for a free worker.
    auto job = [state, root, queued] {
      database::record_timing(database::TimingKind::WorkerQueue, std::chrono::steady_clock::now() - queued);
      storage_startup_blocking(*state->storage, *root, *state->closing);
    };
    // Any exception that reaches this await becomes a flag, so the gate is still released below
    // and the failure is installed as the storage's outcome.
    bool ended_normally = true;
    try {
      co_await shell::run_blocking(runtime, job);
    } catch (...) {
      ended_normally = false;
    }
    if (ended_normally) {
      // Succeeded here means that the job returned. A preparation that failed also ends normally,
      // with its failure code handed to the cell.
      record_startup_milestone(NativeMilestone::StartupWorkerFinished, MilestoneOutcome::Succeeded);
    } else {
      command_frame::install_startup_worker_failure(*state);
    }
  }
  // Reached on the closing path too. The gate is marked before the hold ends, so that a woken
  // command finds it already marked; the operation guard goes last, which keeps this job counted
  // as running until then.
  gate->mark_returned();
  gate_hold.end();  // wakes the commands waiting for start-up
  guard.end();
}

}  // namespace

void select_storage_root(shell::App& app, const std::filesystem::path& app_data,
                         const std::optional<std::string>& data_dir_variable) {
  auto root = std::make_shared<StorageRootState>();
  std::optional<std::filesystem::path> program;
  if (auto running = platform::running_program(); !running.empty()) program = std::move(running);
  const database::LaunchFacts facts{data_dir_variable, program};
  // Presence alone decides: a variable that is set but empty still counts as explicit.
  root->explicit_environment = data_dir_variable.has_value();
  root->bookmarks = timed_root_step(
      RootMilestone::WindowsBookmarksStarted, RootMilestone::WindowsBookmarksFinished,
      [&]() -> Result<database::BookmarkLocation> {
        // Without a program path no digest can be made. The error is kept in root->bookmarks and
        // passed on to the directory policy instead of ending the selection.
        if (!facts.program) return fail("storage-bookmark-unavailable");
        return database::storage_bookmark_digest(app_data, *facts.program);
      });
  const auto choice =
      timed_root_step(RootMilestone::RootPolicyStarted, RootMilestone::RootPolicyFinished, [&] {
        return database::locate_data_directory(app_data, root->bookmarks, facts);
      });
  database::StorageLocation location;
  if (choice) {
    location.directory = choice->directory;
    location.mode = choice->mode;
  } else {
    location.failure = choice.error().code;
  }
  const auto resolved = timed_root_step(
      RootMilestone::TargetInspectionStarted, RootMilestone::TargetInspectionFinished,
      [&]() -> Result<database::StorageLocation> {
        return database::resolve_storage_root(location, [&] { return facts.data_dir_variable.has_value(); });
      });
  if (auto slot = root->selection.lock()) **slot = *resolved;
  record_startup_milestone(NativeMilestone::RootSelected);
  // Registered last, so start_storage_startup can't find the root before its selection has been
  // worked out.
  app.manage(std::move(root));
}

Result<void> start_storage_startup(shell::App& app) {
  auto state = app.try_state<command_frame::NativeState>();
  auto root = app.try_state<StorageRootState>();
  auto gate = app.try_state<command_frame::StorageStartupGate>();
  if (!state || !root || !gate) return fail("storage-initializing");
  // Claimed only after all three states were found, so a call that comes too early fails without
  // using up the single start.
  auto hold = gate->claim_start();
  if (!hold) return fail("storage-startup-already-started");
  record_startup_milestone(NativeMilestone::StartupAdmitted);
  // Entered before the spawn, so the operation is already counted while the coroutine waits to
  // run.
  OperationGuard guard = state->operations->enter();
  shell::spawn_task(app.runtime(), "storage-startup",
                    storage_startup_worker(state, root, gate, std::move(*hold), std::move(guard),
                                           app.runtime()));
  return {};
}

void storage_startup_blocking(database::StorageCell& cell, StorageRootState& root,
                              const std::atomic<bool>& closing) {
  record_startup_milestone(NativeMilestone::WorkerStarted);
  // Closing may have begun while the job was queued; nothing is prepared or installed then.
  if (closing.load()) return;
  database::StorageLocation location;
  // The job works on its own copy, so the flags set by prepare_selected reach the shared selection
  // only through the install call below, which gets both. If the lock fails, its code becomes the
  // location's failure and is handled like any other.
  if (auto slot = root.selection.lock()) {
    location = **slot;
  } else {
    location.failure = slot.error().code;
  }
  record_startup_milestone(NativeMilestone::StoreOpenStarted);
  StorageState prepared = prepare_selected(location);
  record_startup_milestone(NativeMilestone::StoreOpenFinished,
                           prepared.is_ready() ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed);
  record_startup_milestone(NativeMilestone::StoreInstallStarted);
  // `closing` is passed along because preparation can take long enough for the application to
  // start closing meanwhile.
  const auto installed = database::install_startup_storage_state(
      cell, command_frame::kStartupGeneration, std::move(prepared), closing, location, root.selection);
  record_startup_milestone(NativeMilestone::StoreInstallFinished,
                           installed ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed);
}

}  // namespace zorvex::storage_commands
