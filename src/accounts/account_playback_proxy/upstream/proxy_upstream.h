// Everything between an account proxy session and the provider's server:
// - the authority step: before the proxy touches the upstream again, the session's `authority`
//   runs in a background task (at most 16 outstanding), at most once per 2 s for steps that
//   accept a recent confirmation, and the step renews the session's activity;
// - the upstream fetch: one GET with hand-followed redirects (at most 5, each target checked
//   again), names resolved through the shared cache with every address required public, a fresh
//   client per hop pinned to the checked addresses, detection of a stalled stream server on the
//   live primary resource, retries of a busy (503) server, hop timing and the status codes.
// Runs on the caller's executor; resolution goes to the blocking pool, HTTP work to the network
// pool, and the caller's stop token ends every step at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "accounts/account_playback_proxy/proxy_session.h"
#include "common/error.h"
#include "discovery/http_client.h"
#include "discovery/url.h"

namespace zorvex::accounts {

inline constexpr std::size_t kUpstreamRedirectLimit = 5;
inline constexpr std::chrono::seconds kUpstreamStall{2};
inline constexpr std::chrono::seconds kAuthorityLimit{20};

// Where the upstream work runs and how it reaches the network (production: `network` empty, the
// shared resolution cache and direct connections; tests route to their own loopback servers).
struct UpstreamContext {
  boost::asio::any_io_executor io;        // authority tasks
  boost::asio::any_io_executor network;   // HTTP requests and body reads
  boost::asio::any_io_executor blocking;  // name resolution
  discovery::NetworkAccess network_access;
  std::stop_token stop;  // the connection's: ends requests and reads at once
};

struct UpstreamRequest {
  discovery::Url url;
  std::optional<std::string> range;  // the player's, forwarded unchanged
  ProxyClock::time_point deadline;
  bool tracked = false;
  std::uint64_t generation = 0;
  std::vector<std::string> allowed_origins;  // source_origin first
  bool is_primary = false;                   // the live primary resource, or the preopen
  ProxyNotifier busy_notifier;
};

// A 200 or 206 answer whose head has arrived; the body is read with `read_upstream_chunk`.
struct UpstreamResponse {
  std::uint16_t status = 0;
  discovery::Url final_url;
  std::optional<std::string> content_type;
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> content_length;
  std::shared_ptr<discovery::HttpResponse> body;
};

// The authority step. Errors: "account-proxy-state", "account-proxy-expired",
// "account-proxy-authority-limit", "account-proxy-revoked", and with `limit`
// "account-proxy-timeout" when the check does not answer within it (it keeps running).
boost::asio::awaitable<Result<void>> acquire_upstream_authority(
    const UpstreamContext& context, const SharedProxySession& session, bool allow_recent,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Liveness without a new check and without touching the activity: a progressive session not
// idle for 60 s and under 24 hours old. Errors: "account-proxy-state", "account-proxy-expired".
Result<void> check_proxy_session_live(const SharedProxySession& session);

// The whole fetch under `request.deadline`, with the stall and busy retries; `session` is what
// the busy retry's authority step confirms. Errors: see the header comment's codes:
// "account-proxy-timeout", "account-proxy-source-refused", "account-proxy-redirect-refused",
// "account-proxy-network-failed", "account-proxy-upstream-NNN", "account-proxy-upstream-refused",
// and the authority step's.
boost::asio::awaitable<Result<UpstreamResponse>> fetch_upstream_with_retries(const UpstreamContext& context,
                                                                             const SharedProxySession& session,
                                                                             const UpstreamRequest& request);

// The next body piece, or absent at the end, waiting until `until` ("account-proxy-timeout").
// A failed read is logged, traced and answered "account-proxy-network-failed".
boost::asio::awaitable<Result<std::optional<std::string>>> read_upstream_chunk(const UpstreamContext& context,
                                                                               const UpstreamResponse& response,
                                                                               ProxyClock::time_point until,
                                                                               std::string_view kind);

// The body-failure line and trace event; answers "account-proxy-network-failed".
Error upstream_body_failure(const discovery::HttpError& error, std::string_view kind);

}  // namespace zorvex::accounts
