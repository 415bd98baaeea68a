// The end of a long-running task (a loopback server's accept loop) that its owner waits for:
// set once, normally or abnormally, and awaited by any number of tasks. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/runtime_tasks.h"

namespace zorvex::shell {

class TaskEnd {
 public:
  // Marks the task ended (abnormal stays set once set) and wakes every waiter.
  void finish(bool abnormal = false) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      abnormal_ = abnormal_ || abnormal;
      waiters.swap(waiters_);
    }
    for (auto& wake : waiters) wake();
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool abnormal() const {
    std::lock_guard lock(mutex_);
    return abnormal_;
  }
  // Resumes the calling task once the task has ended (at once when it already has).
  boost::asio::awaitable<void> wait() {
    auto arm = [this](std::function<void()> wake) {
      std::unique_lock lock(mutex_);
      if (!ended_) return waiters_.push_back(std::move(wake));
      lock.unlock();
      wake();
    };
    co_await suspend_until(arm);
  }

 private:
  mutable std::mutex mutex_;  // guards the three below
  bool ended_ = false;
  bool abnormal_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace zorvex::shell
