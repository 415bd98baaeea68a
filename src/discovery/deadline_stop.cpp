/*
 * Races a caller's stop token against a deadline: a callback forwards the caller's stop to the
 * shared source, while a watch thread sleeps until the deadline and then stops that same source.
 */
#include "discovery/deadline_stop.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zorvex::discovery {

DeadlineStop::DeadlineStop(std::stop_token caller, Clock::time_point deadline)
    : deadline_(deadline) {
  forward_.emplace(std::move(caller), std::function<void()>([this] { source_.request_stop(); }));
  watch_ = std::jthread([this, deadline](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition, and its predicate stays false, so the wait ends only at the
    // deadline or when the destructor requests a stop.
    wake.wait_until(lock, done, deadline, [] { return false; });
    if (done.stop_requested() || source_.stop_requested()) return;
    expired_ = true;
    source_.request_stop();
  });
}

DeadlineStop::~DeadlineStop() {
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
}

}  // namespace zorvex::discovery
