// The least of the request registry that storage admission needs: a one-shot cancellation
// signal, a command's registration holding its receiving end, and the shared RequestAdmission a
// command hands to its storage job. The registry itself (ids, generations, limits) is built with
// the request-id registry; this header only fixes the shapes admit_request reads.
#pragma once

#include <atomic>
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
struct RequestRegistration {
  std::string request_id;
  std::optional<CancellationReceiver> receiver;
};

// Shared between a command and its storage job.
struct RequestAdmission {
  std::shared_ptr<database::StorageCell> storage;
  std::shared_ptr<std::atomic<bool>> storage_ready;
  std::shared_ptr<std::atomic<bool>> closing;
  Poisonable<RequestRegistration> registration{"request-lock"};
};

}  // namespace zorvex
