// What the account commands share across the process: the one-permit gate that keeps saves,
// removals and refreshes of accounts from overlapping (taken without waiting: the later one
// answers "account-busy" at once), the stop of an account's playback that a change runs after
// its commit, and the diagnostics line that ends an authority wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace zorvex::accounts {

// The process-wide account gate. Thread-safe; never closed.
class AccountOperationGate {
 public:
  // The permit; returned when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_) gate_->held_.store(false, std::memory_order_release);
    }

   private:
    friend class AccountOperationGate;
    explicit Permit(AccountOperationGate* gate) : gate_(gate) {}
    AccountOperationGate* gate_;
  };

  // The permit when it is free; "account-busy" at once otherwise.
  Result<Permit> try_take();

 private:
  std::atomic<bool> held_{false};
};

// The one gate of every account save, removal and refresh.
AccountOperationGate& account_operation_gate();

// The account playback owner's stop: ends the playback session when it plays a channel of the
// account. Registered as managed state by that owner; without one no account can be playing.
struct AccountPlaybackStop {
  std::function<boost::asio::awaitable<Result<void>>(std::string account_id)> stop;
  // Ends the session only when it plays that channel of that account (a removed channel);
  // success when it plays anything else or nothing.
  std::function<boost::asio::awaitable<Result<void>>(std::string account_id, std::string channel_id)> stop_channel;
};

// The wait-end line's elapsed milliseconds since `start` (whole milliseconds, rounded down).
std::uint64_t authority_wait_elapsed_ms(std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point now);

// Writes "[Zorv authority] event=wait-end reason=owned-writer elapsed_ms=<ms>" and a line feed
// to standard error in one write, pairing the wait-start line of the account catalog owner.
void log_authority_wait_end(std::chrono::steady_clock::time_point start);

}  // namespace zorvex::accounts
