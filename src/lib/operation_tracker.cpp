/*
 * Counts running operations and lets a coroutine wait until none is left; leave() wakes every
 * stored waiter, which then checks the count again.
 */
#include "lib/operation_tracker.h"

#include "shell/runtime_tasks.h"

namespace zorvex {

OperationGuard OperationTracker::enter() {
  in_flight_.fetch_add(1);
  return OperationGuard(shared_from_this());
}

void OperationTracker::leave() {
  in_flight_.fetch_sub(1);
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& wake : waiters) wake();
}

boost::asio::awaitable<void> OperationTracker::wait_idle() {
  for (;;) {
    bool idle = false;
    auto arm = [&](std::function<void()> wake) {
      {
        // leave() lowers the count before locking, so a waiter either reads zero here or is stored
        // in time to be woken.
        std::lock_guard lock(mutex_);
        idle = in_flight_.load() == 0;
        if (!idle) {
          waiters_.push_back(std::move(wake));
          return;
        }
      }
      wake();
    };
    co_await shell::suspend_until(arm);
    if (idle) co_return;
  }
}

}  // namespace zorvex
