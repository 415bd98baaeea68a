#include "sharing/casting/chromecast_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <openssl/ssl.h>

#include <array>
#include <limits>
#include <tuple>
#include <vector>

#include "common/hex.h"
#include "sharing/casting/mdns_records.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::sharing::casting {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = CastPlaybackState::Kind;

struct ChromecastConnection::Impl {
  ssl::context tls;
  ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;
  CastFrameReader reader;
  std::vector<std::uint8_t> pending;  // the frame being written
  std::size_t written = 0;

  std::string source_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> session_id;
  std::optional<std::string> content_id;
  std::optional<std::string> idle_reason;
  std::optional<std::int64_t> media_session_id;
  std::optional<double> current_time;
  std::optional<double> previous_time;
  std::uint32_t stalls = 0;
  std::uint32_t requests = 0;
  bool other_media = false;
  bool session_ended = false;
  bool progress_seen = false;
  OnScreen on_screen = OnScreen::unknown;

  std::optional<Clock::time_point> deadline;  // the caller's
  // Which wait the timer belongs to; a late expiry of an earlier wait cancels nothing.
  std::uint64_t wait_generation = 0;
  std::uint64_t expired_generation = 0;

  Impl(ssl::context context, const asio::any_io_executor& executor)
      : tls(std::move(context)), stream(executor, tls), timer(executor) {}
};

ChromecastConnection::ChromecastConnection(std::shared_ptr<Impl> shared) : impl(std::move(shared)) {}
ChromecastConnection::ChromecastConnection(ChromecastConnection&&) noexcept = default;
ChromecastConnection& ChromecastConnection::operator=(ChromecastConnection&&) noexcept = default;
ChromecastConnection::~ChromecastConnection() {
  if (!impl) return;
  boost::system::error_code ignored;
  impl->timer.cancel();
  impl->stream.lowest_layer().close(ignored);
}

void ChromecastConnection::set_deadline(std::optional<Clock::time_point> deadline) { impl->deadline = deadline; }
void ChromecastConnection::cancel() {
  impl->deadline = Clock::now();
  impl->expired_generation = impl->wait_generation;
  boost::system::error_code ignored;
  impl->stream.lowest_layer().cancel(ignored);
}
const std::string& ChromecastConnection::source_id() const { return impl->source_id; }
std::uint32_t ChromecastConnection::request_counter() const { return impl->requests; }
const std::optional<std::string>& ChromecastConnection::transport_id() const { return impl->transport_id; }
const std::optional<std::string>& ChromecastConnection::session_id() const { return impl->session_id; }
std::optional<std::int64_t> ChromecastConnection::media_session_id() const { return impl->media_session_id; }
bool ChromecastConnection::session_ended() const { return impl->session_ended; }
bool ChromecastConnection::other_media() const { return impl->other_media; }
OnScreen ChromecastConnection::on_screen() const { return impl->on_screen; }

namespace {

using Impl = ChromecastConnection::Impl;

enum class Waited : std::uint8_t { done, step_limit, deadline };

// Runs one socket operation bounded by `step` (from now) and the caller's deadline; when either
// passes first the socket's operations are cancelled and the outcome says which.
template <class Operation>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t, Waited>> bounded(
    const std::shared_ptr<Impl>& impl, std::optional<Clock::duration> step, Operation operation) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> step_end;
  if (step) step_end = now + *step;
  std::optional<Clock::time_point> limit = step_end;
  if (impl->deadline && (!limit || *impl->deadline < *limit)) limit = impl->deadline;
  const std::uint64_t generation = ++impl->wait_generation;
  if (limit) {
    if (*limit <= now) co_return std::tuple{boost::system::error_code(asio::error::timed_out), std::size_t{0},
                                            impl->deadline && *impl->deadline <= now ? Waited::deadline : Waited::step_limit};
    impl->timer.expires_at(*limit);
    impl->timer.async_wait([weak = std::weak_ptr<Impl>(impl), generation](const boost::system::error_code& error) {
      const auto held = weak.lock();
      if (error || !held || held->wait_generation != generation) return;
      held->expired_generation = generation;
      boost::system::error_code ignored;
      held->stream.lowest_layer().cancel(ignored);
    });
  }
  auto [error, size] = co_await operation();
  if (limit) impl->timer.cancel();
  const bool expired = impl->expired_generation == generation;
  ++impl->wait_generation;
  if (!expired) co_return std::tuple{error, size, Waited::done};
  const bool by_deadline = impl->deadline && Clock::now() >= *impl->deadline && (!step_end || *impl->deadline <= *step_end);
  co_return std::tuple{error, size, by_deadline ? Waited::deadline : Waited::step_limit};
}

std::optional<std::string_view> text_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::optional<std::string_view> message_type(const CastMessage& message) { return text_member(message.payload, "type"); }

const json::object* status_object(const json::value& payload) {
  const auto* object = payload.if_object();
  if (!object) return nullptr;
  const auto* status = object->if_contains("status");
  return status ? status->if_object() : nullptr;
}

const json::array* applications_of(const json::object& status) {
  const auto* apps = status.if_contains("applications");
  return apps ? apps->if_array() : nullptr;
}

bool lists_session(const json::object& status, std::string_view session) {
  const auto* apps = applications_of(status);
  if (!apps) return false;
  for (const auto& app : *apps) {
    if (text_member(app, "sessionId") == session) return true;
  }
  return false;
}

bool is_receiver_status(const CastMessage& message) {
  return message.namespace_ == kCastReceiverNamespace && message_type(message) == "RECEIVER_STATUS";
}

void mark_session_ended(Impl& impl) {
  impl.session_ended = true;
  impl.session_id.reset();
  impl.media_session_id.reset();
  impl.content_id.reset();
  impl.other_media = false;
}

// Session end detection: a CLOSE from the application, or a receiver status without our session.
bool detect_session_end(Impl& impl, const CastMessage& message) {
  bool ended = false;
  if (message.namespace_ == kCastConnectionNamespace && message_type(message) == "CLOSE" && impl.transport_id &&
      message.source_id == *impl.transport_id) {
    ended = true;
  } else if (impl.session_id && is_receiver_status(message)) {
    const auto* status = status_object(message.payload);
    ended = status && !lists_session(*status, *impl.session_id);
  }
  if (ended) mark_session_ended(impl);
  return ended;
}

std::optional<std::int64_t> integer_of(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

Error deadline_error() { return Error{.code = "cast-deadline"}; }

asio::awaitable<Result<void>> write_pending(const std::shared_ptr<Impl>& impl) {
  if (impl->written >= impl->pending.size()) co_return Result<void>{};
  auto write = [&]() {
    return asio::async_write(impl->stream, asio::buffer(impl->pending.data() + impl->written, impl->pending.size() - impl->written),
                             asio::as_tuple(asio::use_awaitable));
  };
  auto [error, size, waited] = co_await bounded(impl, kCastStepLimit, write);
  impl->written += size;
  if (impl->written >= impl->pending.size()) {
    impl->pending.clear();
    impl->written = 0;
    co_return Result<void>{};
  }
  if (waited == Waited::deadline) co_return std::unexpected(deadline_error());
  if (waited == Waited::step_limit) co_return fail("cast-write-timeout");
  if (!error || error == asio::error::eof || error == ssl::error::stream_truncated) co_return fail("cast-connection-closed");
  co_return fail("cast-write", error.message());
}

// Reads until the deadline `until` (or the caller's, whichever is first) for a message that
// `decides` returns a value for. Absent when `until` passed first; the caller's deadline is an
// error.
template <class Decide>
asio::awaitable<Result<bool>> read_until(const std::shared_ptr<Impl>& impl, ChromecastConnection& connection,
                                         Clock::time_point until, Decide decides) {
  const auto outer = impl->deadline;
  impl->deadline = outer && *outer < until ? *outer : until;
  Result<bool> outcome = false;
  while (true) {
    auto message = co_await read_cast_frame(connection);
    if (!message) {
      if (message.error().code == "cast-deadline" && !(outer && Clock::now() >= *outer)) {
        outcome = false;
      } else {
        outcome = std::unexpected(message.error());
      }
      break;
    }
    if (decides(*message)) {
      outcome = true;
      break;
    }
  }
  impl->deadline = outer;
  co_return outcome;
}

json::object typed(std::string_view type) {
  json::object payload;
  payload["type"] = type;
  return payload;
}

// Payloads are built outside the coroutines: g++ 12 miscompiles brace lists of string literals
// inside a coroutine body.
json::object session_stop_payload(std::string_view session) {
  json::object payload;
  payload["sessionId"] = session;
  payload["type"] = "STOP";
  return payload;
}
json::object launch_payload() {
  json::object payload;
  payload["appId"] = kDefaultMediaReceiverApp;
  payload["type"] = "LAUNCH";
  return payload;
}
json::object media_stop_payload(std::int64_t media_session) {
  json::object payload;
  payload["mediaSessionId"] = media_session;
  payload["type"] = "STOP";
  return payload;
}
json::object load_payload(const CastLoadRequest& load) {
  json::object metadata;
  metadata["metadataType"] = 0;
  metadata["title"] = load.title;
  json::object media;
  media["contentId"] = load.content_id;
  media["contentType"] = load.content_type;
  media["metadata"] = std::move(metadata);
  media["streamType"] = "LIVE";
  json::object payload;
  payload["autoplay"] = true;
  payload["media"] = std::move(media);
  payload["type"] = "LOAD";
  return payload;
}

}  // namespace

asio::awaitable<Result<void>> send_cast_request(ChromecastConnection& connection, std::string_view destination,
                                                std::string_view namespace_, json::object payload) {
  const auto& impl = connection.impl;
  if (auto rest = co_await write_pending(impl); !rest) co_return rest;
  if (impl->requests == std::numeric_limits<std::uint32_t>::max()) co_return fail("cast-request-limit");
  ++impl->requests;
  if (namespace_ == kCastReceiverNamespace || namespace_ == kCastMediaNamespace) {
    payload["requestId"] = impl->requests;
  }
  auto frame = encode_cast_message(impl->source_id, destination, namespace_, json::value(std::move(payload)));
  if (!frame) co_return std::unexpected(frame.error());
  impl->pending = std::move(*frame);
  impl->written = 0;
  co_return co_await write_pending(impl);
}

asio::awaitable<Result<CastMessage>> read_cast_frame(ChromecastConnection& connection) {
  const auto& impl = connection.impl;
  std::array<std::uint8_t, kCastReadChunkBytes> chunk{};
  while (true) {
    if (auto taken = impl->reader.take()) {
      if (!*taken) co_return std::unexpected(taken->error());
      CastMessage message = std::move(**taken);
      if (message.destination_id != impl->source_id && message.destination_id != kCastBroadcast) continue;
      if (message.namespace_ == kCastHeartbeatNamespace && message_type(message) == "PING") {
        if (auto pong = co_await send_cast_request(connection, message.source_id, kCastHeartbeatNamespace, typed("PONG"));
            !pong) {
          co_return std::unexpected(pong.error());
        }
        continue;
      }
      co_return message;
    }
    auto read = [&]() { return impl->stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)); };
    auto [error, size, waited] = co_await bounded(impl, std::nullopt, read);
    if (waited == Waited::deadline) co_return std::unexpected(deadline_error());
    if (size == 0 && (!error || error == asio::error::eof || error == ssl::error::stream_truncated)) {
      co_return fail("cast-connection-closed");
    }
    if (error && size == 0) co_return fail("cast-read", error.message());
    if (auto appended = impl->reader.append(std::span(chunk.data(), size)); !appended) {
      co_return std::unexpected(appended.error());
    }
  }
}

asio::awaitable<Result<ChromecastConnection>> connect_chromecast(std::string source_id, asio::ip::address address,
                                                                 std::uint16_t port) {
  if (!is_private_lan_address(address)) co_return fail("cast-device-address-refused");
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code error;
  tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  error);
  if (!error && SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    error = asio::error::invalid_argument;
  }
  // The receiver's own certificate is taken as presented: receivers carry device certificates
  // no public authority signs. The handshake still proves the peer holds its key.
  if (!error) tls.set_verify_mode(ssl::verify_peer, error);
  if (!error) tls.set_verify_callback([](bool, ssl::verify_context&) { return true; }, error);
  if (error) co_return fail("cast-tls-config", error.message());

  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(std::move(tls), executor);
  impl->source_id = std::move(source_id);
  ChromecastConnection connection(impl);

  const tcp::endpoint endpoint(address, port);
  auto connect = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    auto [connect_error] = co_await impl->stream.lowest_layer().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{connect_error, std::size_t{0}};
  };
  const auto [connect_error, ignored_size, connect_waited] = co_await bounded(impl, kCastStepLimit, connect);
  if (connect_waited != Waited::done) co_return fail("cast-connect-timeout");
  if (connect_error) co_return fail("cast-connect", connect_error.message());

  const std::string server_name = address.to_string();
  if (SSL_ctrl(impl->stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               static_cast<void*>(const_cast<char*>(server_name.c_str()))) != 1) {
    co_return fail("cast-tls-config");
  }
  auto handshake = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    auto [handshake_error] = co_await impl->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{handshake_error, std::size_t{0}};
  };
  const auto [handshake_error, no_size, handshake_waited] = co_await bounded(impl, kCastStepLimit, handshake);
  if (handshake_waited != Waited::done) co_return fail("cast-tls-timeout");
  if (handshake_error) co_return fail("cast-tls", handshake_error.message());

  if (auto sent = co_await send_cast_request(connection, kCastPlatformReceiver, kCastConnectionNamespace, typed("CONNECT"));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return connection;
}

asio::awaitable<Result<json::object>> cast_receiver_status(ChromecastConnection& connection) {
  const auto& impl = connection.impl;
  if (auto sent = co_await send_cast_request(connection, kCastPlatformReceiver, kCastReceiverNamespace, typed("GET_STATUS"));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  const std::int64_t asked = impl->requests;
  while (true) {
    auto message = co_await read_cast_frame(connection);
    if (!message) co_return std::unexpected(message.error());
    detect_session_end(*impl, *message);
    if (message->source_id != kCastPlatformReceiver || !is_receiver_status(*message)) continue;
    const auto& payload = message->payload.as_object();
    const auto* request_id = payload.if_contains("requestId");
    if (!request_id || integer_of(*request_id) != asked) continue;
    if (const auto* status = status_object(message->payload)) co_return *status;
  }
}

asio::awaitable<Result<CastPlaybackState>> parse_media_status(ChromecastConnection& connection) {
  auto& impl = *connection.impl;
  while (true) {
    auto message = co_await read_cast_frame(connection);
    if (!message) co_return std::unexpected(message.error());
    if (detect_session_end(impl, *message)) co_return CastPlaybackState{Kind::ended, {}};
    if (message->namespace_ != kCastMediaNamespace || !impl.transport_id || message->source_id != *impl.transport_id) continue;
    const auto type = message_type(*message);
    if (type == "INVALID_REQUEST" || type == "LOAD_CANCELLED" || type == "LOAD_FAILED") co_return fail("cast-media-refused");
    const auto* payload = message->payload.if_object();
    const auto* status = payload ? payload->if_contains("status") : nullptr;
    if (!status || !status->is_array()) continue;
    const auto& entries = status->get_array();
    if (entries.empty()) {
      impl.other_media = false;
      co_return CastPlaybackState{Kind::ended, {}};
    }
    const json::object* ours = nullptr;
    for (const auto& entry : entries) {
      const auto* object = entry.if_object();
      const auto* id_value = object ? object->if_contains("mediaSessionId") : nullptr;
      const auto id = id_value ? integer_of(*id_value) : std::nullopt;
      if (!id) co_return fail("cast-media-session-missing");
      if (impl.media_session_id) {
        if (*id == *impl.media_session_id) ours = object;
      } else {
        const auto* media = object->if_contains("media");
        const auto content = media ? text_member(*media, "contentId") : std::nullopt;
        if ((content && impl.content_id && *content == *impl.content_id) || (!content && !impl.content_id)) {
          impl.media_session_id = *id;
          ours = object;
        }
      }
      if (ours) break;
    }
    if (!ours) {
      impl.other_media = true;
      co_return CastPlaybackState{Kind::ended, {}};
    }
    impl.other_media = false;
    const auto* time = ours->if_contains("currentTime");
    impl.current_time = time && time->is_number() ? std::optional<double>(time->to_number<double>()) : std::nullopt;
    const auto player_state = text_member(*ours, "playerState");
    if (player_state == "IDLE") {
      const auto reason = text_member(*ours, "idleReason");
      impl.idle_reason = reason ? std::optional<std::string>(*reason) : std::nullopt;
    }
    if (player_state == "PLAYING") co_return CastPlaybackState{Kind::playing, std::to_string(*impl.media_session_id)};
    if (player_state == "PAUSED") co_return CastPlaybackState{Kind::paused, {}};
    if (player_state == "BUFFERING") co_return CastPlaybackState{Kind::buffering, {}};
    if (player_state == "IDLE") co_return CastPlaybackState{Kind::ended, {}};
    co_return fail("cast-state-unknown");
  }
}

asio::awaitable<Result<void>> launch_chromecast_media(ChromecastConnection& connection, const CastLoadRequest& load) {
  const auto& impl = connection.impl;
  auto status = co_await cast_receiver_status(connection);
  if (!status) co_return std::unexpected(status.error());
  std::optional<std::string> running;
  if (const auto* apps = applications_of(*status)) {
    for (const auto& app : *apps) {
      if (text_member(app, "appId") != kDefaultMediaReceiverApp) continue;
      if (const auto session = text_member(app, "sessionId")) running = std::string(*session);
      break;
    }
  }
  if (running) {
    if (auto sent = co_await send_cast_request(connection, kCastPlatformReceiver, kCastReceiverNamespace,
                                               session_stop_payload(*running));
        !sent) {
      co_return std::unexpected(sent.error());
    }
    auto gone = [&](const CastMessage& message) {
      const auto* state = is_receiver_status(message) ? status_object(message.payload) : nullptr;
      return state && !lists_session(*state, *running);
    };
    // Neither a read failure nor the end of the 3 s stops the launch: LAUNCH replaces the app.
    if (auto waited = co_await read_until(impl, connection, Clock::now() + kCastStepLimit, gone);
        !waited && waited.error().code == "cast-deadline") {
      co_return std::unexpected(waited.error());
    }
  }
  if (auto sent = co_await send_cast_request(connection, kCastPlatformReceiver, kCastReceiverNamespace,
                                             launch_payload());
      !sent) {
    co_return std::unexpected(sent.error());
  }
  while (true) {
    auto message = co_await read_cast_frame(connection);
    if (!message) co_return std::unexpected(message.error());
    if (message->namespace_ != kCastReceiverNamespace) continue;
    if (message_type(*message) == "LAUNCH_ERROR") co_return fail("cast-receiver-launch-refused");
    const auto* state = status_object(message->payload);
    const auto* apps = state ? applications_of(*state) : nullptr;
    if (!apps) continue;
    const json::value* launched = nullptr;
    for (const auto& app : *apps) {
      if (text_member(app, "appId") == kDefaultMediaReceiverApp) {
        launched = &app;
        break;
      }
    }
    if (!launched) continue;
    const auto transport = text_member(*launched, "transportId");
    const auto session = text_member(*launched, "sessionId");
    impl->transport_id = transport ? std::optional<std::string>(*transport) : std::nullopt;
    impl->session_id = session ? std::optional<std::string>(*session) : std::nullopt;
    break;
  }
  if (!impl->transport_id) co_return fail("cast-transport-id-missing");
  impl->session_ended = false;
  if (auto sent = co_await send_cast_request(connection, *impl->transport_id, kCastConnectionNamespace, typed("CONNECT"));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  impl->content_id = load.content_id;
  if (auto sent = co_await send_cast_request(connection, *impl->transport_id, kCastMediaNamespace,
                                             load_payload(load));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  impl->idle_reason.reset();
  const auto outer = impl->deadline;
  auto period_end = Clock::now() + std::chrono::seconds(2);
  Result<void> outcome;
  while (true) {
    impl->deadline = outer && *outer < period_end ? *outer : period_end;
    auto state = co_await parse_media_status(connection);
    impl->deadline = outer;
    if (!state) {
      if (state.error().code != "cast-deadline" || (outer && Clock::now() >= *outer)) {
        outcome = std::unexpected(state.error());
        break;
      }
      // A quiet period: ask again, and wait another 2 s.
      if (auto asked = co_await send_cast_request(connection, *impl->transport_id, kCastMediaNamespace, typed("GET_STATUS"));
          !asked) {
        outcome = std::unexpected(asked.error());
        break;
      }
      period_end = Clock::now() + std::chrono::seconds(2);
      continue;
    }
    if (state->kind == Kind::playing) break;
    if (state->kind == Kind::ended && (impl->session_ended || impl->idle_reason)) {
      outcome = fail("cast-load-failed");
      break;
    }
  }
  co_return outcome;
}

asio::awaitable<Result<CastPlaybackState>> cast_media_status(ChromecastConnection& connection) {
  auto& impl = *connection.impl;
  if (impl.session_ended) co_return CastPlaybackState{Kind::ended, {}};
  auto status = co_await cast_receiver_status(connection);
  if (!status) co_return std::unexpected(status.error());
  if (impl.session_id && !lists_session(*status, *impl.session_id)) mark_session_ended(impl);
  if (impl.session_ended) co_return CastPlaybackState{Kind::ended, {}};
  const auto* standby = status->if_contains("isStandBy");
  const auto* active = status->if_contains("isActiveInput");
  if (standby && standby->is_bool() && standby->get_bool()) {
    impl.on_screen = OnScreen::no;
  } else if (active && active->is_bool()) {
    impl.on_screen = active->get_bool() ? OnScreen::yes : OnScreen::no;
  } else {
    impl.on_screen = OnScreen::unknown;
  }
  if (!impl.transport_id) co_return fail("cast-not-loaded");
  if (auto sent = co_await send_cast_request(connection, *impl.transport_id, kCastMediaNamespace, typed("GET_STATUS")); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto state = co_await parse_media_status(connection);
  if (!state) co_return state;
  if (state->kind != Kind::playing) {
    impl.stalls = 0;
    impl.previous_time.reset();
    co_return state;
  }
  if (impl.current_time && impl.previous_time) {
    if (*impl.current_time > *impl.previous_time) {
      impl.progress_seen = true;
      impl.stalls = 0;
    } else if (impl.progress_seen) {
      ++impl.stalls;
    }
  }
  impl.previous_time = impl.current_time;
  if (impl.stalls >= kCastStallEnded) co_return CastPlaybackState{Kind::ended, {}};
  if (impl.stalls >= kCastStallBuffering) co_return CastPlaybackState{Kind::buffering, {}};
  co_return state;
}

namespace {

// The media stage of a stop: true when the receiver confirmed that nothing of ours plays.
asio::awaitable<bool> stop_media(ChromecastConnection& connection) {
  auto& impl = *connection.impl;
  if (impl.session_ended) co_return true;
  if (!impl.media_session_id && !impl.content_id) co_return true;
  auto polled = co_await cast_media_status(connection);
  if (!polled) co_return false;
  if (polled->kind == Kind::ended) co_return true;
  if (!impl.transport_id || !impl.media_session_id) co_return false;
  if (auto sent = co_await send_cast_request(connection, *impl.transport_id, kCastMediaNamespace,
                                             media_stop_payload(*impl.media_session_id));
      !sent) {
    co_return false;
  }
  while (true) {
    auto state = co_await parse_media_status(connection);
    if (!state) co_return false;
    if (state->kind == Kind::ended) {
      impl.media_session_id.reset();
      impl.content_id.reset();
      co_return true;
    }
  }
}

}  // namespace

asio::awaitable<bool> stop_cast_playback(ChromecastConnection& connection) {
  const auto& impl = connection.impl;
  const auto outer = impl->deadline;
  const auto media_end = Clock::now() + kCastStepLimit;
  impl->deadline = outer && *outer < media_end ? *outer : media_end;
  const bool media_confirmed = co_await stop_media(connection);
  impl->deadline = outer;
  if (impl->other_media) co_return media_confirmed || impl->session_ended;
  const auto session = std::exchange(impl->session_id, std::nullopt);
  if (!session) co_return media_confirmed || impl->session_ended;
  if (auto sent = co_await send_cast_request(connection, kCastPlatformReceiver, kCastReceiverNamespace,
                                             session_stop_payload(*session));
      !sent) {
    co_return media_confirmed;
  }
  auto gone = [&](const CastMessage& message) {
    const auto* state = is_receiver_status(message) ? status_object(message.payload) : nullptr;
    return state && !lists_session(*state, *session);
  };
  auto waited = co_await read_until(impl, connection, Clock::now() + std::chrono::milliseconds(1500), gone);
  impl->session_ended = waited && *waited;
  co_return media_confirmed || impl->session_ended;
}

asio::awaitable<Result<void>> register_known_receiver(asio::ip::address address, std::uint16_t port) {
  auto source = random_lower_hex(16);
  if (!source) co_return fail("cast-id-entropy");
  auto connection = co_await connect_chromecast(std::move(*source), address, port);
  if (!connection) co_return std::unexpected(connection.error());
  // The caller bounds the check; this bound keeps a receiver that never answers from holding the
  // socket past the caller's 8 s even where the caller's cancellation cannot reach a TLS read.
  connection->set_deadline(Clock::now() + std::chrono::seconds(8));
  if (auto sent = co_await send_cast_request(*connection, kCastPlatformReceiver, kCastReceiverNamespace, typed("GET_STATUS"));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  const std::int64_t asked = connection->request_counter();
  for (int read = 0; read < 32; ++read) {
    auto message = co_await read_cast_frame(*connection);
    if (!message) co_return std::unexpected(message.error());
    if (message->source_id != kCastPlatformReceiver || !is_receiver_status(*message)) continue;
    const auto* request_id = message->payload.as_object().if_contains("requestId");
    if (request_id && integer_of(*request_id) == asked && status_object(message->payload)) co_return Result<void>{};
  }
  co_return fail("cast-known-receiver-status-unverified");
}

}  // namespace zorvex::sharing::casting
#pragma GCC diagnostic pop
