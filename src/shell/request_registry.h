// The request-id registry: cancellable requests by their caller-chosen id. It lets a running
// command be cancelled from the front end (cancel_playlist), remembers for 30 s a cancellation
// that arrives before its command, bounds the live registrations to 24, and lets the close
// sequence cancel everything still running.
//
// The registry lives in the application state behind the request lock; every function here is called with
// that lock held. The entries map has a lock of its own, always taken inside the request lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/poisonable.h"
#include "common/cancellation.h"
#include "shell/operation_tracker.h"

namespace zorvex::shell {

using RequestClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxLiveRegistrations = 24;
inline constexpr std::size_t kMaxPendingCancelMap = 260;
inline constexpr std::chrono::seconds kPendingCancelLifetime{30};

struct RequestEntry {
  enum class State { Registered, Cancelled, PendingCancel };
  State state = State::Registered;
  std::optional<CancellationSender> sender;  // Registered only
  std::uint64_t generation = 0;              // Registered and Cancelled
  RequestClock::time_point recorded;         // PendingCancel only
};

using RequestEntries = Poisonable<std::unordered_map<std::string, RequestEntry>>;

struct RequestRegistry {
  std::shared_ptr<RequestEntries> entries = std::make_shared<RequestEntries>("request-lock");
  std::shared_ptr<OperationTracker> in_flight = std::make_shared<OperationTracker>();
  std::uint64_t generation = 0;
  bool closed = false;
};

// Errors: "invalid-request-id" (not 1..128 bytes), "application-closing" (registry closed),
// "request-lock", "canceled" (a cancellation arrived first; it is consumed),
// "duplicate-request-id", "network-concurrency-limit" (24 live), "request-generation-exhausted".
Result<RequestRegistration> register_request_id(RequestRegistry& registry, std::string_view id,
                                                RequestClock::time_point now = RequestClock::now());
// The checks of register_request_id up to the duplicate test; nothing is inserted or counted.
Result<void> register_upload_request_id(RequestRegistry& registry, std::string_view id,
                                        RequestClock::time_point now = RequestClock::now());
void release_request_id(RequestRegistry& registry, std::string_view id);
// Cancels a registered request, or records the cancellation for 30 s when the id is not
// registered yet. Errors: "invalid-request-id", "request-lock", "cancellation-limit".
Result<void> cancel_request_id(RequestRegistry& registry, std::string_view id,
                               RequestClock::time_point now = RequestClock::now());
// Closes the registry and cancels every registered request (entries stay until released).
void close_request_registry(RequestRegistry& registry);

// False while the cancellation is pending; true once it was delivered or its sender is gone
// (the receiver is then dropped).
bool is_request_canceled(RequestRegistration& registration);

}  // namespace zorvex::shell
