// The native live owner: the one live session whose relay serves the native player, the session
// counter, and the closed flag that the application's shutdown sets. An HLS stream is served by
// an instance of the cast receiver relay on its own loopback port, for this machine only; a
// progressive stream (a media file or an endless media stream) by an account playback proxy in
// its progressive mode, likewise on its own loopback port.
//
// The mutex guards only the slot: it is held to look at the session or swap it, never while a
// relay is started or shut down, so a slow relay never blocks a renewal or the native video
// command. Every relay taken out of the slot is shut down before it is released.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "discovery/http_client.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::playback {

// The relay of one session; owned by the session, shut down when the session ends.
class LiveRelay;

struct LiveSession {
  std::uint64_t id = 0;
  std::string relay_address;  // the loopback address the open handed out
  std::shared_ptr<LiveRelay> relay;
};

struct NativeLive {
  std::mutex mutex;  // guards slot; held only to take or put the session
  std::optional<LiveSession> slot;
  std::atomic<std::uint64_t> next_session_id{0};
  std::atomic<bool> closed{false};
  // How the relays reach their upstreams: empty in production; tests route checked public
  // addresses onto their own loopback servers. Set before the first open.
  discovery::NetworkAccess network;
};

struct NativeLiveOpened {
  std::uint64_t session = 0;
  std::string url;
};

inline constexpr std::size_t kNativeLiveSourceLimit = 16384;

// Starts a relay for `url` and makes it the current session, replacing (and shutting down) the
// previous one. Errors: "native-live-closed", "native-live-source-invalid" (over 16,384 bytes;
// every refusal of a progressive source, the proxy's own failures included: not an absolute URL,
// refused by the upstream check, http without `allow_http`), "cast-relay-source-invalid" (not
// an absolute URL),
// the codes of the receiver relay's source policy ("upstream-url-refused",
// "cast-relay-source-policy"), "cast-relay-listen", and those of its registration.
boost::asio::awaitable<Result<NativeLiveOpened>> open_native_live(NativeLive& live, shell::Runtime& runtime,
                                                                  std::string url, bool allow_http,
                                                                  bool progressive);

// Renews the current session's lease. Errors: "native-live-stale" (not the current session),
// "cast-relay-expired" / "account-proxy-expired" (more than 60 s since the last renewal, a day
// old, or the relay is gone), "cast-relay-state" / "account-proxy-state".
Result<void> renew_native_live(NativeLive& live, std::uint64_t session);

// Ends `session` when it is the current one (its relay is shut down before this returns);
// anything else is left as it is. Never fails.
boost::asio::awaitable<void> close_native_live(NativeLive& live, std::uint64_t session);

// Closes the owner for good and ends the current session, if any. Never fails; a second call
// finds nothing more to do.
boost::asio::awaitable<void> shutdown_native_live(NativeLive& live);

// A copy of the current session's relay address, or nothing when no session is open. The relay's
// lease is not looked at.
std::optional<std::string> current_relay_address(NativeLive& live);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct RecordInfo<playback::NativeLiveOpened> {
  using R = playback::NativeLiveOpened;
  static constexpr std::string_view name = "NativeLiveOpened";
  static constexpr auto members = std::make_tuple(field("session", &R::session), field("url", &R::url));
};

}  // namespace zorvex::record
