/*
 * Counts running operations in an atomic and wakes coroutines that wait for zero. Each guard that
 * ends calls leave, which wakes all registered waiters whatever the count is; a woken waiter
 * loops, asks arm_idle again and either returns or registers once more.
 */
#include "shell/operation_tracker.h"

#include "shell/runtime_tasks.h"

namespace zorvex::shell {

OperationGuard OperationTracker::enter() {
  in_flight_.fetch_add(1);
  return OperationGuard(shared_from_this());
}

void OperationTracker::leave() {
  in_flight_.fetch_sub(1);
  std::vector<std::function<void()>> waiters;
  {
    // Taken under the mutex but called after its release, because a woken waiter may enter
    // arm_idle, which locks the same mutex.
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& wake : waiters) wake();
}

bool OperationTracker::arm_idle(std::function<void()>& wake) {
  std::lock_guard lock(mutex_);
  // leave decrements before it locks, so either this read sees 0 or the waiter is listed before
  // leave swaps the list.
  if (in_flight_.load() == 0) return true;
  waiters_.push_back(std::move(wake));
  return false;
}

boost::asio::awaitable<void> OperationTracker::wait_idle() {
  for (;;) {
    bool idle = false;
    auto arm = [&](std::function<void()> wake) {
      idle = arm_idle(wake);
      if (idle) wake();
    };
    co_await shell::suspend_until(arm);
    if (idle) co_return;
  }
}

boost::asio::awaitable<bool> OperationTracker::wait_idle_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool idle = false;
    auto arm = [&](std::function<void()> wake) {
      idle = arm_idle(wake);
      if (idle) wake();
    };
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return in_flight_.load() == 0;
    const bool woken = co_await shell::suspend_until_or(arm, left);
    if (idle) co_return true;
    if (!woken) co_return in_flight_.load() == 0;
  }
}

Result<OperationGuard> enter_operation(OperationTracker& tracker, const std::atomic<bool>& closing) {
  OperationGuard guard = tracker.enter();
  if (closing.load()) return fail("application-closing");  // the guard ends, waking waiters
  return guard;
}

}  // namespace zorvex::shell
