/*
 * Serves upstream media over HTTP to a single peer address, each resource reachable under a random
 * token. A bound listener is moved into a server object whose accept loop starts one coroutine per
 * admitted connection; that coroutine reads a request head, looks the token up, runs the fetch on
 * the network executor and writes one reply. Once serving, the sockets, timers and connection set
 * belong to one strand, while the relay state is shared with the owner through its lock. Lease
 * expiry, dropping the handle and shutdown all lead to the same stop, which closes the acceptor
 * and leaves the accept loop to drain the connections.
 */
#include "sharing/casting/cast_receiver_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "common/hex.h"
#include "sharing/casting/cast_relay_requests.h"
#include "sharing/casting/mdns_records.h"
#include "sharing/lan/relay_checks.h"
#include "shell/runtime.h"
#include "shell/loopback_server.h"
#include "shell/task_end.h"

namespace zorvex::sharing::casting {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// The strand travels with the acceptor because the server that takes over the acceptor has to run
// its coroutines on that same strand.
struct CastRelayListener::Impl {
  Strand strand;
  asio::any_io_executor network;
  tcp::acceptor acceptor;
  Impl(Strand on, asio::any_io_executor fetches) : strand(on), network(std::move(fetches)), acceptor(on) {}
};

namespace {

// Seven characters, so a full path is 7 + 64 hex digits = 71 characters.
constexpr std::string_view kMediaPrefix = "/media/";

// Brings a peer address into the form that `receiver_ip` has, so `admit` can compare the two. An
// IPv4-mapped IPv6 address is kept as v6 here, not folded into v4.
discovery::IpAddress ip_of(const asio::ip::address& address) {
  discovery::IpAddress ip;
  if (address.is_v4()) {
    ip = discovery::IpAddress::v4(address.to_v4().to_uint());
  } else {
    ip.family = discovery::IpAddress::Family::v6;
    const auto bytes = address.to_v6().to_bytes();
    std::ranges::copy(bytes, ip.bytes.begin());
  }
  return ip;
}

// One served connection. Everything here runs on the relay's strand; `abort` is how the
// connection deadline and the relay's stop end it, including a fetch still running on the
// network pool (its stop token ends the transfer).
struct Connection {
  tcp::socket socket;
  // Covers the whole connection: head, fetch and write. When it fires, the socket is closed and no
  // answer follows, unlike `head_deadline`, which leaves the socket open for a 400.
  asio::steady_timer deadline;
  asio::steady_timer head_deadline;
  std::stop_source fetch_stop;
  // Lets `read_head` tell a read cancelled by the head timer from one that failed for another
  // reason.
  bool head_timed_out = false;

  Connection(tcp::socket accepted, const Strand& strand)
      : socket(std::move(accepted)), deadline(strand), head_deadline(strand) {}
  // May run more than once for a connection, for example from the deadline and again at the end of
  // `serve`, so the close takes an error code instead of throwing. Cancelling `deadline` also
  // completes its wait, which releases the shared pointer its handler holds.
  void abort() {
    boost::system::error_code ignored;
    socket.close(ignored);
    fetch_stop.request_stop();
    deadline.cancel();
    head_deadline.cancel();
  }
};

}  // namespace

// Held by shared pointer because its coroutines and the posted stop calls can outlive the handle
// that started them.
struct CastRelayHandle::Server : std::enable_shared_from_this<CastRelayHandle::Server> {
  Strand strand;
  asio::any_io_executor network;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  SharedCastRelayState state;
  // On the strand only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  shell::TaskEnd end;  // abnormal: the server task ended with an exception

  // Moves the acceptor out of the listener, which cannot accept or report its address afterwards.
  Server(CastRelayListener::Impl& listener, SharedCastRelayState shared)
      : strand(listener.strand),
        network(listener.network),
        acceptor(std::move(listener.acceptor)),
        tick(listener.strand),
        state(std::move(shared)) {}

  // Closing the acceptor ends the accept loop, which then ends the connections.
  void stop() {
    // Must run on the strand. Repeated calls are expected: the expiry ticks, the accept loop, the
    // handle's destructor and the shutdown each make one. The flag makes `admit` refuse a socket
    // that was accepted just before the close.
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tick.cancel();
  }

  // Decides before a `Connection` exists, so a refused socket takes no slot and gets no HTTP
  // answer.
  bool admit(const tcp::socket& socket) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    // The peer address can be unreadable when the peer has already gone. With four connections in
    // the set, 4 >= 4 refuses the fifth.
    if (error || stopping || connections.size() >= kRelayConnectionLimit) return false;
    auto guard = state->lock();
    // The lease is checked here as well as by the ticks, so an expired relay takes no new
    // connection while it waits for the next tick.
    if (!guard || !cast_relay_live(**guard, RelayClock::now())) return false;
    return ip_of(peer.address()) == (*guard)->receiver_ip;
  }

  // A poisoned lock counts as not live, so the ticks then stop the server.
  bool live() {
    auto guard = state->lock();
    return guard && cast_relay_live(**guard, RelayClock::now());
  }

  asio::awaitable<void> expiry_ticks() {
    auto self = shared_from_this();
    // The lambda holds a bare `this`; `self` in the coroutine frame is what keeps the server alive
    // across the waits.
    auto still_live = [this] { return live(); };
    co_await shell::tick_while_live(tick, kRelayTick, stopping, still_live);
    stop();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // Both lambdas rely on `self` above, as they outlast the call that created them.
    auto admitted = [this](const tcp::socket& socket) { return admit(socket); };
    auto serve_one = [this](tcp::socket socket) {
      auto connection = std::make_shared<Connection>(std::move(socket), strand);
      // Inserted before the coroutine starts, so the connection counts against the limit at once.
      connections.insert(connection);
      asio::co_spawn(strand, serve(connection), asio::detached);
    };
    co_await shell::accept_until_closed(acceptor, admitted, serve_one);
    // Needed when the loop ends for a reason other than `stop`: it sets the flag and cancels the
    // tick timer, so `expiry_ticks` ends too.
    stop();
    // A connection leaves the set when its task ends; fetches stop at their token promptly.
    co_await shell::abort_and_drain(connections, strand);
    // The order matters: connections are drained first, then the tokens go, and `end.finish()`
    // comes last because a waiting shutdown goes on from there.
    if (auto guard = state->lock()) (*guard)->resources.clear();
    end.finish();
  }

  // Collects pieces until `complete_relay_head` accepts the text. The result is a view, so the
  // text is kept in the caller's buffer, which has to outlive it.
  asio::awaitable<Result<std::string_view>> read_head(Connection& connection, std::string& buffer) {
    std::array<char, kRelayReadPiece> piece{};
    while (true) {
      auto [error, size] =
          co_await connection.socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      // Tested before `error`, because the timer's cancel also shows up as a read error. `respond`
      // turns each of these codes into the same 400.
      if (connection.head_timed_out) co_return fail("request-timeout");
      if (error == asio::error::eof) co_return fail("request-limit");
      if (error) co_return fail("request-read");
      buffer.append(piece.data(), size);
      if (auto complete = complete_relay_head(buffer)) co_return *complete;
    }
  }

  // Picks the answer in stages: 400 for a head that is late, cut off or malformed, 404 for a token
  // that is not admitted, 204 for OPTIONS, and otherwise whatever the fetch yields.
  asio::awaitable<CastRelayResponse> respond(Connection& connection) {
    std::string buffer;
    connection.head_deadline.expires_after(kRelayHeadBudget);
    connection.head_deadline.async_wait([&connection](const boost::system::error_code& error) {
      if (error) return;
      connection.head_timed_out = true;
      boost::system::error_code ignored;
      // Cancels the pending read but keeps the socket open, so the 400 can still be written.
      connection.socket.cancel(ignored);
    });
    const auto head = co_await read_head(connection, buffer);
    connection.head_deadline.cancel();
    if (!head) co_return relay_error_response(400, "request-refused");
    const auto request = parse_cast_relay_request(*head);
    if (!request) co_return relay_error_response(400, "request-refused");
    // Comes before the OPTIONS branch, so a preflight for an unknown token gets 404, not 204.
    auto admitted = look_up_relay_request(*state, *request, RelayClock::now());
    CastRelayResponse response;
    if (!admitted) {
      response = relay_error_response(404, "resource-not-admitted");
    } else if (request->is_options) {
      response = CastRelayResponse{.status = 204};
    } else {
      // The fetch is a synchronous call, so it runs on the network executor and leaves the strand
      // free for timers and other connections. The job owns its inputs, including the stop token,
      // and touches nothing that belongs to the strand.
      auto job = [admitted = std::move(*admitted), range = request->range,
                  stop = connection.fetch_stop.get_token()]() -> asio::awaitable<Result<lan::RelayResource>> {
        co_return admitted.fetch(admitted.source, range, admitted.allow_http, stop);
      };
      // Awaiting with `use_awaitable` resumes this coroutine on the strand, so the code below may
      // use the connection again.
      auto fetched = co_await asio::co_spawn(network, job, asio::use_awaitable);
      response = answer_relay_fetch(*state, *request, std::move(fetched));
    }
    // Also applies to error answers: HEAD on an unknown token gets the 404 head without its body.
    // The 400 exits above skip this and send their text.
    response.head_only = request->is_head || request->is_options;
    co_return response;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    connection->deadline.expires_after(kRelayConnectionBudget);
    // The handler shares ownership of the connection, so it stays valid if the timer fires late;
    // the `abort` at the end of `serve` cancels the wait and drops that reference.
    connection->deadline.async_wait([connection](const boost::system::error_code& error) {
      if (!error) connection->abort();
    });
    try {
      const CastRelayResponse response = co_await respond(*connection);
      const std::string head = relay_response_head(response);
      // These buffers only point at `head` and `response.body`, which therefore live in this frame
      // until the write completes.
      std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body)};
      // Drops the body after the head has been built, so for HEAD the declared length remains that
      // of the withheld body.
      if (response.head_only) buffers[1] = asio::const_buffer();
      auto [error, written] = co_await asio::async_write(connection->socket, buffers, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      if (!error) connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    } catch (...) {
      // A failure inside one connection never reaches the relay or its other connections.
    }
    // Placed after the try block so that success and failure both pass through it. The erase that
    // follows frees the slot and lets the drain in `accept_loop` finish.
    connection->abort();
    connections.erase(connection);
  }
};

// Both comparisons are strict: at 59 s without a keep-alive the relay is live, at exactly 60 s it
// is not. Keep-alives do not move `started_at`, so the life limit holds however often the owner
// renews.
bool cast_relay_live(const CastRelayState& state, RelayClock::time_point now) {
  return now - state.kept_alive_at < kRelayKeepAlive && now - state.started_at < kRelayLifeLimit;
}

Result<void> check_cast_relay_source(const discovery::Url& source, bool allow_http) {
  // Has to come first: it refuses URLs that have no usable host, and `*source.host` below depends
  // on that.
  if (auto checked = lan::check_relay_upstream_url(source); !checked) return checked;
  // Measures the serialised URL, not the text the caller typed; exactly 8,192 bytes pass.
  if (source.href().size() > kRelaySourceLimit) return fail("cast-relay-source-policy");
  if (source.scheme == "http" && !allow_http) return fail("cast-relay-source-policy");
  const auto& host = *source.host;
  if (host.kind == discovery::HostKind::ipv4 || host.kind == discovery::HostKind::ipv6) {
    std::string_view text = host.text;
    // Strips the brackets: "[::1]" has 5 characters, so `substr(1, 3)` gives "::1".
    if (host.kind == discovery::HostKind::ipv6) text = text.substr(1, text.size() - 2);
    const auto address = discovery::parse_ip_literal(text);
    if (!address || !discovery::is_public_address(*address)) return fail("cast-relay-source-policy");
  }
  return {};
}

Result<std::string> admit_cast_relay_resource(CastRelayState& state, const discovery::Url& source) {
  if (auto checked = check_cast_relay_source(source, state.allow_http); !checked) {
    return std::unexpected(checked.error());
  }
  const auto now = RelayClock::now();
  // Runs before the search below, so an ordinary source idle for 180 s gets a new token even if it
  // is the one being asked for now. The primary and manifest entries are exempt.
  std::erase_if(state.resources, [&](const auto& item) {
    return item.first != state.primary_token && !item.second.manifest && now - item.second.last_used_at >= kRelayEntryIdle;
  });
  const std::string text = source.href();
  // Scans by serialised URL, since the map is keyed by token. A hit renews the entry, which keeps
  // a source in use from being pruned.
  for (auto& [token, entry] : state.resources) {
    if (entry.source.href() != text) continue;
    entry.last_used_at = now;
    return std::string(kMediaPrefix) + token;
  }
  // Checked after pruning and reuse, so a full table still answers for sources it already holds.
  if (state.resources.size() >= kRelayEntryLimit) return fail("cast-relay-resource-limit");
  // 32 random bytes give 64 hex digits. If this fails, nothing has been added.
  auto token = random_lower_hex(32);
  if (!token) return fail("cast-relay-entropy");
  state.resources.emplace(*token, CastRelayEntry{source, now, false});
  return std::string(kMediaPrefix) + *token;
}

CastRelayListener::CastRelayListener(std::unique_ptr<Impl> listener) : impl(std::move(listener)) {}
// Defaulted in this file because `Impl` is complete here, which its `unique_ptr` needs in order to
// destroy it.
CastRelayListener::CastRelayListener(CastRelayListener&&) noexcept = default;
CastRelayListener& CastRelayListener::operator=(CastRelayListener&&) noexcept = default;
CastRelayListener::~CastRelayListener() = default;

// Brackets keep an IPv6 address apart from the port, as in "[fd00::1]:8080". The text is empty
// when the endpoint cannot be read.
std::string CastRelayListener::local_address() const {
  boost::system::error_code error;
  const auto local = impl->acceptor.local_endpoint(error);
  if (error) return {};
  const auto host = local.address().to_string();
  return (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
}

namespace {

// The reverse of `ip_of`. For v4 just the first four bytes of the array count.
asio::ip::address asio_address(const discovery::IpAddress& ip) {
  if (ip.family == discovery::IpAddress::Family::v4) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::ranges::copy(ip.bytes, bytes.begin());
  return asio::ip::address_v6(bytes);
}

// A listener on `endpoint` (port 0: the system chooses), served on a strand of the io threads.
Result<CastRelayListener> listen_on(shell::Runtime& runtime, const tcp::endpoint& endpoint) {
  auto listener = std::make_unique<CastRelayListener::Impl>(asio::make_strand(runtime.io_executor()),
                                                            runtime.network_executor());
  boost::system::error_code error;
  // Each step runs only if the one before succeeded, so `error` keeps the first failure. The last
  // call discards its result: it proves that the address can be read before the listener is handed
  // out.
  listener->acceptor.open(endpoint.protocol(), error);
  if (!error) listener->acceptor.bind(endpoint, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) listener->acceptor.local_endpoint(error);
  if (error) return fail("cast-relay-listen", error.message());
  return CastRelayListener(std::move(listener));
}

}  // namespace

Result<CastRelayListener> bind_loopback_cast_relay_listener(shell::Runtime& runtime) {
  return listen_on(runtime, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

Result<CastRelayListener> bind_receiver_cast_relay_listener(shell::Runtime& runtime, const discovery::IpAddress& receiver) {
  // Never run: the calls on `route` are synchronous and need the context just to construct the
  // socket.
  asio::io_context lookup;
  asio::ip::udp::socket route(lookup);
  boost::system::error_code error;
  const auto receiver_address = asio_address(receiver);
  route.open(receiver_address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
  if (!error) {
    route.bind(asio::ip::udp::endpoint(receiver_address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                : asio::ip::address(asio::ip::address_v6::any()),
                                       0),
               error);
  }
  if (error) return fail("cast-relay-route-bind", error.message());
  route.connect(asio::ip::udp::endpoint(receiver_address, 9), error);
  // After a failed connect the endpoint stays empty and `error` keeps the connect failure for the
  // check below.
  const auto local = error ? asio::ip::udp::endpoint() : route.local_endpoint(error);
  if (error) return fail("cast-relay-route", error.message());
  if (!is_private_lan_address(local.address())) return fail("cast-relay-route-refused");
  return listen_on(runtime, tcp::endpoint(local.address(), 0));
}

Result<CastRelayHandle> bind_cast_relay(shell::Runtime& runtime, const discovery::IpAddress& receiver,
                                        std::string_view source_text, bool allow_http, bool allow_http_receiver,
                                        lan::RelayFetch fetch) {
  // The checks that need no socket come first, so a refused request leaves nothing bound.
  if (!allow_http_receiver) return fail("cast-relay-http-consent-required");
  if (!is_private_lan_address(asio_address(receiver))) return fail("cast-relay-receiver-refused");
  auto source = discovery::parse_url(source_text);
  if (!source) return fail("cast-relay-source-invalid");
  // Registration repeats this check through `admit_cast_relay_resource`; doing it here refuses the
  // source before a port is opened.
  if (auto checked = check_cast_relay_source(*source, allow_http); !checked) return std::unexpected(checked.error());
  auto listener = bind_receiver_cast_relay_listener(runtime, receiver);
  if (!listener) return std::unexpected(listener.error());
  // Built after the bind, when the port is known, and before the listener is moved away.
  const std::string base_url = "http://" + listener->local_address();
  return register_cast_relay_source(runtime, std::move(*listener), base_url, receiver, *source, allow_http,
                                    std::move(fetch));
}

CastRelayHandle::CastRelayHandle(std::string path, SharedCastRelayState state, std::shared_ptr<Server> server)
    : path_(std::move(path)), state_(std::move(state)), server_(std::move(server)) {}
CastRelayHandle::CastRelayHandle(CastRelayHandle&&) noexcept = default;
CastRelayHandle& CastRelayHandle::operator=(CastRelayHandle&&) noexcept = default;

CastRelayHandle::~CastRelayHandle() {
  // Dropping the handle stops the relay the way the stop signal does.
  if (server_) asio::post(server_->strand, [server = server_] { server->stop(); });
}

std::string CastRelayHandle::media_address() const {
  auto guard = state_->lock();
  return guard ? (*guard)->base_url + path_ : std::string();
}

// Turns false once the server task has finished, whether normally or with an exception, and is
// false for a moved-from handle.
bool CastRelayHandle::serving() const { return server_ && !server_->end.ended(); }

Result<CastRelayHandle> register_cast_relay_source(shell::Runtime&, CastRelayListener listener, std::string base_url,
                                                   const discovery::IpAddress& receiver_ip,
                                                   const discovery::Url& source, bool allow_http,
                                                   lan::RelayFetch fetch) {
  const auto now = RelayClock::now();
  CastRelayState relay{.base_url = std::move(base_url),
                       .kept_alive_at = now,
                       .started_at = now,
                       .fetch = std::move(fetch),
                       .receiver_ip = receiver_ip,
                       .allow_http = allow_http};
  // The state is still a local here, so no lock is needed. `primary_token` is set only afterwards,
  // because the token is created by this call.
  auto path = admit_cast_relay_resource(relay, source);
  if (!path) return std::unexpected(path.error());
  // Takes the token back out of the path: in "/media/<token>" the last slash is at index 6, so the
  // token starts at 7.
  const auto slash = path->rfind('/');
  if (slash == std::string::npos || slash + 1 == path->size()) return fail("cast-relay-resource");
  relay.primary_token = path->substr(slash + 1);
  auto state = std::make_shared<Poisonable<CastRelayState>>("cast-relay-state", std::move(relay));
  auto server = std::make_shared<CastRelayHandle::Server>(*listener.impl, state);
  // A normal end calls `end.finish()` inside the loop. An exception skips that call, so it is made
  // here with the abnormal mark; otherwise a shutdown would wait for ever.
  asio::co_spawn(server->strand, server->accept_loop(), [server](std::exception_ptr failure) {
    if (failure) server->end.finish(true);
  });
  asio::co_spawn(server->strand, server->expiry_ticks(), asio::detached);
  return CastRelayHandle(std::move(*path), std::move(state), std::move(server));
}

// Sets the keep-alive clock alone; the life limit still counts from registration.
void activate_cast_relay_source(CastRelayHandle& handle) {
  if (auto guard = handle.state()->lock()) (*guard)->kept_alive_at = RelayClock::now();
}

Result<void> check_cast_relay_state(CastRelayHandle& handle) {
  auto guard = handle.state()->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto now = RelayClock::now();
  // The server is checked as well as the clock, since a relay that was shut down can still have a
  // fresh lease. The lock is held from the check to the renewal, so both use the same `now`.
  if (!cast_relay_live(**guard, now) || !handle.serving()) return fail("cast-relay-expired");
  (*guard)->kept_alive_at = now;
  return {};
}

asio::awaitable<Result<void>> shutdown_cast_relay(CastRelayHandle& handle) {
  // Only requests the stop; the wait for the task comes further down.
  if (handle.server_) asio::post(handle.server_->strand, [server = handle.server_] { server->stop(); });
  std::shared_ptr<lan::RelayClientPool> pool;
  // Taking the pool out under the lock means a second call finds null and does not close it again.
  // The close itself happens after the lock is released.
  if (auto guard = handle.state_->lock()) pool = std::exchange((*guard)->client_pool, nullptr);
  if (pool) pool->close();
  // A recorded failure sticks: later calls report it again without waiting.
  if (handle.failed_) co_return fail("cast-relay-shutdown");
  if (handle.server_) {
    // The copy keeps the server alive during the wait. The handle must outlive this coroutine too,
    // because its members are used afterwards.
    auto server = handle.server_;
    co_await server->end.wait();
    if (server->end.abnormal()) handle.failed_ = true;
  }
  if (handle.failed_) co_return fail("cast-relay-shutdown");
  auto guard = handle.state_->lock();
  if (!guard) co_return fail("cast-relay-shutdown");
  (*guard)->resources.clear();
  co_return Result<void>{};
}

}  // namespace zorvex::sharing::casting
