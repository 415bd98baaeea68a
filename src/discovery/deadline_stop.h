// A stop token that fires when the caller's token fires or a deadline passes, and says which
// of the two it was: how a blocking fetch is raced against a time limit of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace zorvex::discovery {

class DeadlineStop {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineStop(std::stop_token caller, Clock::time_point deadline);
  ~DeadlineStop();  // ends the watch at once
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // True when the deadline stopped the work, or has passed: a time-out of the work itself that
  // lands at the same moment counts as the deadline's.
  bool expired() const { return expired_.load() || Clock::now() >= deadline_; }

 private:
  Clock::time_point deadline_;
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread watch_;
};

}  // namespace zorvex::discovery
