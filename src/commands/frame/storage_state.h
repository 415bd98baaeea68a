// The storage state the storage commands run in, beside NativeState: where storage lives
// (StorageRootState) and the gate that stays open until the start-up job has ended. Setup
// registers both as managed state, once; the start-up job itself is in
// commands/storage/storage_startup_job.h. Every command that must not act while start-up runs
// first awaits ensure_storage_started, which returns once the job has ended and never fails: the
// outcome is read from the StorageCell.
//
// The gate's lock guards only its own fields.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "common/error.h"
#include "database/data_directory.h"
#include "database/storage_cell.h"
#include "shell/operation_tracker.h"
#include "shell/shell.h"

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

// Returns once the start-up job has ended (at once without a gate).
inline boost::asio::awaitable<void> ensure_storage_started(shell::App& app) {
  auto gate = app.try_state<StorageStartupGate>();
  if (!gate) co_return;
  co_await gate->finished();
}

}  // namespace zorvex::storage_commands
