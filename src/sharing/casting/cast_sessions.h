// Cast sessions: one media selection playing on one receiver on behalf of the page. The session
// record with its receiver client and relay (each behind its own asynchronous lock, never held
// together), the launch that re-checks the receiver's identity and the network before driving
// the receiver's protocol, the start (media address policy, direct access or the receiver relay,
// connect, launch, first status), the status poll that keeps the relay alive, the stop, and the
// shutdown at the application's close, after which no relay listener, socket or task remains.
// Everything runs on the runtime's io threads; DLNA actions and name resolution go to its
// network pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/record.h"
#include "discovery/http_client.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/casting/chromecast_client.h"
#include "sharing/casting/dlna_client.h"
#include "sharing/casting/receiver_records.h"
#include "shell/owner_lock.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::sharing::casting {

inline constexpr std::size_t kMaxCastSessions = 4;
inline constexpr std::size_t kMaxCastSessionId = 128;
inline constexpr std::size_t kMaxSelectionText = 16384;
inline constexpr std::chrono::seconds kCastStartLimit{40};
inline constexpr std::chrono::seconds kCastPollLimit{5};
inline constexpr std::chrono::seconds kCastStopLimit{5};
inline constexpr std::chrono::milliseconds kCastStopCheck{20};
inline constexpr std::chrono::seconds kMediaResolveLimit{3};
inline constexpr std::chrono::seconds kMediaProbeLimit{4};

// What casting needs of the program beyond the manager, set once at setup.
struct CastPlaybackServices {
  shell::Runtime* runtime = nullptr;
  // How the media host is resolved, probed and relayed (tests route public names to loopback).
  discovery::NetworkAccess network;
  // The web origin of the receiver's default media player: the probe's Origin, and what an
  // Access-Control-Allow-Origin must name (or "*") for the receiver to fetch directly.
  std::string receiver_origin;
};

// The `selection` argument of cast_start; keys it does not know are skipped.
struct MediaSelection {
  std::string id;
  std::string name;
  std::string url;
  std::string content_type;
};

using CastRemote = std::variant<std::monostate, ChromecastConnection, DlnaRenderer>;  // monostate: connecting

struct CastSession {
  // Every conversation with the receiver runs here: the client's socket, its timers and the
  // tasks that cancel them never run at once.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  ReceiverNetworkScope scope;  // under which the receiver was validated
  std::string session_id;
  std::string receiver_key;  // "cast:" or "dlna:" and the endpoint
  std::string selection_id;
  shell::OwnerLock remote_lock;
  CastRemote remote;  // guarded by remote_lock
  shell::OwnerLock relay_lock;
  std::optional<CastRelayHandle> relay;  // guarded by relay_lock
  std::atomic<bool> stop_requested{false};

  explicit CastSession(boost::asio::any_io_executor io) : strand(boost::asio::make_strand(std::move(io))) {}
};

struct CastSessionStatus {
  std::string session_id;
  std::string selection_id;
  std::string state;  // "playing", "paused", "buffering" or "ended"
  std::optional<std::string> remote_session_id;
  std::optional<bool> on_screen;
};

std::shared_ptr<CastSession> new_cast_session(boost::asio::any_io_executor io, std::string session_id,
                                              std::string receiver_key, std::string selection_id,
                                              ReceiverNetworkScope scope);

// True for "*" or exactly the receiver origin (printable ASCII and tabs only, trimmed).
bool media_cors_allows_receiver(std::optional<std::string_view> header, std::string_view receiver_origin);

// Errors: "cast-session-not-owned".
Result<std::shared_ptr<CastSession>> find_cast_session(CastingManager& manager, std::string_view session_id);
// Removes the table's entry only when it is this very session.
void remove_cast_session(CastingManager& manager, const std::shared_ptr<CastSession>& session);

// Error: "cast-relay-shutdown" (the handle stays in the session).
boost::asio::awaitable<Result<void>> shutdown_session_relay(CastSession& session);

// Marks the session stopped, shuts its relay and asks the receiver to stop when `scope` is the
// session's own. True when all of that was confirmed within its limits.
boost::asio::awaitable<bool> teardown_cast_session(std::shared_ptr<CastingManager> manager,
                                                   std::shared_ptr<CastSession> session,
                                                   std::optional<ReceiverNetworkScope> scope);

// The status procedure. Errors: "cast-session-not-owned",
// "cast-network-changed-remote-stop-unconfirmed", "cast-status-timeout",
// "cast-session-connecting", "cast-relay-shutdown", "cast-relay-expired", "cast-relay-state",
// the scope's and the receiver clients' codes.
boost::asio::awaitable<Result<CastSessionStatus>> cast_session_status(std::shared_ptr<CastingManager> manager,
                                                                      std::string session_id);

// The launch: network check, identity re-check, network check, then the receiver's protocol.
// The caller bounds it. Errors: "cast-network-changed", "cast-identity-recheck-unavailable",
// "cast-receiver-identity-changed", "cast-identity-probe", "cast-session-missing", the clients'.
boost::asio::awaitable<Result<void>> launch_cast_session(std::shared_ptr<CastingManager> manager,
                                                        const IssuedReceiver& issued, CastRemote& remote,
                                                        const MediaSelection& selection);

struct CastStartRequest {
  std::string device_id;  // the issued handle
  std::string session_id;
  MediaSelection selection;
  bool allow_http = false;
  bool allow_http_receiver = false;
};

// The start after the command's admission (the caller holds the in-flight guard); everything
// runs under one 40-second deadline. Errors: see the cast_start command.
boost::asio::awaitable<Result<CastSessionStatus>> run_cast_start(std::shared_ptr<CastingManager> manager,
                                                                CastStartRequest request);

// cast_stop after its lookup: teardown with the current scope (none when it cannot be read),
// then removal. Error only "cast-session-not-owned".
boost::asio::awaitable<Result<bool>> stop_cast_session(std::shared_ptr<CastingManager> manager, std::string session_id);

std::string write_cast_session_json(const CastSessionStatus& status);

}  // namespace zorvex::sharing::casting

template <>
struct zorvex::record::RecordInfo<zorvex::sharing::casting::MediaSelection> {
  using S = zorvex::sharing::casting::MediaSelection;
  static constexpr std::string_view name = "MediaSelection";
  static constexpr auto unknown_keys = zorvex::record::UnknownKeys::Skip;
  static constexpr auto members = std::make_tuple(field("id", &S::id), field("name", &S::name), field("url", &S::url),
                                                  field("contentType", &S::content_type));
};

template <>
struct zorvex::record::RecordInfo<zorvex::sharing::casting::CastSessionStatus> {
  using S = zorvex::sharing::casting::CastSessionStatus;
  static constexpr std::string_view name = "CastSession";
  static constexpr auto members = std::make_tuple(
      field("sessionId", &S::session_id), field("selectionId", &S::selection_id), field("state", &S::state),
      field("remoteSessionId", &S::remote_session_id, zorvex::record::Presence::Optional, zorvex::record::Absent::Null),
      field("onScreen", &S::on_screen, zorvex::record::Presence::Optional, zorvex::record::Absent::Null));
};
