/*
 * Serves callers in ticket order: acquire queues a ticket and alternates between the caller's
 * check and a timed wait, and release takes the front ticket off and wakes the waiters. The
 * holder's ticket stays at the front until release.
 */
#include "archives/archive_search/discovery_lock.h"

#include <algorithm>

namespace zorvex::archives {

// A guard that was moved from holds null and releases nothing, so each acquisition is released
// once.
ArchiveDiscoveryLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

Result<ArchiveDiscoveryLock::Guard> ArchiveDiscoveryLock::acquire(const std::function<Result<void>()>& check,
                                                                  Clock::time_point deadline,
                                                                  std::string_view timeout_code) {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto my_turn = [&] { return !held_ && queue_.front() == ticket; };
  while (true) {
    // The check runs without the lock: it may take the request's own locks.
    lock.unlock();
    Result<void> checked = check ? check() : Result<void>{};
    if (checked && Clock::now() >= deadline) checked = fail(std::string(timeout_code));
    lock.lock();
    if (!checked) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      turn_.notify_all();  // the next in line may be at the front now
      return std::unexpected(checked.error());
    }
    // A timeout returns false and leads back to the check, with the ticket still queued.
    if (turn_.wait_for(lock, kWaitSlice, my_turn)) {
      held_ = true;
      return Guard(this);
    }
  }
}

void ArchiveDiscoveryLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    queue_.pop_front();
  }
  // Wakes every waiter, since the one whose turn it is could be any of them.
  turn_.notify_all();
}

std::size_t ArchiveDiscoveryLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ArchiveDiscoveryLock& archive_discovery_lock() {
  static ArchiveDiscoveryLock lock;
  return lock;
}

}  // namespace zorvex::archives
