// The casting manager: the gate that admits cast commands (at most 8 at once, none once the
// application closes), the owner of the receiver discoveries (a new one supersedes the others;
// a cancel may arrive before its discovery), the table of cast sessions, and the shutdown that
// the close sequence awaits. Receivers, protocols and relays join it with the cast commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "sharing/casting/receiver_records.h"
#include "shell/operation_tracker.h"

namespace zorvex::sharing::casting {

inline constexpr std::uint64_t kMaxCastCommands = 8;
inline constexpr std::size_t kMaxCanceledDiscoveries = 128;
inline constexpr std::chrono::seconds kDiscoveryWindow{9};

// One discovery's cancellation: the flag is the stop state, the notifier its callbacks.
struct CancellationToken {
  std::stop_source source;
};

struct CastDiscoveryOwner {
  std::map<std::string, std::shared_ptr<CancellationToken>, std::less<>> active;
  std::deque<std::string> canceled;  // canceled before they began, oldest first
  std::uint64_t generation = 0;
};

struct CastSession;           // cast_sessions.h
struct CastPlaybackServices;  // cast_sessions.h

// The stored side of the network scope: the digest of the last successful observation (none at
// start and after a failed one) and the scope it gave.
struct NetworkScopeState {
  std::optional<std::string> last_digest;
  std::optional<ReceiverNetworkScope> scope;
};

// Receiver id (or handle) -> entry. The locks below are never held across a suspension.
using ReceiverTable = std::map<std::string, ReceiverTableEntry, std::less<>>;
using IssuedHandleTable = std::map<std::string, IssuedReceiver, std::less<>>;

// Whether a receiver typed in by address answers as a Chromecast (the Chromecast client asks it
// for its RECEIVER_STATUS); errors are the client's codes. Set once at setup.
using KnownReceiverCheck =
    std::function<boost::asio::awaitable<Result<void>>(boost::asio::ip::tcp::endpoint receiver)>;

struct CastingManager {
  std::atomic<bool> closing{false};
  KnownReceiverCheck known_receiver_check;
  Poisonable<NetworkScopeState> network_scope{"cast-network-unavailable"};
  Poisonable<std::vector<std::string>> warnings{"cast-warnings-lock"};  // of the last committed discovery
  Poisonable<ReceiverTable> discovered{"cast-receiver-table-lock"};     // replaced whole by each discovery
  Poisonable<ReceiverTable> known{"cast-receiver-table-lock"};          // added by address, at most 8
  Poisonable<IssuedHandleTable> issued{"cast-receiver-table-lock"};     // validated handles, at most 100
  std::shared_ptr<shell::OperationTracker> commands = std::make_shared<shell::OperationTracker>();
  std::stop_source shutdown;  // running discoveries end when it fires
  Poisonable<CastDiscoveryOwner> discoveries{"cast-discovery-owner-lock"};
  Poisonable<std::map<std::string, std::shared_ptr<CastSession>>> sessions{"cast-session-lock"};  // at most 4
  std::shared_ptr<CastPlaybackServices> playback;  // set once at setup
};

// One permit of the cast command gate. Errors: "cast-application-closing", "cast-command-busy".
Result<shell::OperationGuard> enter_cast_command(CastingManager& manager);

struct DiscoveryLease {
  std::string request_id;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<CancellationToken> token;
  std::uint64_t generation = 0;
  shell::OperationGuard permit;
  std::weak_ptr<CastingManager> manager;
  DiscoveryLease() = default;
  DiscoveryLease(DiscoveryLease&&) noexcept = default;
  DiscoveryLease& operator=(DiscoveryLease&&) noexcept = default;
  ~DiscoveryLease();  // leaves the active discoveries, then returns the permit
};

// 1 to 128 bytes of ASCII letters, digits and "-".
bool valid_discovery_request_id(std::string_view id);

// Begins a discovery under `request_id`, cancelling every earlier one. Errors:
// "cast-application-closing", "cast-command-busy", "cast-discovery-invalid-request",
// "cast-discovery-owner-lock", "cast-discovery-canceled", "cast-discovery-duplicate-request",
// "cast-discovery-owner-exhausted".
Result<DiscoveryLease> begin_cast_discovery(const std::shared_ptr<CastingManager>& manager, std::string_view request_id,
                                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Cancels the discovery running under the id, or remembers the id so it never begins. Errors:
// "cast-discovery-invalid-request", "cast-discovery-owner-lock".
Result<void> cancel_cast_discovery(CastingManager& manager, std::string_view request_id);

// Errors: "cast-discovery-owner-lock", "cast-discovery-canceled", "cast-discovery-timeout".
Result<void> check_discovery_lease(CastingManager& manager, const DiscoveryLease& lease,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Closes the gate for good, ends the discoveries and the launches, waits for the cast commands in
// progress, then stops every session concurrently: its relay first, its receiver only under an
// unchanged network scope and for at most 5 s. Never fails; afterwards no relay listener,
// receiver socket or task of casting remains. (cast_sessions.cpp)
boost::asio::awaitable<void> shutdown_cast_sessions(std::shared_ptr<CastingManager> manager);

// The same steps as a task of its own (the window's destruction starts it).
boost::asio::awaitable<void> shutdown_casting(std::shared_ptr<CastingManager> manager);

}  // namespace zorvex::sharing::casting
