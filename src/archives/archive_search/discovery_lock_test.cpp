/*
 * Exercises the lock with real threads: one test for the order of service, one for a waiter that
 * gives up and for which error wins. Both hold the lock in the main thread, watch waiters queue up
 * through waiting, and release by moving the guard into a scope that ends at once.
 */
#include "archives/archive_search/discovery_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvex::archives {
namespace {

using namespace std::chrono_literals;
using Clock = ArchiveDiscoveryLock::Clock;

Result<void> admit_all() { return {}; }

// The size includes the holder, so one holder and one waiter make 2. It polls without a time
// limit: a size that is never reached hangs the test.
void wait_for_queue(const ArchiveDiscoveryLock& lock, std::size_t size) {
  while (lock.waiting() != size) std::this_thread::sleep_for(1ms);
}

// The threads start one at a time, each after the queue has grown by one, so the expected order 0,
// 1, 2 does not depend on thread scheduling.
TEST(ArchiveDiscoveryLock, WaitersGetTheLockInTheOrderTheyAsked) {
  ArchiveDiscoveryLock lock;
  auto first = lock.acquire(admit_all, Clock::now() + 10s, "timeout");
  ASSERT_TRUE(first);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto held = lock.acquire(admit_all, Clock::now() + 10s, "timeout");
      ASSERT_TRUE(held);
      // Declared after the lock's guard and so destroyed before it: each number is recorded while
      // the lock is still held, and the vector shows the order of acquisition.
      std::lock_guard guard(order_mutex);
      order.push_back(i);
    });
    // Each waiter is queued, and waits across several slices, before the next one asks.
    wait_for_queue(lock, static_cast<std::size_t>(i) + 2);
    std::this_thread::sleep_for(ArchiveDiscoveryLock::kWaitSlice * 2);
  }
  { auto released = std::move(*first); }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(ArchiveDiscoveryLock, AWaiterThatGivesUpLeavesTheQueue) {
  ArchiveDiscoveryLock lock;
  auto held = lock.acquire(admit_all, Clock::now() + 10s, "timeout");
  ASSERT_TRUE(held);
  std::atomic<bool> canceled = false;
  std::atomic<int> checks = 0;
  std::string code;
  std::thread waiter([&] {
    auto result = lock.acquire(
        [&]() -> Result<void> {
          // Counting the calls lets the main thread see that the waiter has been through several
          // slices before it cancels.
          ++checks;
          if (canceled) return fail("canceled");
          return {};
        },
        Clock::now() + 10s, "timeout");
    code = result ? "held" : result.error().code;
  });
  while (checks.load() < 3) std::this_thread::sleep_for(1ms);  // checked again slice after slice
  canceled = true;
  waiter.join();
  EXPECT_EQ(code, "canceled");
  // The holder alone is left; the canceled waiter has taken its ticket out.
  EXPECT_EQ(lock.waiting(), 1u);

  // A deadline already passed answers the caller's code; the admission is judged first.
  EXPECT_EQ(lock.acquire(admit_all, Clock::now() - 1ms, "archive-request-timeout").error().code,
            "archive-request-timeout");
  // Check and deadline both fail here, and the check's code must win.
  EXPECT_EQ(lock.acquire([] { return Result<void>(fail("application-closing")); }, Clock::now() - 1ms, "t").error().code,
            "application-closing");
  EXPECT_EQ(lock.waiting(), 1u);

  // The one left behind the holder gets the lock on release.
  std::thread next([&] { EXPECT_TRUE(lock.acquire(admit_all, Clock::now() + 10s, "timeout")); });
  wait_for_queue(lock, 2);
  { auto released = std::move(*held); }
  next.join();
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace zorvex::archives
