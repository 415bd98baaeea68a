// A request's cancellation: the one-shot cancellation signal and a command's registration
// holding its receiving end. The registry that hands out registrations is request_registry.h;
// the storage admission that carries a registration into a storage job is
// database/storage_cell.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/poisonable.h"

namespace zorvex {

// One-shot cancellation: the sender fires once or is dropped; the receiver observes either
// without blocking, or through a stop token that fires at the same moment (what blocking work
// such as a network request watches). Thread-safe. The stop token's callbacks run on the thread
// that fires or drops the sender, which may hold the request lock: they must not take it.
class CancellationReceiver;
struct CancellationState {
  std::atomic<int> state{0};
  std::stop_source stop;
};
class CancellationSender {
 public:
  enum State : int { Waiting = 0, Sent = 1, Dropped = 2 };
  static std::pair<CancellationSender, CancellationReceiver> channel();

  CancellationSender(CancellationSender&& other) noexcept : state_(std::move(other.state_)) {}
  CancellationSender& operator=(CancellationSender&&) = delete;
  ~CancellationSender() { finish(Dropped); }
  void send() { finish(Sent); }

 private:
  explicit CancellationSender(std::shared_ptr<CancellationState> state) : state_(std::move(state)) {}
  void finish(int outcome) {
    int expected = Waiting;
    if (state_ && state_->state.compare_exchange_strong(expected, outcome)) state_->stop.request_stop();
  }
  std::shared_ptr<CancellationState> state_;
};

class CancellationReceiver {
 public:
  // True once the signal was sent or its sender dropped.
  bool fired() const { return state_->state.load() != CancellationSender::Waiting; }
  // Stops when the signal is sent or its sender dropped.
  std::stop_token stop_token() const { return state_->stop.get_token(); }

 private:
  friend class CancellationSender;
  explicit CancellationReceiver(std::shared_ptr<CancellationState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancellationState> state_;
};

inline std::pair<CancellationSender, CancellationReceiver> CancellationSender::channel() {
  auto state = std::make_shared<CancellationState>();
  return {CancellationSender(state), CancellationReceiver(state)};
}

// What a command holds while it runs. The receiver is dropped once it reported a cancellation.
// Dropping the lease ends the registration: its registry entry goes (when it is still this
// registration's) and the registry's in-flight count drops by one.
struct RequestRegistration {
  std::string request_id;
  std::optional<CancellationReceiver> receiver;
  std::uint64_t generation = 0;
  std::shared_ptr<void> lease;
};

}  // namespace zorvex
