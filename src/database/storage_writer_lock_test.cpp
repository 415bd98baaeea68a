// The writer lock's acquisition forms: waiting, polling with a give-up test, polling with a
// deadline, and poisoning.
#include "database/storage_writer_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zorvex::database {
namespace {

TEST(StorageWriterLock, ConcurrentWritersNeverInterleave) {
  StorageWriterLock writer;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  constexpr int kThreads = 16, kRounds = 50;
  {
    // The vector's destructor joins the threads at the end of this block, so the totals below are
    // read only after every round has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Half the writers wait, half poll, as the record commands do.
          auto guard = t % 2 == 0 ? writer.lock() : writer.lock_polling([] { return Result<void>{}; });
          ASSERT_TRUE(guard.has_value());
          // fetch_add returns the previous value, so anything but 0 means another thread is
          // between its own add and subtract. The yield that follows widens that window, making a
          // broken lock more likely to show.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          entries.fetch_add(1);
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  // 16 threads of 50 rounds give 800 entries; fewer would mean that a thread stopped at its
  // assertion.
  EXPECT_EQ(entries.load(), kThreads * kRounds);
  EXPECT_EQ(writers_waiting(), 0);
}

TEST(StorageWriterLock, PollingGivesUpWithItsTestsCodeOrAtTheDeadline) {
  StorageWriterLock writer;
  auto held = writer.lock();
  ASSERT_TRUE(held.has_value());
  int asked = 0;
  auto canceled = writer.lock_polling([&]() -> Result<void> {
    // The third question comes before the third try, so the lock is attempted only twice although
    // it stays held throughout.
    if (++asked == 3) return fail("canceled");
    return {};
  });
  EXPECT_EQ(canceled.error().code, "canceled");
  EXPECT_EQ(asked, 3);  // two 10 ms rounds, then the test's answer
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  // An empty admission is skipped, leaving only the clock to end the wait. The deadline is tested
  // between 10 ms sleeps, so the call returns at or shortly after 30 ms, not before.
  EXPECT_EQ(writer.lock_until({}, deadline, "archive-bookmark-save-deadline").error().code,
            "archive-bookmark-save-deadline");
  EXPECT_EQ(writers_waiting(), 0);
  // Assigning an error destroys the guard stored in the result, which releases the lock. Otherwise
  // the next call would poll for 5 seconds and fail.
  held = std::unexpected(Error{"released"});
  EXPECT_TRUE(writer.lock_until({}, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                "archive-bookmark-save-deadline")
                  .has_value());
}

TEST(StorageWriterLock, AHolderThatFailsPoisonsTheLockForEveryLaterWriter) {
  StorageWriterLock writer;
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock; an
    // ordinary scope exit leaves it usable.
    auto guard = writer.lock();
    throw std::runtime_error("write failed halfway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(writer.lock().error().code, "storage-writer-lock");
  // Polling must not mistake poison for a busy lock: with no admission and no deadline it would
  // then loop forever.
  EXPECT_EQ(writer.lock_polling({}).error().code, "storage-writer-lock");
}

}  // namespace
}  // namespace zorvex::database

namespace zorvex::database {
namespace {

// One count for the whole process: a writer waiting on either lock makes the periodic backup of
// the main database give way, except the archive lock's blocking wait and the single tries.
TEST(StorageWriterLock, OneProcessWideCountOfWaitingWriters) {
  using Blocking = StorageWriterLock::BlockingWait;
  using Acquire = std::function<bool(StorageWriterLock&, const std::atomic<bool>& give_up)>;
  const auto polling = [](StorageWriterLock& lock, const std::atomic<bool>& give_up) {
    return lock.lock_polling([&]() -> Result<void> {
      if (give_up.load()) return fail("canceled");
      return {};
    }).has_value();
  };
  const auto until = [](StorageWriterLock& lock, const std::atomic<bool>& give_up) {
    return lock.lock_until([&]() -> Result<void> {
      if (give_up.load()) return fail("canceled");
      return {};
    }, std::chrono::steady_clock::now() + std::chrono::seconds(30), "deadline").has_value();
  };
  // A blocking wait has no check to ask, so it ignores the flag and ends only when the lock is
  // released.
  const auto blocking = [](StorageWriterLock& lock, const std::atomic<bool>&) {
    return lock.lock().has_value();
  };
  const struct {
    const char* name;
    Blocking kind;
    Acquire acquire;
    bool counted;
  } cases[] = {
      {"main lock, blocking", Blocking::Counted, blocking, true},
      {"main lock, polling", Blocking::Counted, polling, true},
      {"archive lock, polling", Blocking::Uncounted, polling, true},
      {"archive lock, deadline", Blocking::Uncounted, until, true},
      {"archive lock, blocking", Blocking::Uncounted, blocking, false},
  };
  const std::atomic<bool> open{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh lock for each case, while the counter is shared by the process and must therefore be
    // back at 0 before the next case begins.
    StorageWriterLock lock(c.kind);
    auto held = lock.lock();
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(writers_waiting(), 0u);
    std::atomic<bool> give_up{false}, obtained{false};
    // Declared after the lock and the flags it captures by reference, so it would be joined before
    // they are destroyed.
    std::jthread waiter([&] { obtained = c.acquire(lock, give_up); });
    if (c.counted) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The thread needs time to start and register. The limit turns a missing count into a failed
      // expectation below instead of a hang.
      while (writers_waiting() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // long inside its wait
    }
    // The holder stopped counting when its lock() returned, so a counted case shows exactly the
    // one waiter.
    EXPECT_EQ(writers_waiting(), c.counted ? 1u : 0u);
    // With closing false and no viewing set here, the answer depends on the waiter count alone.
    EXPECT_EQ(backup_should_defer(open), c.counted);
    held = std::unexpected(Error{"released"});
    // Joining first ensures that the waiter has stored its result and left the count before both
    // are checked.
    waiter.join();
    EXPECT_TRUE(obtained.load());
    EXPECT_EQ(writers_waiting(), 0u);
  }
  // A single try is never counted.
  StorageWriterLock lock;
  auto held = lock.lock();
  // The empty optional reports a held lock at once. This lock is of the Counted kind, which
  // affects only blocking waits, so the count stays 0.
  EXPECT_FALSE(lock.try_lock().has_value());
  EXPECT_EQ(writers_waiting(), 0u);
}

}  // namespace
}  // namespace zorvex::database
