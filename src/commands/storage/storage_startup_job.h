// The storage start-up job and the readiness wait. Setup resolves where the data lives
// (StorageRootState) and starts one background job that prepares that directory on the blocking
// pool and installs the outcome (the ready storage or a failure code) into the StorageCell.
// Every command that must not act while start-up runs first awaits ensure_storage_started,
// which returns once the job has ended and never fails: the outcome is read from the cell.
//
// Both are managed state, registered once by setup. The gate's lock guards only its own fields.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "common/poisonable.h"
#include "database/data_directory.h"
#include "database/storage_cell.h"
#include "shell/operation_tracker.h"

namespace zorvex::shell {
class App;
}

namespace zorvex::storage_commands {

// Where storage lives: the selection (directory and data mode, or the failure of choosing it)
// behind the selection lock, and where this program file keeps its saved choice.
struct StorageRootState {
  database::StorageLocationSlot selection{"storage-lock"};
  Result<database::BookmarkLocation> bookmarks = fail("storage-bookmark-unavailable");
  bool explicit_environment = false;  // VYT_DATA_DIR present at launch
};

// Open until the start-up job has ended. The gate holds one operation of its own tracker from
// its creation, so commands that arrive before setup started the job wait too; the job takes
// that hold and ends it when it is done.
class StorageStartupGate {
 public:
  StorageStartupGate() : running_(tracker_->enter()) {}

  // The hold for the one job; nullopt when the job was already started (the caller answers
  // "storage-startup-already-started").
  std::optional<OperationGuard> claim_start() {
    if (started_.exchange(true)) return std::nullopt;
    return std::move(running_);
  }
  // Returns once the job's hold has ended (at once when it already has).
  boost::asio::awaitable<void> finished() { return tracker_->wait_idle(); }

 private:
  std::shared_ptr<OperationTracker> tracker_ = std::make_shared<OperationTracker>();
  std::atomic<bool> started_{false};
  OperationGuard running_;  // moved out once, by the first claim_start
};

// Resolves the saved choice and the data directory (with their root-selection milestones) and
// registers StorageRootState. Errors: none that stop the program; a failed choice becomes the
// selection's failure code, which start-up then installs.
void select_storage_root(shell::App& app, const std::filesystem::path& app_data,
                         const std::optional<std::string>& data_dir_variable);

// Starts the start-up job once. Errors: "storage-startup-already-started".
Result<void> start_storage_startup(shell::App& app);

// Returns once the start-up job has ended.
boost::asio::awaitable<void> ensure_storage_started(shell::App& app);

// The blocking body: unless closing, prepares the selected directory and installs the result
// for generation 1. Its own failures are installed, not returned.
void storage_startup_blocking(database::StorageCell& cell, StorageRootState& root,
                              const std::atomic<bool>& closing);

}  // namespace zorvex::storage_commands
