// In-flight operation tracking: a count of the native operations that have entered and not yet
// ended, and an idle notification that the close sequence waits on. An OperationGuard counts one
// operation for as long as it lives; it is moved into whatever carries the operation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace zorvex::shell {

class OperationGuard;

class OperationTracker : public std::enable_shared_from_this<OperationTracker> {
 public:
  std::uint64_t in_flight() const { return in_flight_.load(); }
  // Counts one operation until the guard ends.
  OperationGuard enter();
  // Returns once the count is 0 (at once when it already is). Re-arms before every re-read,
  // so the last decrement cannot be missed.
  boost::asio::awaitable<void> wait_idle();
  // As wait_idle, but gives up after `limit`: true when the count reached 0 in time.
  boost::asio::awaitable<bool> wait_idle_for(std::chrono::milliseconds limit);

 private:
  friend class OperationGuard;
  void leave();
  // Registers `wake` unless the count is 0 already; returns whether it is.
  bool arm_idle(std::function<void()>& wake);

  std::atomic<std::uint64_t> in_flight_{0};
  std::mutex mutex_;  // guards waiters_
  std::vector<std::function<void()>> waiters_;
};

class OperationGuard {
 public:
  OperationGuard() = default;
  explicit OperationGuard(std::shared_ptr<OperationTracker> tracker) : tracker_(std::move(tracker)) {}
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&& other) noexcept {
    if (this != &other) {
      end();
      tracker_ = std::move(other.tracker_);
    }
    return *this;
  }
  ~OperationGuard() { end(); }
  // Ends the operation now (idempotent).
  void end() {
    if (auto tracker = std::exchange(tracker_, nullptr)) tracker->leave();
  }

 private:
  std::shared_ptr<OperationTracker> tracker_;
};

// Begins one tracked operation: counted first, then the closing flag is read, so a close either
// waits for it or it is refused. Errors: "application-closing".
Result<OperationGuard> enter_operation(OperationTracker& tracker, const std::atomic<bool>& closing);

}  // namespace zorvex::shell
