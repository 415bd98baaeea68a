/*
 * Exercises the runtime with real threads: a job handed to the blocking pool and back, exceptions
 * crossing both boundaries, and the two outcomes of stop(). Tasks and jobs report through promises
 * and atomics that the test thread waits on or reads after stop(). Pools of one or two threads
 * make thread identity and queue order predictable.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/runtime_tasks.h"

namespace zorvex::shell {
namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockingJobsRunOnThePoolAndResumeTheTaskWithTheirResult) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 2});
  std::promise<std::pair<int, bool>> done;
  // The closure outlives the task: a coroutine lambda reaches its captures through it.
  auto body = [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    // The job returns its own thread id beside the value, so the task can tell afterwards where it
    // ran.
    const auto [value, pool_thread] = co_await run_blocking(runtime, [] {
      return std::pair(41, std::this_thread::get_id());
    });
    // With a single io thread, finding the first id again after the co_await proves that the task
    // came back to the io side.
    done.set_value({value + 1, pool_thread != io_thread && std::this_thread::get_id() == io_thread});
  };
  spawn_task(runtime, "test", body());
  const auto [value, separate] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(separate);
}

TEST(Runtime, AnExceptionOfABlockingJobReachesTheAwaitingTask) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  std::promise<std::string> caught;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      // The int return type is spelled out because a lambda that only throws would deduce void.
      co_await run_blocking(runtime, []() -> int { throw std::runtime_error("disk gone"); });
      caught.set_value("no exception");
    } catch (const std::runtime_error& error) {
      caught.set_value(error.what());
    }
  };
  spawn_task(runtime, "test", body());
  EXPECT_EQ(caught.get_future().get(), "disk gone");
}

TEST(Runtime, AnEscapedTaskExceptionStopsAtTheTaskBoundary) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  spawn_task(runtime, "failing", []() -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    // Never reached, but it makes the lambda a coroutine: without it the throw would leave the
    // call itself, before spawn_task had a task to guard.
    co_return;
  }());
  // A second task on the same lone io thread shows that the thread survived the first one's
  // exception.
  std::promise<void> later;
  auto body = [&]() -> asio::awaitable<void> {
    later.set_value();
    co_return;
  };
  spawn_task(runtime, "later", body());
  EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Runtime, StopLetsQueuedWorkFinishAndIsIdempotent) {
  std::atomic<int> finished = 0;
  Runtime runtime({.io_threads = 2, .blocking_threads = 2});
  for (int i = 0; i < 8; ++i) {
    asio::post(runtime.blocking_executor(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++finished;
    });
    asio::post(runtime.io_executor(), [&] { ++finished; });
  }
  runtime.stop(std::chrono::seconds(10));
  // Eight rounds with one blocking job and one io handler each give 16, so neither pool dropped
  // queued work.
  EXPECT_EQ(finished.load(), 16);
  EXPECT_TRUE(runtime.stopped());
  runtime.stop();
}

TEST(Runtime, StopGivesUpOnWorkThatOutlastsTheGrace) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  std::atomic<bool> release = false;
  asio::post(runtime.blocking_executor(), [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The only blocking thread is held by the first job, so this one can only wait in the queue.
  std::atomic<bool> second_ran = false;
  asio::post(runtime.blocking_executor(), [&] { second_ran = true; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  // The grace ends at about 50 ms and the release comes at about 300 ms; since stop() joins the
  // busy thread, it returns only after the release.
  runtime.stop(std::chrono::milliseconds(50));
  releaser.join();
  EXPECT_FALSE(second_ran.load());  // abandoned once the grace ran out
}

}  // namespace
}  // namespace zorvex::shell
