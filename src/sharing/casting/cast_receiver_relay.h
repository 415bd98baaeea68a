// The cast receiver relay: a small HTTP server of our own that serves one receiver (a television,
// or this machine's own player for native live sessions) the sources it was given, under random
// tokens, from one peer address only. It fetches each resource whole from upstream (through
// the relay fetches, which pin checked public addresses), rewrites HLS playlists so every
// address in them points back into the relay, and answers with permissive cross-origin
// headers, one request per connection.
//
// Start: bind a listener, `register_cast_relay_source` (starts the server task on the runtime's
// io threads; fetches run on its network pool). The owner keeps the relay alive with
// `check_cast_relay_state` at least every 59 s and ends it with `shutdown_cast_relay`.
// Request handling is cast_relay_requests.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/poisonable.h"
#include "discovery/ip_address.h"
#include "discovery/url.h"
#include "sharing/lan/relay_fetch.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::sharing::casting {

using RelayClock = std::chrono::steady_clock;

inline constexpr std::size_t kRelayEntryLimit = 2048;
inline constexpr std::size_t kRelaySourceLimit = 8192;
inline constexpr std::chrono::seconds kRelayEntryIdle{180};
inline constexpr std::chrono::seconds kRelayKeepAlive{60};
inline constexpr std::chrono::seconds kRelayLifeLimit{86400};
inline constexpr std::chrono::milliseconds kRelayTick{250};
inline constexpr std::size_t kRelayConnectionLimit = 4;

struct CastRelayEntry {
  discovery::Url source;  // its serialised text is the source's identity
  RelayClock::time_point last_used_at;
  bool manifest = false;  // served as a playlist: never pruned, never ages out
};

// Transforms a whole relayed transport-stream body in place (native live relays only).
using CastRelayAligner = std::function<void(std::span<std::uint8_t>)>;

struct CastRelayState {
  std::string base_url;       // "http://" + the listener's address, no trailing slash
  std::string primary_token;  // the first source's token: never pruned, always served
  RelayClock::time_point kept_alive_at;
  RelayClock::time_point started_at;
  std::unordered_map<std::string, CastRelayEntry> resources;  // token to entry, at most 2,048
  lan::RelayFetch fetch;                                      // an owner may replace it
  CastRelayAligner aligner;                                   // empty: none
  std::shared_ptr<lan::RelayClientPool> client_pool;          // closed at shutdown
  discovery::IpAddress receiver_ip;                           // the only peer served
  bool allow_http = false;
};

// One mutex guards the state; its code is "cast-relay-state". Held only for short synchronous
// steps, never across a wait.
using SharedCastRelayState = std::shared_ptr<Poisonable<CastRelayState>>;

// Live while fewer than 60 s have passed since the last keep-alive and fewer than 86,400 s
// since the start.
bool cast_relay_live(const CastRelayState& state, RelayClock::time_point now);

// Refuses what a relay must never fetch: "upstream-url-refused" (scheme, host, credentials),
// "cast-relay-source-policy" (text over 8,192 bytes, http without approval, a literal IP host
// that is not public). A host name passes; its addresses are judged when it is fetched.
Result<void> check_cast_relay_source(const discovery::Url& source, bool allow_http);

// With the state lock held by the caller: prunes idle ordinary entries, and answers
// "/media/<token>" for the source (the same token while its entry exists). Errors: those of
// `check_cast_relay_source`, "cast-relay-resource-limit", "cast-relay-entropy".
Result<std::string> admit_cast_relay_resource(CastRelayState& state, const discovery::Url& source);

// A TCP listener bound on a loopback or local address, not yet serving.
class CastRelayListener {
 public:
  struct Impl;
  explicit CastRelayListener(std::unique_ptr<Impl> impl);
  CastRelayListener(CastRelayListener&&) noexcept;
  CastRelayListener& operator=(CastRelayListener&&) noexcept;
  ~CastRelayListener();
  // "127.0.0.1:PORT" (IPv6 in brackets).
  std::string local_address() const;
  std::unique_ptr<Impl> impl;
};

// Binds 127.0.0.1 with a port the system picks. Error: "cast-relay-listen".
Result<CastRelayListener> bind_loopback_cast_relay_listener(shell::Runtime& runtime);

// Binds a listener on this machine's address that routes to `receiver` (found with a connected
// datagram socket, which sends nothing), port picked by the system. Errors:
// "cast-relay-route-bind", "cast-relay-route", "cast-relay-route-refused" (that address is not
// private), "cast-relay-listen".
Result<CastRelayListener> bind_receiver_cast_relay_listener(shell::Runtime& runtime, const discovery::IpAddress& receiver);

// What the owner of a relay holds. Not shared; dropping it without a shutdown stops the relay
// as well (without closing the client pool).
class CastRelayHandle {
 public:
  struct Server;
  CastRelayHandle(std::string path, SharedCastRelayState state, std::shared_ptr<Server> server);
  CastRelayHandle(CastRelayHandle&&) noexcept;
  CastRelayHandle& operator=(CastRelayHandle&&) noexcept;
  ~CastRelayHandle();

  const std::string& path() const { return path_; }
  const SharedCastRelayState& state() const { return state_; }
  // The base address followed by the path: what the receiver is given.
  std::string media_address() const;
  // True until the server task has ended.
  bool serving() const;

 private:
  friend boost::asio::awaitable<Result<void>> shutdown_cast_relay(CastRelayHandle& handle);
  std::string path_;
  SharedCastRelayState state_;
  std::shared_ptr<Server> server_;
  bool failed_ = false;
};

// Admits `source` as the first source under a fresh token and starts the server task on
// `listener`; only connections from `receiver_ip` are served. Errors: those of
// `admit_cast_relay_resource`, "cast-relay-resource".
Result<CastRelayHandle> register_cast_relay_source(shell::Runtime& runtime, CastRelayListener listener,
                                                   std::string base_url, const discovery::IpAddress& receiver_ip,
                                                   const discovery::Url& source, bool allow_http,
                                                   lan::RelayFetch fetch);

class CastRelayHandle;
// Starts the relay of one cast receiver for `source_text`: consent first (the relay serves the
// receiver over plain http), then the receiver's address (private only), the source and its
// policy, the local route and the listener. Errors: "cast-relay-http-consent-required",
// "cast-relay-receiver-refused", "cast-relay-source-invalid", those of
// `check_cast_relay_source`, of `bind_receiver_cast_relay_listener` and of
// `register_cast_relay_source`.
Result<CastRelayHandle> bind_cast_relay(shell::Runtime& runtime, const discovery::IpAddress& receiver,
                                        std::string_view source_text, bool allow_http, bool allow_http_receiver,
                                        lan::RelayFetch fetch);

// Makes the first source the active one: its keep-alive clock starts now. A poisoned lock
// changes nothing and is not reported.
void activate_cast_relay_source(CastRelayHandle& handle);

// The keep-alive: renews the relay while it is live and its server task runs. Errors:
// "cast-relay-expired", "cast-relay-state" (poisoned lock).
Result<void> check_cast_relay_state(CastRelayHandle& handle);

// Stops the server task (it aborts its connections and their fetches), closes the client pool,
// waits until the task has ended and empties the resource table. May be called again. Error:
// "cast-relay-shutdown" (the task ended abnormally, or the state lock is poisoned).
boost::asio::awaitable<Result<void>> shutdown_cast_relay(CastRelayHandle& handle);

}  // namespace zorvex::sharing::casting
