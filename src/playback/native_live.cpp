#include "playback/native_live.h"

#include <utility>

#include "discovery/url.h"
#include "playback/ts_align.h"
#include "sharing/casting/cast_receiver_relay.h"

namespace zorvex::playback {

namespace casting = sharing::casting;

class LiveRelay {
 public:
  explicit LiveRelay(casting::CastRelayHandle receiver) : receiver_(std::move(receiver)) {}
  Result<void> renew() { return casting::check_cast_relay_state(receiver_); }
  // Errors while shutting down are never reported to the live commands.
  boost::asio::awaitable<void> shut_down() { (void)co_await casting::shutdown_cast_relay(receiver_); }

 private:
  casting::CastRelayHandle receiver_;
};

namespace {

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
  if (progressive) co_return fail("native-live-source-invalid", "progressive relay not available");
  std::string address;
  auto relay = start_receiver_relay(live, runtime, url, allow_http, address);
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
