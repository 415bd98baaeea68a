/*
 * Checks the tracker's count through guard moves, its idle wait across two threads, and the
 * refusal of new operations once closing is set.
 */
#include "shell/operation_tracker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>


namespace zorvex::shell {
namespace {

namespace asio = boost::asio;

TEST(OperationTracker, GuardsCountUntilTheyEnd) {
  auto tracker = std::make_shared<OperationTracker>();
  {
    OperationGuard a = tracker->enter();
    OperationGuard b = tracker->enter();
    EXPECT_EQ(tracker->in_flight(), 2u);
    // The moved-from guard holds no tracker, so its destructor leaves the count alone; two guards
    // end here, not three.
    OperationGuard moved = std::move(a);
    EXPECT_EQ(tracker->in_flight(), 2u);
  }
  EXPECT_EQ(tracker->in_flight(), 0u);
}

TEST(OperationTracker, TheIdleWaitReturnsOnlyWhenEveryGuardHasEnded) {
  auto tracker = std::make_shared<OperationTracker>();
  asio::io_context io;
  bool idle = false;
  // Guards can only be moved, so shared pointers let the thread's lambda hold them by copy.
  auto guard = std::make_shared<OperationGuard>(tracker->enter());
  auto second = std::make_shared<OperationGuard>(tracker->enter());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await tracker->wait_idle();
    idle = true;
  }, asio::detached);
  std::thread ender([guard, second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    guard->end();
    // The first end wakes the waiter while the count is still 1, so it has to register again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    second->end();
  });
  io.run();  // returns once the waiting task has finished
  ender.join();
  EXPECT_TRUE(idle);
  EXPECT_EQ(tracker->in_flight(), 0u);
}

TEST(EnterOperation, ClosingRefusesAndRestoresTheCount) {
  auto tracker = std::make_shared<OperationTracker>();
  std::atomic<bool> closing{false};
  auto guard = enter_operation(*tracker, closing);
  ASSERT_TRUE(guard.has_value());
  closing.store(true);
  // The refused call raises the count to 2, and its guard brings it back to 1.
  EXPECT_EQ(enter_operation(*tracker, closing).error().code, "application-closing");
  EXPECT_EQ(tracker->in_flight(), 1u);
}

}  // namespace
}  // namespace zorvex::shell
