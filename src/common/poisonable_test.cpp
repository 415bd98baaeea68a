/*
 * Checks when a failing holder poisons the lock, what later users then get, and how a busy lock
 * differs from a poisoned one. Failure is simulated by throwing while a guard is in scope, so its
 * destructor runs during unwinding. The last test covers the millisecond clock instead.
 */
#include "common/poisonable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/clock.h"

namespace zorvex {
namespace {

TEST(Poisonable, GuardReleasedByAnExceptionPoisonsForEveryLaterUser) {
  Poisonable<int> lock("storage-lock", 1);
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  // The second round shows that a refused attempt releases the mutex; if it did not, the next
  // lock() would block.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lock.lock().error().code, "storage-lock");
    EXPECT_EQ(lock.lock_shared().error().code, "storage-lock");
    auto attempt = lock.try_lock();
    ASSERT_TRUE(attempt.has_value());  // the lock itself was free, only poisoned
    EXPECT_EQ(attempt->error().code, "storage-lock");
  }
}

TEST(Poisonable, ReaderUnwindingPoisonsAndOrdinaryReleaseDoesNot) {
  Poisonable<int> lock("request-lock", 7);
  {
    auto reader = lock.lock_shared();
    ASSERT_TRUE(reader);
    EXPECT_EQ(**reader, 7);
  }
  EXPECT_FALSE(lock.poisoned());
  try {
    // Named so that the guard lives until the throw; a temporary would be released before it,
    // without poisoning.
    auto reader = lock.lock_shared();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(lock.lock().error().code, "request-lock");
}

TEST(Poisonable, GuardCreatedDuringUnwindingIsNotBlamedForThatException) {
  Poisonable<int> lock("storage-writer-lock", 0);
  struct Cleanup {
    Poisonable<int>& lock;
    ~Cleanup() {
      // The guard records one exception in flight when created and sees one at release, so 1 > 1
      // is false.
      auto guard = lock.lock();  // runs while an exception unwinds, but finishes normally
      if (guard) **guard = 5;
    }
  };
  try {
    Cleanup cleanup{lock};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(lock.poisoned());
}

TEST(Poisonable, TryLockReportsAHeldLockAsBusy) {
  Poisonable<int> lock("storage-writer-lock", 0);
  auto held = lock.lock();
  ASSERT_TRUE(held);
  bool busy = false;
  // Tried from another thread because calling try_lock() on a std::shared_mutex the thread already
  // owns is undefined.
  std::thread other([&] { busy = !lock.try_lock().has_value(); });
  other.join();
  EXPECT_TRUE(busy);
}

TEST(Clock, UnixTimeMsRules) {
  using namespace std::chrono;
  EXPECT_EQ(unix_time_ms_at(system_clock::time_point{}), 0);
  // 1.999999 ms is cut to 1, not rounded to 2.
  EXPECT_EQ(unix_time_ms_at(system_clock::time_point{} + nanoseconds(1'999'999)), 1);
  EXPECT_EQ(unix_time_ms_at(system_clock::time_point{} - seconds(1)), -1);
  EXPECT_GT(unix_time_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace zorvex
