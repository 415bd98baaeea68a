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

namespace zorvex::command_frame {

struct NativeState;

// The start-up job's generation: the cell is created with it pending.
inline constexpr std::uint64_t kStartupGeneration = 1;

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
  std::optional<shell::OperationGuard> claim_start() {
    if (started_.exchange(true)) return std::nullopt;
    return std::move(running_);
  }
  // Returns once the job's hold has ended (at once when it already has).
  boost::asio::awaitable<void> finished() { return tracker_->wait_idle(); }
  // The job's last step before it ends its hold. A hold that ends without it (the task failed
  // or was dropped with the runtime) is an abnormal end.
  void mark_returned() { returned_.store(true); }
  bool ended_abnormally() const { return started_.load() && !returned_.load(); }

 private:
  std::shared_ptr<shell::OperationTracker> tracker_ = std::make_shared<shell::OperationTracker>();
  std::atomic<bool> started_{false};
  std::atomic<bool> returned_{false};
  shell::OperationGuard running_;  // moved out once, by the first claim_start
};

// Returns once the start-up job has ended (at once without a gate). When the job ended
// abnormally, installs "storage-startup-worker-failed" unless an outcome was installed already,
// so no caller waits on "storage-initializing" for ever.
boost::asio::awaitable<void> ensure_storage_started(shell::App& app);

// Milestone "startup-worker-finished" failed and "storage-startup-worker-failed" installed, when
// nothing was installed for the start-up generation yet (otherwise nothing changes).
void install_startup_worker_failure(NativeState& state);

}  // namespace zorvex::command_frame
