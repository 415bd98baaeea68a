// An asynchronous lock with one holder at a time, for the owners of a single session slot: a
// start tries it once without waiting, every other operation waits in arrival order. Releasing
// hands the lock straight to the next waiter, so no later arrival can overtake it.
// Thread-safe; waiters resume on their own executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/runtime_tasks.h"

namespace zorvex::shell {

class OwnerLock;

// The lock held: released when dropped.
class OwnerLockGuard {
 public:
  OwnerLockGuard() = default;
  explicit OwnerLockGuard(OwnerLock* lock) : lock_(lock) {}
  OwnerLockGuard(OwnerLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  OwnerLockGuard& operator=(OwnerLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~OwnerLockGuard() { release(); }
  bool held() const { return lock_ != nullptr; }
  inline void release();

 private:
  OwnerLock* lock_ = nullptr;
};

class OwnerLock {
 public:
  // The lock without waiting, or nothing when it is held.
  std::optional<OwnerLockGuard> try_take() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return OwnerLockGuard(this);
  }

  // The lock, waiting behind every earlier waiter.
  boost::asio::awaitable<OwnerLockGuard> take() {
    auto arm = [this](std::function<void()> wake) {
      std::unique_lock lock(mutex_);
      if (held_) return waiters_.push_back(std::move(wake));
      held_ = true;
      lock.unlock();
      wake();
    };
    co_await suspend_until(arm);
    co_return OwnerLockGuard(this);
  }

  bool held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  friend class OwnerLockGuard;
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      // Handed over: the lock stays held for the next waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  mutable std::mutex mutex_;  // guards the two below
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

inline void OwnerLockGuard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
}

}  // namespace zorvex::shell
