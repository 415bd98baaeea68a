#include "accounts/account_playback_proxy/proxy_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/poisonable.h"
#include "shell/runtime.h"
#include "shell/loopback_server.h"
#include "shell/task_end.h"

namespace zorvex::accounts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::chrono::seconds kRequestBudget{3};
constexpr std::chrono::seconds kTransferBudget{20};
constexpr std::chrono::seconds kContinuousRead{20};
constexpr std::chrono::seconds kProgressiveRead{5};
constexpr std::chrono::seconds kPieceBudget{5};
constexpr std::chrono::seconds kStallCheck{2};
constexpr std::chrono::seconds kFailureReplyBudget{1};

struct ProxySession {
  std::string session_token;
  std::string host;  // "127.0.0.1:PORT": what the Host header must say
  std::string primary_token;
  std::string primary_url;
  ProxyClock::time_point created_at;
  ProxyClock::time_point last_activity;
  std::optional<std::string> last_sniffed_type;  // what sniffing last found: a 206 continuation keeps it
};

// One mutex guards the session; held only for short synchronous steps, never across a wait.
using SharedSession = std::shared_ptr<Poisonable<ProxySession>>;

bool session_live(const ProxySession& session, ProxyClock::time_point now) {
  return now - session.last_activity < kProxyLease && now - session.created_at < kProxyLifeLimit;
}

// Before every upstream step and every written piece: the session must still be live, and the
// step counts as activity, so a session that streams stays alive between renewals.
Result<void> confirm_activity(Poisonable<ProxySession>& session) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  const auto now = ProxyClock::now();
  if (!session_live(**guard, now)) return fail("account-proxy-expired");
  (*guard)->last_activity = now;
  return {};
}

Result<void> check_live(Poisonable<ProxySession>& session) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  if (!session_live(**guard, ProxyClock::now())) return fail("account-proxy-expired");
  return {};
}

std::string write_error_code(const boost::system::error_code& error) {
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::broken_pipe) {
    return "account-proxy-consumer-closed";
  }
  return "account-proxy-write-failed";
}

bool progressive_media_type(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kTypes = {"pending", "video/mp4", "video/webm", "video/x-matroska",
                                                             "application/octet-stream"};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

// What a fired deadline cuts: the wait on the player's socket, or the upstream transfer.
enum class Cut { socket, upstream };

// One served connection. Everything here runs on the server's strand; `abort` is how the
// server's stop ends it, including an upstream read still running on the network pool.
struct Connection : std::enable_shared_from_this<Connection> {
  tcp::socket socket;
  asio::steady_timer timer;
  std::stop_source upstream_stop;
  std::uint64_t armed = 0;  // which arming the timer's handler belongs to
  bool fired = false;
  bool response_started = false;

  Connection(tcp::socket accepted, const Strand& strand) : socket(std::move(accepted)), timer(strand) {}

  void arm_until(ProxyClock::time_point until, Cut cut) {
    fired = false;
    const auto id = ++armed;
    timer.expires_at(until);
    timer.async_wait([self = shared_from_this(), id, cut](const boost::system::error_code& error) {
      if (error || self->armed != id) return;
      self->fired = true;
      if (cut == Cut::upstream) {
        self->upstream_stop.request_stop();
      } else {
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
      }
    });
  }
  // True when the deadline fired before it was disarmed.
  bool disarm() {
    ++armed;
    timer.cancel();
    return std::exchange(fired, false);
  }
  void abort() {
    boost::system::error_code ignored;
    socket.close(ignored);
    upstream_stop.request_stop();
    disarm();
  }
};

}  // namespace

struct AccountProxyHandle::Server : std::enable_shared_from_this<AccountProxyHandle::Server> {
  Strand strand;
  asio::any_io_executor network;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  SharedSession session;
  ProxyUpstreamOpen upstream;
  ProxyOriginCheck own_origin;
  // On the strand only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  shell::TaskEnd end;  // abnormal: the accept loop ended with an exception

  Server(Strand on, asio::any_io_executor fetches, tcp::acceptor bound, SharedSession shared,
         ProxyUpstreamOpen open, ProxyOriginCheck origins)
      : strand(std::move(on)),
        network(std::move(fetches)),
        acceptor(std::move(bound)),
        tick(strand),
        session(std::move(shared)),
        upstream(std::move(open)),
        own_origin(std::move(origins)) {}

  // Closing the acceptor ends the accept loop, which then ends the connections.
  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tick.cancel();
  }

  // Only this machine's own player: the IPv4 loopback peer, four connections at a time.
  bool admit(const tcp::socket& socket) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error || stopping || connections.size() >= kProxyConnectionLimit) return false;
    if (!peer.address().is_v4() || peer.address().to_v4() != asio::ip::address_v4::loopback()) return false;
    return live();
  }

  bool live() {
    auto guard = session->lock();
    return guard && session_live(**guard, ProxyClock::now());
  }

  asio::awaitable<void> expiry_ticks() {
    auto self = shared_from_this();
    auto still_live = [this] { return live(); };
    co_await shell::tick_while_live(tick, kProxyTick, stopping, still_live);
    stop();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    auto admitted = [this](const tcp::socket& socket) { return admit(socket); };
    auto serve_one = [this](tcp::socket socket) {
      auto connection = std::make_shared<Connection>(std::move(socket), strand);
      connections.insert(connection);
      asio::co_spawn(strand, run_connection(connection), asio::detached);
    };
    co_await shell::accept_until_closed(acceptor, admitted, serve_one);
    stop();
    // A connection leaves the set when its task ends; upstream reads stop at their token promptly.
    co_await shell::abort_and_drain(connections, strand);
    end.finish();
  }

  // Runs blocking upstream work on the network pool and resumes on the strand. Work is taken by
  // reference and copied here: g++ 12 may destroy a temporary twice in a co_await expression.
  template <class Work>
  asio::awaitable<std::invoke_result_t<const Work&>> on_network(const Work& work) {
    using Value = std::invoke_result_t<const Work&>;
    auto job = [work]() -> asio::awaitable<Value> { co_return work(); };
    co_return co_await asio::co_spawn(network, job, asio::use_awaitable);
  }

  asio::awaitable<Result<std::string>> read_head(Connection& connection) {
    std::string buffer;
    std::array<char, kProxyReadPiece> piece{};
    connection.arm_until(ProxyClock::now() + kRequestBudget, Cut::socket);
    while (true) {
      auto [error, size] =
          co_await connection.socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      if (connection.fired || error || size == 0 || buffer.size() + size > kProxyHeadLimit) {
        connection.disarm();
        co_return fail("account-proxy-request-refused");
      }
      buffer.append(piece.data(), size);
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      connection.disarm();
      // One request per connection: no body, nothing pipelined behind it.
      if (head_end + 4 != buffer.size()) co_return fail("account-proxy-request-refused");
      co_return buffer;
    }
  }

  asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view bytes) {
    auto [error, written] =
        co_await asio::async_write(connection.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (error || written != bytes.size()) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  // A chunk of a body that is not progressive media: written within 5 s.
  asio::awaitable<Result<void>> write_timed(Connection& connection, std::string_view chunk) {
    connection.arm_until(ProxyClock::now() + kPieceBudget, Cut::socket);
    auto [error, written] =
        co_await asio::async_write(connection.socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (connection.disarm()) co_return fail("account-proxy-write-timeout");
    if (error) co_return fail(write_error_code(error));
    if (written != chunk.size()) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  // The progressive writer: a player that stops reading (its buffer is full, it is paused) is
  // waited for as long as the session lives, looked at every 2 s.
  asio::awaitable<Result<void>> write_progressive(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
      if (auto live = check_live(*session); !live) co_return live;
      connection.arm_until(ProxyClock::now() + kStallCheck, Cut::socket);
      auto [error] = co_await connection.socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      const bool stalled = connection.disarm();
      if (auto active = confirm_activity(*session); !active) co_return active;
      if (stalled) continue;
      if (error) co_return fail(write_error_code(error));
      boost::system::error_code write_error;
      const auto written = connection.socket.write_some(asio::buffer(bytes), write_error);
      if (write_error == asio::error::would_block || write_error == asio::error::try_again) continue;
      if (write_error) co_return fail(write_error_code(write_error));
      if (written == 0) co_return fail("account-proxy-write-failed");
      bytes.remove_prefix(written);
    }
    co_return Result<void>{};
  }

  // A body in chunks of at most 64 KiB, each after an activity step.
  asio::awaitable<Result<void>> write_chunks(Connection& connection, std::string_view bytes, bool progressive) {
    while (!bytes.empty()) {
      if (auto active = confirm_activity(*session); !active) co_return active;
      const std::string chunk = proxy_chunk(bytes.substr(0, kProxyPieceLimit));
      bytes.remove_prefix(std::min(bytes.size(), kProxyPieceLimit));
      auto written = progressive ? co_await write_progressive(connection, chunk) : co_await write_timed(connection, chunk);
      if (!written) co_return written;
    }
    co_return Result<void>{};
  }

  // One upstream step under a deadline: a fired deadline stops the transfer and reads as a
  // time-out whatever the transfer itself answered.
  template <class Work>
  asio::awaitable<std::invoke_result_t<const Work&>> upstream_step(Connection& connection,
                                                                    ProxyClock::time_point until, const Work& work) {
    if (ProxyClock::now() >= until) co_return fail("account-proxy-timeout");
    connection.arm_until(until, Cut::upstream);
    auto outcome = co_await on_network(work);
    if (connection.disarm()) co_return fail("account-proxy-timeout");
    co_return outcome;
  }

  asio::awaitable<Result<std::optional<std::string>>> read_upstream(Connection& connection,
                                                                    const ProxyUpstreamResponse& response,
                                                                    ProxyClock::time_point until) {
    const auto read = [next = response.next_chunk] { return next(); };
    co_return co_await upstream_step(connection, until, read);
  }

  asio::awaitable<Result<void>> serve_request(Connection& connection) {
    auto head = co_await read_head(connection);
    if (!head) co_return std::unexpected(head.error());
    std::string url;
    Result<ProxyRequest> request = fail("account-proxy-state");
    {
      auto guard = session->lock();
      if (!guard) co_return std::unexpected(guard.error());
      request = parse_proxy_request(*head, (*guard)->session_token, (*guard)->host, own_origin);
      if (!request) co_return std::unexpected(request.error());
      if (request->media_token != (*guard)->primary_token) co_return fail("account-proxy-resource-refused");
      url = (*guard)->primary_url;
    }
    if (auto active = confirm_activity(*session); !active) co_return active;
    if (request->is_options) {
      connection.response_started = true;
      const std::string preflight = proxy_response_head(204, "text/plain", 0, std::nullopt, request->origin);
      co_return co_await write_all(connection, preflight);
    }

    const auto deadline = ProxyClock::now() + kTransferBudget;
    const auto fetch = [open = upstream, url, range = request->range, stop = connection.upstream_stop.get_token()] {
      return open(url, range, stop);
    };
    auto opened = co_await upstream_step(connection, deadline, fetch);
    if (!opened) co_return std::unexpected(opened.error());
    const ProxyUpstreamResponse& response = *opened;
    if (response.status != 200 && response.status != 206) co_return fail(upstream_status_code(response.status));
    const auto content_range = upstream_content_range(response.content_range);
    if (!content_range) co_return std::unexpected(content_range.error());
    if (auto active = confirm_activity(*session); !active) co_return active;
    std::string media_type = upstream_media_type(response.content_type);
    // A progressive stream's type is decided by its bytes when the upstream's is useless.
    if (media_type == "refused") media_type = "pending";
    const bool progressive_media = progressive_media_type(media_type);

    std::string prefix;
    bool body_ended = false;
    while (prefix.size() < kProxyPrefixTarget) {
      auto piece = co_await read_upstream(connection, response, deadline);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) {
        body_ended = true;
        break;
      }
      if ((*piece)->size() > kProxyBodyLimit - prefix.size()) co_return fail("account-proxy-body-limit");
      prefix += **piece;
    }
    if (prefix.empty()) co_return fail("account-proxy-content-empty");
    if (starts_like_page(prefix)) co_return fail("account-proxy-content-page");
    if (media_type == "pending") {
      auto guard = session->lock();
      if (!guard) co_return std::unexpected(guard.error());
      if (auto sniffed = sniff_media_type(prefix)) {
        media_type = *sniffed;
        (*guard)->last_sniffed_type = std::move(sniffed);
      } else if (response.status == 206 && (*guard)->last_sniffed_type) {
        media_type = *(*guard)->last_sniffed_type;
      } else {
        co_return fail("account-proxy-content-not-video");
      }
    }
    // Playlists need the rewriting of account playback, which this proxy does not have.
    if (is_playlist_response(media_type, prefix)) co_return fail("account-proxy-content-refused");

    const bool continuous = is_continuous_media(media_type, prefix);
    if (!continuous && !progressive_media && response.content_length && *response.content_length > kProxyBodyLimit) {
      co_return fail("account-proxy-body-limit");
    }
    if (auto active = confirm_activity(*session); !active) co_return active;
    connection.response_started = true;
    const auto declared = request->is_head ? response.content_length : std::nullopt;
    const std::string response_head =
        proxy_response_head(response.status, media_type, declared, *content_range, request->origin);
    if (auto written = co_await write_all(connection, response_head); !written) co_return written;
    if (request->is_head) co_return Result<void>{};

    std::uint64_t sent = prefix.size();
    const auto stream_started = ProxyClock::now();
    if (auto written = co_await write_chunks(connection, prefix, progressive_media); !written) co_return written;
    while (!body_ended) {
      if (auto active = confirm_activity(*session); !active) co_return active;
      const auto now = ProxyClock::now();
      const auto until = continuous ? now + kContinuousRead : progressive_media ? now + kProgressiveRead : deadline;
      auto piece = co_await read_upstream(connection, response, until);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      if (!continuous && !progressive_media && (*piece)->size() > kProxyBodyLimit - std::min(sent, kProxyBodyLimit)) {
        co_return fail("account-proxy-body-limit");
      }
      sent = (*piece)->size() > std::numeric_limits<std::uint64_t>::max() - sent ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : sent + (*piece)->size();
      if (auto written = co_await write_chunks(connection, **piece, progressive_media); !written) co_return written;
    }
    if (continuous) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(ProxyClock::now() - stream_started).count();
      std::fprintf(stderr, "[Zorv relay] upstream_eof continuous=true bytes=%llu elapsed_ms=%lld\n",
                   static_cast<unsigned long long>(sent), static_cast<long long>(elapsed));
    }
    if (auto active = confirm_activity(*session); !active) co_return active;
    auto closed = progressive_media ? co_await write_progressive(connection, kProxyLastChunk)
                                    : co_await write_all(connection, kProxyLastChunk);
    if (!closed) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    connection->socket.non_blocking(true, ignored);
    Result<void> served;
    try {
      served = co_await serve_request(*connection);
    } catch (...) {
      // A failure inside one connection never reaches the server or its other connections.
      served = fail("account-proxy-state");
    }
    // A stop ends the connection without a word.
    if (!served && !stopping) {
      std::fprintf(stderr, "[Zorv relay] code=%s response_started=%s\n", served.error().code.c_str(),
                   connection->response_started ? "true" : "false");
      if (!connection->response_started) {
        const std::string reply = proxy_failure_reply(served.error().code);
        connection->arm_until(ProxyClock::now() + kFailureReplyBudget, Cut::socket);
        co_await asio::async_write(connection->socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        connection->disarm();
      }
    }
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->abort();
    connections.erase(connection);
  }
};

AccountProxyHandle::AccountProxyHandle(std::shared_ptr<Server> server, std::string media_address)
    : server_(std::move(server)), media_address_(std::move(media_address)) {}
AccountProxyHandle::AccountProxyHandle(AccountProxyHandle&&) noexcept = default;
AccountProxyHandle& AccountProxyHandle::operator=(AccountProxyHandle&&) noexcept = default;

AccountProxyHandle::~AccountProxyHandle() {
  if (server_) asio::post(server_->strand, [server = server_] { server->stop(); });
}

Result<AccountProxyHandle> account_playback_proxy_listen(shell::Runtime& runtime, AccountProxyConfig config) {
  auto strand = asio::make_strand(runtime.io_executor());
  tcp::acceptor acceptor(strand);
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  const auto local = error ? tcp::endpoint() : acceptor.local_endpoint(error);
  if (error) return fail("account-proxy-listen", error.message());
  const std::string host = "127.0.0.1:" + std::to_string(local.port());
  auto session_token = random_lower_hex(kProxyTokenBytes);
  auto primary_token = random_lower_hex(kProxyTokenBytes);
  if (!session_token || !primary_token) return fail("account-proxy-entropy");
  const auto now = ProxyClock::now();
  const std::string media_address = "http://" + host + "/account/" + *session_token + "/media/" + *primary_token;
  auto session = std::make_shared<Poisonable<ProxySession>>(
      "account-proxy-state", ProxySession{.session_token = std::move(*session_token),
                                          .host = host,
                                          .primary_token = std::move(*primary_token),
                                          .primary_url = std::move(config.primary_url),
                                          .created_at = now,
                                          .last_activity = now});
  auto server = std::make_shared<AccountProxyHandle::Server>(strand, runtime.network_executor(), std::move(acceptor),
                                                             std::move(session), std::move(config.upstream),
                                                             std::move(config.own_origin));
  asio::co_spawn(server->strand, server->accept_loop(), [server](std::exception_ptr failure) {
    if (failure) server->end.finish(true);
  });
  asio::co_spawn(server->strand, server->expiry_ticks(), asio::detached);
  return AccountProxyHandle(std::move(server), media_address);
}

Result<void> renew_account_proxy(AccountProxyHandle& handle) {
  if (!handle.server_) return fail("account-proxy-expired");
  auto guard = handle.server_->session->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto now = ProxyClock::now();
  if (!session_live(**guard, now) || handle.server_->end.ended()) return fail("account-proxy-expired");
  (*guard)->last_activity = now;
  return {};
}

std::optional<std::string> account_proxy_media_address(AccountProxyHandle& handle) {
  if (!handle.server_ || handle.server_->end.ended()) return std::nullopt;
  auto guard = handle.server_->session->lock();
  if (!guard || !session_live(**guard, ProxyClock::now())) return std::nullopt;
  return handle.media_address_;
}

asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle) {
  if (!handle.server_) co_return Result<void>{};
  auto server = handle.server_;
  asio::post(server->strand, [server] { server->stop(); });
  if (handle.failed_) co_return fail("account-proxy-shutdown");
  co_await server->end.wait();
  if (server->end.abnormal()) handle.failed_ = true;
  if (handle.failed_) co_return fail("account-proxy-shutdown");
  auto guard = server->session->lock();
  if (!guard) co_return std::unexpected(guard.error());
  co_return Result<void>{};
}

}  // namespace zorvex::accounts
