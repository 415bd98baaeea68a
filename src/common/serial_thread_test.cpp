#include "common/serial_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

namespace zorvex {
namespace {

// Callers on many threads: every job runs on the one thread, never two at once, each caller
// returning only once its own job is done.
TEST(SerialThread, RunsEveryCallersJobOnOneThreadOneAtATime) {
  SerialThread serial("serial-test");
  std::mutex seen_mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        bool done = false;
        serial.run([&] {
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          {
            std::lock_guard lock(seen_mutex);
            seen.insert(std::this_thread::get_id());
          }
          running.fetch_sub(1);
          done = true;
        });
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), serial.thread_id());
  EXPECT_NE(serial.thread_id(), std::this_thread::get_id());
  EXPECT_EQ(serial.jobs_run(), 120u);
}

TEST(SerialThread, RethrowsInTheCallerAndRunsANestedJobAtOnce) {
  SerialThread serial("serial-test");
  EXPECT_THROW(serial.run([] { throw std::runtime_error("job"); }), std::runtime_error);
  // The thread survives a throwing job, and a job that runs another does not wait for itself.
  std::thread::id outer, inner;
  serial.run([&] {
    outer = std::this_thread::get_id();
    serial.run([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(outer, serial.thread_id());
}

}  // namespace
}  // namespace zorvex
