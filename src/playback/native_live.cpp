#include "playback/native_live.h"

#include <utility>
#include <variant>

#include "accounts/account_playback_proxy/proxy_server.h"
#include "discovery/url.h"
#include "playback/ts_align.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/lan/relay_checks.h"

namespace zorvex::playback {

namespace casting = sharing::casting;

// An HLS session's receiver relay, or a progressive session's account playback proxy.
class LiveRelay {
 public:
  explicit LiveRelay(casting::CastRelayHandle receiver) : relay_(std::move(receiver)) {}
  explicit LiveRelay(accounts::AccountProxyHandle proxy) : relay_(std::move(proxy)) {}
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

// The desktop window's page: the only Origin the proxy answers with CORS headers.
constexpr std::string_view kPageOrigin = "zorvex://app";

// The proxy speaks its own codes; the relay fetch's are mapped onto them.
std::string proxy_code(const std::string& relay_code) {
  if (relay_code == "upstream-timeout") return "account-proxy-timeout";
  if (relay_code == "upstream-url-refused" || relay_code == "upstream-http-approval-required" ||
      relay_code == "upstream-address-refused") {
    return "account-proxy-source-refused";
  }
  if (relay_code.starts_with("upstream-redirect") || relay_code == "upstream-downgrade-refused") {
    return "account-proxy-redirect-refused";
  }
  if (relay_code == "range-refused") return "account-proxy-range-refused";
  return "account-proxy-network-failed";
}

// The proxy's upstream: the relay fetch's checks (every hop's address public and pinned, every
// redirect judged, http only when approved), with the body streamed as the player reads it.
accounts::ProxyUpstreamOpen progressive_upstream(discovery::NetworkAccess network, bool allow_http) {
  auto client = std::make_shared<const discovery::HttpClient>(
      sharing::lan::make_relay_client(allow_http, false, std::move(network), accounts::kProxyLifeLimit));
  return [client](const std::string& url, const std::optional<std::string>& range,
                  std::stop_token stop) -> Result<accounts::ProxyUpstreamResponse> {
    const auto parsed = discovery::parse_url(url);
    if (!parsed) return fail("account-proxy-source-refused");
    auto opened = sharing::lan::open_relay_response(*client, *parsed, range, std::move(stop));
    if (!opened) return fail(proxy_code(opened.error().code));
    auto body = std::make_shared<discovery::HttpResponse>(std::move(*opened));
    const auto text = [&](std::string_view name) -> std::optional<std::string> {
      const auto value = body->header(name);
      return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    accounts::ProxyUpstreamResponse response{.status = body->status(),
                                             .content_type = text("Content-Type"),
                                             .content_range = text("Content-Range"),
                                             .content_length = body->content_length()};
    response.next_chunk = [body]() -> Result<std::optional<std::string>> {
      auto chunk = body->read_chunk();
      if (!chunk) return fail(proxy_code(sharing::lan::relay_read_error_code(chunk.error())));
      return std::move(*chunk);
    };
    return response;
  };
}

// The account playback proxy of one progressive session. Every refusal, the proxy's own
// included, is "native-live-source-invalid".
Result<std::shared_ptr<LiveRelay>> start_progressive_proxy(NativeLive& live, shell::Runtime& runtime,
                                                           const std::string& url, bool allow_http,
                                                           std::string& address) {
  const auto source = discovery::parse_url(url);
  if (!source) return fail("native-live-source-invalid");
  if (auto checked = sharing::lan::check_relay_upstream_url(*source); !checked) {
    return fail("native-live-source-invalid", checked.error().code);
  }
  if (source->scheme == "http" && !allow_http) return fail("native-live-source-invalid", "http not allowed");
  auto proxy = accounts::account_playback_proxy_listen(
      runtime, {.primary_url = source->href(),
                .upstream = progressive_upstream(live.network, allow_http),
                .own_origin = [](std::string_view origin) { return origin == kPageOrigin; }});
  if (!proxy) return fail("native-live-source-invalid", proxy.error().code);
  address = proxy->media_address();
  return std::make_shared<LiveRelay>(std::move(*proxy));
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
  const std::string base_url = "http://" + listener->local_address();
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
      align_transport_stream(*alignment, body);
    };
  }
  casting::activate_cast_relay_source(*handle);
  address = handle->media_address();
  return std::make_shared<LiveRelay>(std::move(*handle));
}

std::optional<LiveSession> take_session(NativeLive& live, std::optional<std::uint64_t> only) {
  std::lock_guard lock(live.mutex);
  if (!live.slot || (only && live.slot->id != *only)) return std::nullopt;
  return std::exchange(live.slot, std::nullopt);
}

boost::asio::awaitable<void> end_session(std::optional<LiveSession> session) {
  if (session && session->relay) co_await session->relay->shut_down();
}

}  // namespace

boost::asio::awaitable<Result<NativeLiveOpened>> open_native_live(NativeLive& live, shell::Runtime& runtime,
                                                                  std::string url, bool allow_http,
                                                                  bool progressive) {
  if (live.closed.load()) co_return fail("native-live-closed");
  if (url.size() > kNativeLiveSourceLimit) co_return fail("native-live-source-invalid");
  std::string address;
  auto relay = progressive ? start_progressive_proxy(live, runtime, url, allow_http, address)
                           : start_receiver_relay(live, runtime, url, allow_http, address);
  if (!relay) co_return std::unexpected(relay.error());
  std::optional<LiveSession> previous;
  std::uint64_t id = 0;
  bool refused = false;
  {
    std::lock_guard lock(live.mutex);
    if (live.closed.load()) {
      refused = true;
    } else {
      id = live.next_session_id.fetch_add(1) + 1;
      previous = std::exchange(live.slot, LiveSession{id, address, *relay});
    }
  }
  if (refused) {
    co_await (*relay)->shut_down();
    co_return fail("native-live-closed");
  }
  co_await end_session(std::move(previous));
  co_return NativeLiveOpened{id, std::move(address)};
}

Result<void> renew_native_live(NativeLive& live, std::uint64_t session) {
  std::lock_guard lock(live.mutex);
  if (!live.slot || live.slot->id != session) return fail("native-live-stale");
  if (!live.slot->relay) return fail("cast-relay-expired");
  return live.slot->relay->renew();
}

boost::asio::awaitable<void> close_native_live(NativeLive& live, std::uint64_t session) {
  co_await end_session(take_session(live, session));
}

boost::asio::awaitable<void> shutdown_native_live(NativeLive& live) {
  live.closed.exchange(true);
  co_await end_session(take_session(live, std::nullopt));
}

std::optional<std::string> current_relay_address(NativeLive& live) {
  std::lock_guard lock(live.mutex);
  if (!live.slot) return std::nullopt;
  return live.slot->relay_address;
}

}  // namespace zorvex::playback
