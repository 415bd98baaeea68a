// The backup owner: the thread "zorv-backup-owner", which keeps "zorv.sqlite3.backup" fresh
// while the program runs. It wakes every second to look at its stop flags and, once every 300
// seconds, makes one periodic backup pass (backup_owner_pass) under an operation of its own, so
// the close sequence waits for a pass that is running. The periodic backup it takes gives way
// at once to a closing application, a stop request, a waiting writer and viewing.
//
// Created once by setup; stop() (also run by the destructor) ends the thread and joins it:
// a sleeping owner ends at once, a running backup gives way first. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "database/storage_cell.h"

namespace zorvex::database {

// What the owner needs of the application: the storage cell, the application's closing flag and
// its way to begin one tracked operation (the returned holder keeps the operation open while it
// lives; "application-closing" ends the owner).
struct BackupOwnerContext {
  std::shared_ptr<StorageCell> storage;
  std::shared_ptr<std::atomic<bool>> closing;
  std::function<Result<std::shared_ptr<void>>()> enter_operation;
};

struct BackupOwnerTiming {
  std::chrono::milliseconds tick{1000};
  int ticks_per_cycle = 300;
};

class BackupOwner {
 public:
  // Starts the thread. A thread that cannot be started leaves an owner that does nothing.
  explicit BackupOwner(BackupOwnerContext context, BackupOwnerTiming timing = {});
  ~BackupOwner();
  BackupOwner(const BackupOwner&) = delete;
  BackupOwner& operator=(const BackupOwner&) = delete;

  // Ends the thread and waits for it. Idempotent; never called from the owner's own thread.
  void stop();
  // Number of periodic backup passes made (each after a full cycle of ticks).
  std::uint64_t passes() const { return passes_.load(); }
  bool running() const { return thread_.joinable(); }

 private:
  void run();
  // Sleeps one tick; false once the owner must end.
  bool sleep_tick();
  bool must_end() const;
  // True while the periodic backup must give way.
  bool backup_yield_requested() const;

  BackupOwnerContext context_;
  BackupOwnerTiming timing_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::mutex mutex_;  // for the tick sleep
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace zorvex::database
