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
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Half the writers wait, half poll, as the record commands do.
          auto guard = t % 2 == 0 ? writer.lock() : writer.lock_polling([] { return Result<void>{}; });
          ASSERT_TRUE(guard.has_value());
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          entries.fetch_add(1);
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entries.load(), kThreads * kRounds);
  EXPECT_EQ(writer.demand(), 0);
}

TEST(StorageWriterLock, PollingGivesUpWithItsTestsCodeOrAtTheDeadline) {
  StorageWriterLock writer;
  auto held = writer.lock();
  ASSERT_TRUE(held.has_value());
  int asked = 0;
  auto canceled = writer.lock_polling([&]() -> Result<void> {
    if (++asked == 3) return fail("canceled");
    return {};
  });
  EXPECT_EQ(canceled.error().code, "canceled");
  EXPECT_EQ(asked, 3);  // two 10 ms rounds, then the test's answer
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_EQ(writer.lock_until({}, deadline, "archive-bookmark-save-deadline").error().code,
            "archive-bookmark-save-deadline");
  EXPECT_EQ(writer.demand(), 0);
  held = std::unexpected(Error{"released"});
  EXPECT_TRUE(writer.lock_until({}, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                "archive-bookmark-save-deadline")
                  .has_value());
}

TEST(StorageWriterLock, AHolderThatFailsPoisonsTheLockForEveryLaterWriter) {
  StorageWriterLock writer;
  try {
    auto guard = writer.lock();
    throw std::runtime_error("write failed halfway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(writer.lock().error().code, "storage-writer-lock");
  EXPECT_EQ(writer.lock_polling({}).error().code, "storage-writer-lock");
}

}  // namespace
}  // namespace zorvex::database
