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
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "database/data_directory.h"
#include "database/storage_cell.h"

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

class StorageStartupGate {
 public:
  // False when the job was already started (the caller answers
  // "storage-startup-already-started").
  bool claim_start() { return !started_.exchange(true); }
  // Called once when the job has ended; wakes every waiter.
  void finish();
  // Calls `wake` once the job has ended (at once when it already has).
  void when_finished(std::function<void()> wake);

 private:
  std::atomic<bool> started_{false};
  std::mutex mutex_;  // guards finished_ and waiters_
  bool finished_ = false;
  std::vector<std::function<void()>> waiters_;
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
