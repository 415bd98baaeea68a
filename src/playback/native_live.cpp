/*
 * Keeps at most one live session: an open starts its relay first, with the lock free, then swaps
 * the new session into the slot and shuts down the one it displaced. Renewal, closing and address
 * lookup work on that slot under the mutex, and the session id tells a current caller from a stale
 * one. Closing and shutdown take the session out under the lock and await its relay afterwards.
 * Shutdown raises the closed flag before it empties the slot, and an open checks that flag twice,
 * so a relay still starting at that moment is not left behind.
 */
#include "playback/native_live.h"

#include <utility>
#include <variant>

#include "accounts/account_address_policy.h"
#include "accounts/account_playback_proxy/proxy_server.h"
#include "discovery/url.h"
#include "playback/ts_align.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/lan/relay_checks.h"
#include "shell/page_origins.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::playback {

namespace casting = sharing::casting;

// An HLS session's receiver relay, or a progressive session's account playback proxy.
class LiveRelay {
 public:
  explicit LiveRelay(casting::CastRelayHandle receiver) : relay_(std::move(receiver)) {}
  explicit LiveRelay(accounts::AccountProxyHandle proxy) : relay_(std::move(proxy)) {}
  // Runs without suspending, which lets renew_native_live call it while holding the mutex.
  Result<void> renew() {
    if (auto* receiver = std::get_if<casting::CastRelayHandle>(&relay_)) return casting::check_cast_relay_state(*receiver);
    return accounts::renew_account_proxy(std::get<accounts::AccountProxyHandle>(relay_));
  }
  // Errors while shutting down are never reported to the live commands.
  boost::asio::awaitable<void> shut_down() {
    if (auto* receiver = std::get_if<casting::CastRelayHandle>(&relay_)) {
      (void)co_await casting::shutdown_cast_relay(*receiver);
    } else {
      (void)co_await accounts::shutdown_account_proxy(std::get<accounts::AccountProxyHandle>(relay_));
    }
  }

 private:
  std::variant<casting::CastRelayHandle, accounts::AccountProxyHandle> relay_;
};

namespace {

// The account playback proxy of one progressive session, a free channel (generation 0) on the
// stream's own origin. Every refusal, the proxy's own included, is "native-live-source-invalid".
boost::asio::awaitable<Result<std::shared_ptr<LiveRelay>>> start_progressive_proxy(NativeLive& live,
                                                                                   shell::Runtime& runtime,
                                                                                   const std::string& url,
                                                                                   bool allow_http,
                                                                                   std::string& address) {
  const auto source = discovery::parse_url(url);
  if (!source) co_return fail("native-live-source-invalid");
  // Runs before the http check, so a refused upstream is reported with the checker's own code even
  // when http is not allowed either.
  if (auto checked = sharing::lan::check_relay_upstream_url(*source); !checked) {
    co_return fail("native-live-source-invalid", checked.error().code);
  }
  if (source->scheme == "http" && !allow_http) co_return fail("native-live-source-invalid", "http not allowed");
  accounts::AccountProxyConfig config{.primary_url = source->href(),
                                      .source_origin = accounts::account_origin_text(*source),
                                      .progressive = true,
                                      .own_origin = [](std::string_view origin) { return shell::is_page_origin(origin); },
                                      .network = live.network};
  auto proxy = co_await accounts::account_playback_proxy_listen(runtime, std::move(config));
  if (!proxy) co_return fail("native-live-source-invalid", proxy.error().code);
  // Read before the next line moves the handle out of `proxy`.
  address = proxy->media_address();
  co_return std::make_shared<LiveRelay>(std::move(*proxy));
}

// The receiver relay of one session: its own loopback listener, served to 127.0.0.1 only, with
// a client pool for the session's many short fetches and a transport-stream aligner.
Result<std::shared_ptr<LiveRelay>> start_receiver_relay(NativeLive& live, shell::Runtime& runtime,
                                                        const std::string& url, bool allow_http,
                                                        std::string& address) {
  auto source = discovery::parse_url(url);
  if (!source) return fail("cast-relay-source-invalid");
  if (auto checked = casting::check_cast_relay_source(*source, allow_http); !checked) {
    return std::unexpected(checked.error());
  }
  auto listener = casting::bind_loopback_cast_relay_listener(runtime);
  if (!listener) return std::unexpected(listener.error());
  // The listener is bound first because its local address, port included, becomes the base URL;
  // registration then takes the listener over.
  const std::string base_url = "http://" + listener->local_address();
  // Shared between the fetch function and the relay's state, so both use the same pool.
  auto pool = std::make_shared<sharing::lan::RelayClientPool>(live.network);
  auto handle = casting::register_cast_relay_source(runtime, std::move(*listener), base_url,
                                                    discovery::IpAddress::v4(0x7F000001), *source, allow_http,
                                                    sharing::lan::pooled_relay_fetch(pool));
  if (!handle) return std::unexpected(handle.error());
  if (auto guard = handle->state()->lock()) {
    (*guard)->client_pool = pool;
    // One stream per relay: the aligner's state lives as long as the relay's state and is only
    // touched under its lock.
    (*guard)->aligner = [alignment = std::make_shared<TsAlignState>()](std::span<std::uint8_t> body) {
      // Edits the body in place. The shared pointer lets the lambda change the alignment state
      // although its own captures are const.
      align_transport_stream(*alignment, body);
    };
  }
  // Activation waits until the pool and the aligner have been put into the state.
  casting::activate_cast_relay_source(*handle);
  address = handle->media_address();
  return std::make_shared<LiveRelay>(std::move(*handle));
}

// Empties the slot and hands its session to the caller, who shuts the relay down with the lock
// released. With `only` set, another session stays put: asking for 5 while 6 is current returns
// nothing.
std::optional<LiveSession> take_session(NativeLive& live, std::optional<std::uint64_t> only) {
  std::lock_guard lock(live.mutex);
  if (!live.slot || (only && live.slot->id != *only)) return std::nullopt;
  // A plain move would leave the optional engaged with a moved-from session; the exchange really
  // empties it.
  return std::exchange(live.slot, std::nullopt);
}

// Takes the session by value so that the coroutine frame keeps the relay alive until its shutdown
// has finished. An empty session is a no-op.
boost::asio::awaitable<void> end_session(std::optional<LiveSession> session) {
  if (session && session->relay) co_await session->relay->shut_down();
}

}  // namespace

boost::asio::awaitable<Result<NativeLiveOpened>> open_native_live(NativeLive& live, shell::Runtime& runtime,
                                                                  std::string url, bool allow_http,
                                                                  bool progressive) {
  // Spares starting a relay once the owner is closed; the check under the lock below is the one
  // that decides.
  if (live.closed.load()) co_return fail("native-live-closed");
  if (url.size() > kNativeLiveSourceLimit) co_return fail("native-live-source-invalid");
  std::string address;
  // No conditional around the co_await: g++ 12 destroys such a temporary twice.
  Result<std::shared_ptr<LiveRelay>> relay = fail("native-live-source-invalid");
  if (progressive) {
    relay = co_await start_progressive_proxy(live, runtime, url, allow_http, address);
  } else {
    relay = start_receiver_relay(live, runtime, url, allow_http, address);
  }
  // A failed start returns before the slot is touched, so the previous session keeps running.
  if (!relay) co_return std::unexpected(relay.error());
  std::optional<LiveSession> previous;
  std::uint64_t id = 0;
  bool refused = false;
  {
    std::lock_guard lock(live.mutex);
    // Shutdown may have run while the relay was starting. It sets the flag before taking the slot
    // under this mutex, so either the flag is seen here or shutdown finds the session stored here.
    if (live.closed.load()) {
      refused = true;
    } else {
      // fetch_add returns the old value, so the first session gets 0 + 1 = 1. Id 0 is what the
      // video request check refuses.
      id = live.next_session_id.fetch_add(1) + 1;
      // The address is copied because the answer at the end still needs it.
      previous = std::exchange(live.slot, LiveSession{id, address, *relay});
    }
  }
  if (refused) {
    // This relay did not reach the slot, so nobody else would shut it down.
    co_await (*relay)->shut_down();
    co_return fail("native-live-closed");
  }
  // The new session is already current here, but the caller gets its answer only after the old
  // relay is down.
  co_await end_session(std::move(previous));
  co_return NativeLiveOpened{id, std::move(address)};
}

Result<void> renew_native_live(NativeLive& live, std::uint64_t session) {
  std::lock_guard lock(live.mutex);
  // After a second open, the first session's id 1 no longer equals the slot's 2 and is answered as
  // stale.
  if (!live.slot || live.slot->id != session) return fail("native-live-stale");
  if (!live.slot->relay) return fail("cast-relay-expired");
  return live.slot->relay->renew();
}

boost::asio::awaitable<void> close_native_live(NativeLive& live, std::uint64_t session) {
  co_await end_session(take_session(live, session));
}

boost::asio::awaitable<void> shutdown_native_live(NativeLive& live) {
  // Must precede taking the session; in the other order an open could fill the slot again after it
  // was emptied.
  live.closed.exchange(true);
  co_await end_session(take_session(live, std::nullopt));
}

std::optional<std::string> current_relay_address(NativeLive& live) {
  std::lock_guard lock(live.mutex);
  if (!live.slot) return std::nullopt;
  return live.slot->relay_address;
}

}  // namespace zorvex::playback
#pragma GCC diagnostic pop
