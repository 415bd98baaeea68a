// The archive discovery lock: at most one search step or item file step talks to the Internet
// Archive and writes its results at any time. A step waits for it in slices of 50 ms, running
// its own check (admission, then its deadline) between slices; its place in the queue is kept
// across the slices, so waiting steps get the lock in the order they asked for it. A step that
// gives up leaves the queue at once.
//
// Thread-safe. One lock per process (`archive_discovery_lock`), created empty at first use and
// never removed; tests may make their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "common/error.h"

namespace zorvex::archives {

class ArchiveDiscoveryLock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  // Held until dropped; movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class ArchiveDiscoveryLock;
    explicit Guard(ArchiveDiscoveryLock* lock) : lock_(lock) {}
    ArchiveDiscoveryLock* lock_;
  };

  // Before each slice: `check` (its code is the answer), then `timeout_code` once `deadline` has
  // passed; otherwise the lock, when it is this caller's turn within the slice.
  Result<Guard> acquire(const std::function<Result<void>()>& check, Clock::time_point deadline,
                        std::string_view timeout_code);

  // Callers queued or holding the lock now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<std::uint64_t> queue_;  // guarded by mutex_; the front holds the lock while held_
  bool held_ = false;                // guarded by mutex_
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
};

ArchiveDiscoveryLock& archive_discovery_lock();

}  // namespace zorvex::archives
