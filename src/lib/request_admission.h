// A request's admission: the one-shot cancellation signal, a command's registration holding its
// receiving end, and the shared RequestAdmission a command hands to its storage job. The
// registry that hands out registrations is request_registry.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/poisonable.h"

namespace zorvex {

namespace database {
class StorageCell;
}

// One-shot cancellation: the sender fires once or is dropped; the receiver observes either
// without blocking. Thread-safe.
class CancellationReceiver;
class CancellationSender {
 public:
  enum State : int { Waiting = 0, Sent = 1, Dropped = 2 };
  static std::pair<CancellationSender, CancellationReceiver> channel();

  CancellationSender(CancellationSender&& other) noexcept : state_(std::move(other.state_)) {}
  CancellationSender& operator=(CancellationSender&&) = delete;
  ~CancellationSender() {
    int expected = Waiting;
    if (state_) state_->compare_exchange_strong(expected, Dropped);
  }
  void send() {
    int expected = Waiting;
    state_->compare_exchange_strong(expected, Sent);
  }

 private:
  explicit CancellationSender(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<int>> state_;
};

class CancellationReceiver {
 public:
  // True once the signal was sent or its sender dropped.
  bool fired() const { return state_->load() != CancellationSender::Waiting; }

 private:
  friend class CancellationSender;
  explicit CancellationReceiver(std::shared_ptr<std::atomic<int>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<int>> state_;
};

inline std::pair<CancellationSender, CancellationReceiver> CancellationSender::channel() {
  auto state = std::make_shared<std::atomic<int>>(Waiting);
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

// Shared between a command and its storage job.
struct RequestAdmission {
  std::shared_ptr<database::StorageCell> storage;
  std::shared_ptr<std::atomic<bool>> storage_ready;
  std::shared_ptr<std::atomic<bool>> closing;
  Poisonable<RequestRegistration> registration{"request-lock"};
};

}  // namespace zorvex
