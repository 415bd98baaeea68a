// The LAN share server's run: the start, the accept loop with its gate and sweep, and one task per
// connection (authentication queue, TLS handshake, the one request, admission, the reply).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <set>
#include <variant>

#include "sharing/lan/lan_http.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_routes.h"
#include "sharing/lan/lan_state.h"
#include "sharing/lan/lan_token.h"
#include "sharing/lan/tls_identity.h"
#include "shell/runtime_tasks.h"

namespace zorvex::sharing::lan {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// An accepted socket that finds 44 connections already in the set is closed before any TLS work,
// so the 45th client sees its connection end without a reply.
constexpr std::size_t kConnectionGate = 44;
// A permit covers the handshake and the reading of the request, so at most four connections do
// that work at once while the others wait in the queue.
constexpr int kAuthenticationPermits = 4;
// This limit applies afresh to the queue wait, the handshake, the reading of the request, each
// write and the TLS close. Only kConnectionLimit bounds their sum.
constexpr auto kPhaseLimit = 5s;
// Bounds the whole connection, streamed replies included: a transfer still running after 30 s is
// cut off.
constexpr auto kConnectionLimit = 30s;
constexpr auto kSweepPeriod = 100ms;

// The authentication queue: a counting gate shared by the run's connections. A connection that
// finds no permit waits to be woken when one is given back (then tries again).
class AuthQueue {
 public:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Runs `wake` once a permit may be free: at once when one is, else when one is given back.
  void on_free(std::function<void()> wake) {
    {
      // The check and the push happen under one lock, so give() cannot return a permit between
      // them and leave this waiter asleep.
      std::lock_guard lock(mutex_);
      if (free_ == 0) {
        waiters_.push_back(std::move(wake));
        return;
      }
    }
    // Runs after the lock is released, because a wake that called back into the queue would
    // deadlock on the mutex.
    wake();
  }
  void give() {
    std::vector<std::function<void()>> waking;
    {
      std::lock_guard lock(mutex_);
      ++free_;
      // Takes the whole list, so one returned permit wakes every waiter. With one permit and ten
      // waiters, one try_take() succeeds and nine register again through take_permit().
      waking.swap(waiters_);
    }
    for (auto& wake : waking) wake();
  }

 private:
  std::mutex mutex_;  // guards the two below
  int free_ = kAuthenticationPermits;
  std::vector<std::function<void()>> waiters_;  // a waiter that gave up is woken harmlessly
};

// Owns a permit that try_take() has already taken; the constructor takes none itself. The
// destructor gives it back, and with copying deleted (which also rules out moving) each permit is
// returned once. That is why it travels in a unique_ptr.
struct Permit {
  std::shared_ptr<AuthQueue> queue;
  explicit Permit(std::shared_ptr<AuthQueue> from) : queue(std::move(from)) {}
  Permit(const Permit&) = delete;
  ~Permit() { queue->give(); }
};

asio::awaitable<std::unique_ptr<Permit>> take_permit(std::shared_ptr<AuthQueue> queue) {
  // Fixed once before the loop, so a connection that is woken and loses the race again does not
  // gain more time.
  const auto deadline = MonoClock::now() + kPhaseLimit;
  while (!queue->try_take()) {
    // The cast drops fractions, so with less than one millisecond left the wait ends with no
    // permit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now());
    if (left.count() <= 0) co_return nullptr;
    auto arm = [&queue](std::function<void()> wake) { queue->on_free(std::move(wake)); };
    if (!co_await shell::suspend_until_or(arm, left)) co_return nullptr;
  }
  co_return std::make_unique<Permit>(std::move(queue));
}

// Races the write against a timer. The || operator cancels the loser and resumes once both have
// finished, so the buffer is no longer in use when this returns. as_tuple turns errors into
// values, so a failed write also counts as finishing first and is told apart by its error code.
asio::awaitable<bool> write_all_within_deadline(TlsStream& stream, asio::const_buffer bytes) {
  if (bytes.size() == 0) co_return true;
  asio::steady_timer limit(co_await asio::this_coro::executor, kPhaseLimit);
  auto write = asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(write) || std::move(expiry));
  if (outcome.index() != 0) co_return false;
  const auto [error, written] = std::get<0>(outcome);
  co_return !error && written == bytes.size();
}

// A streamed body goes out piece by piece as the upstream delivers it; a failed read ends the
// reply there, without the TLS close, so the viewer sees it cut short.
asio::awaitable<bool> write_head_and_body(TlsStream& stream, const LanResponse& response) {
  // Kept in a named local because the buffer only points at these bytes and they must last until
  // the write ends.
  const auto head = lan_response_head(response);
  const bool head_written = co_await write_all_within_deadline(stream, asio::buffer(head));
  if (!head_written) co_return false;
  if (!response.stream) {
    // A complete body goes out under a single five-second limit, while each piece of a streamed
    // one gets its own.
    const bool body_written = co_await write_all_within_deadline(stream, asio::buffer(response.body));
    co_return body_written;
  }
  while (true) {
    // The result has two layers: an empty outer value is a failed read, an empty inner value is
    // the regular end of the body, and anything else is a piece to send. The wait for a piece has
    // no limit in this loop; the connection's 30 s limit covers it.
    auto piece = co_await response.stream->next();
    if (!piece) co_return false;
    if (!*piece) co_return true;
    const bool piece_written = co_await write_all_within_deadline(stream, asio::buffer(**piece));
    if (!piece_written) co_return false;
  }
}

// Writes the reply without closing the session; false when writing stopped early. A reply with a
// lease is written only while the lease stays current.
asio::awaitable<bool> write_reply(TlsStream& stream, const LanResponse& response) {
  if (!response.lease) {
    const bool written = co_await write_head_and_body(stream, response);
    co_return written;
  }
  // The lease may have ended between admission and this point, and then not even the head is sent.
  if (!lan_lease_is_current(*response.lease)) co_return false;
  auto writing = write_head_and_body(stream, response);
  auto ended = lan_lease_ended(*response.lease);
  auto outcome = co_await (std::move(writing) || std::move(ended));
  // Index 0 means the writing finished before the lease ended; the bool inside still says whether
  // every byte went out.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// The TLS close notification, then the sending side of the TCP connection.
asio::awaitable<void> close_tls(TlsStream& stream) {
  // A TLS shutdown waits for the peer's own close notification, which may never come, so it gets a
  // limit too.
  asio::steady_timer limit(co_await asio::this_coro::executor, kPhaseLimit);
  auto shutdown = stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await (std::move(shutdown) || std::move(expiry));
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// For replies sent outside handle_lan_request(), with no watch on the peer. A reply that stopped
// early gets no TLS close, so the client can tell it from a complete one.
asio::awaitable<void> write_lan_response(TlsStream& stream, const LanResponse& response) {
  const bool written = co_await write_reply(stream, response);
  if (written) co_await close_tls(stream);
}

// These targets need a request lease before routing. The comparison is exact, so "/state?x" is not
// bound. Other targets go straight to the router, and write_reply() still honours any lease their
// response carries.
bool consumer_bound(std::string_view target) {
  return target == "/state" || target == "/control" || target == "/channels";
}

// A control request may already have handed its command on when the lease ends, so it gets the
// same code as a command nobody confirmed instead of a plain 401.
LanResponse lease_ended_reply(std::string_view target) {
  return target == "/control" ? lan_error_response(409, "control-application-unconfirmed")
                              : lan_error_response(401, "viewer-unauthorized");
}

// The admission of a consumer-bound target: a refusal, or the request lease. Takes the state lock
// only for the registry's check.
std::variant<LanResponse, ConsumerLease> admit_consumer_request(const LanRequest& request, LanServerState& state) {
  const auto cookie = find_viewer_cookie(request);
  if (!cookie) return lan_error_response(401, "viewer-unauthorized");
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  // The same pruning the sweep does every 100 ms, repeated under this lock so that the check does
  // not depend on when the last sweep ran.
  prune_lan_state(state, **tables, state.now_ms());
  auto lease = state.registry.check(*cookie, LeaseKind::Request);
  if (lease) return std::move(*lease);
  const auto& code = lease.error().code;
  // Only the two limits are worth a retry and get 429 with a one-second hint. Every other registry
  // code becomes the same 401 and does not reach the client.
  if (code == "consumer-control-limit" || code == "consumer-total-control-limit") {
    auto refused = lan_error_response(429, "viewer-request-limit");
    refused.headers.emplace_back("Retry-After", "1");
    return refused;
  }
  return lan_error_response(401, "viewer-unauthorized");
}

// Admission, routing, and the reply (without the TLS close).
asio::awaitable<bool> admit_route_and_write(const LanRequest& request, LanServerState& state, TlsStream& stream) {
  std::optional<LanResponse> response;
  if (!consumer_bound(request.target)) {
    auto routed = co_await route_lan_request(request, state);
    response.emplace(std::move(routed));
  } else {
    auto admitted = admit_consumer_request(request, state);
    if (auto* refusal = std::get_if<LanResponse>(&admitted)) {
      response.emplace(std::move(*refusal));
    } else {
      std::optional<ConsumerLease> lease(std::move(std::get<ConsumerLease>(admitted)));
      auto routing = route_lan_request(request, state);
      auto ended = lan_lease_ended(*lease);
      auto outcome = co_await (std::move(routing) || std::move(ended));
      // The second test catches a lease that ended just as the routing finished; that result must
      // not be sent under a dead lease.
      if (outcome.index() != 0 || !lan_lease_is_current(*lease)) {
        // Releases the request's place before the refusal is written. The refusal carries no
        // lease, so write_reply() sends it unconditionally.
        lease.reset();
        response.emplace(lease_ended_reply(request.target));
      } else {
        response.emplace(std::get<0>(std::move(outcome)));
        // The response owns the lease from here on, so the write is also cut when the lease ends.
        // Both raced branches have finished by now, so nothing still waits on the moved object.
        response->lease.emplace(std::move(*lease));
      }
    }
  }
  const bool written = co_await write_reply(stream, *response);
  co_return written;
}

// A read of at most one byte for the whole exchange: anything from the peer ends it.
asio::awaitable<void> disconnect_watch(TlsStream& stream) {
  std::array<char, 1> byte{};
  // The result is ignored on purpose: an extra byte, an end of stream and an error all mean that
  // the exchange is over.
  co_await stream.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
}

// Holds the request by value because the routing and writing coroutines refer to it until they
// finish. If the watch wins the race, the handling is cancelled and the session gets no TLS close.
asio::awaitable<void> handle_lan_request(LanRequest request, std::shared_ptr<LanServerState> state, TlsStream& stream) {
  auto watch = disconnect_watch(stream);
  auto handling = admit_route_and_write(request, *state, stream);
  auto outcome = co_await (std::move(watch) || std::move(handling));
  const bool written = outcome.index() == 1 && std::get<1>(outcome);
  if (written) co_await close_tls(stream);
}

struct Connection {
  Strand strand;
  TlsStream stream;
  asio::cancellation_signal cancel;
  Connection(Strand on, tcp::socket socket, ssl::context& tls)
      : strand(std::move(on)), stream(std::move(socket), tls) {}
  // Ends the connection wherever it stands, from any thread.
  void abort(std::shared_ptr<Connection> self) {
    // The cancellation signal and the socket may only be touched on the connection's strand, while
    // the caller runs on the listener's. The captured pointer keeps the connection alive until the
    // posted work has run.
    asio::post(strand, [self] {
      self->cancel.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      self->stream.lowest_layer().close(ignored);
    });
  }
};

// Takes a connection through its phases in order: permit, handshake, request, reply. A missing
// permit or a failed handshake ends it without a reply, since no TLS session exists to carry one.
// From the request phase on, a failure is answered with 400.
asio::awaitable<void> serve_lan_connection(Connection& connection, std::shared_ptr<AuthQueue> queue,
                                           std::shared_ptr<LanServerState> state) {
  auto permit = co_await take_permit(std::move(queue));
  if (!permit) co_return;
  auto& stream = connection.stream;
  {
    asio::steady_timer limit(connection.strand, kPhaseLimit);
    auto handshake = stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(handshake) || std::move(expiry));
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return;
  }
  RequestReader reader;
  auto step = RequestReader::Step::More;
  {
    // One timer for the whole request: cancelling a wait leaves the expiry as it was, so each pass
    // waits for the same moment. A client sending a header line every 500 ms is still refused
    // after 5 s.
    asio::steady_timer limit(connection.strand, kPhaseLimit);
    std::array<char, kReadPiece> piece{};
    while (step == RequestReader::Step::More) {
      auto read = stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
      auto outcome = co_await (std::move(read) || std::move(expiry));
      if (outcome.index() != 0) {
        step = RequestReader::Step::Refused;
        break;
      }
      const auto [error, count] = std::get<0>(outcome);
      if (error) {
        step = RequestReader::Step::Refused;
        break;
      }
      step = reader.feed(std::string_view(piece.data(), count));
    }
  }
  if (step != RequestReader::Step::Complete) {
    // The same answer for a malformed request, a read error and an expired limit. The permit is
    // still held while it is written.
    const auto refusal = lan_error_response(400, "request-refused");
    co_await write_lan_response(stream, refusal);
    co_return;
  }
  permit.reset();  // a long reply holds no place in the queue
  co_await handle_lan_request(reader.take(), std::move(state), stream);
}

asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection, std::shared_ptr<AuthQueue> queue,
                                      std::shared_ptr<LanServerState> state) {
  asio::steady_timer limit(connection->strand, kConnectionLimit);
  auto serving = serve_lan_connection(*connection, std::move(queue), std::move(state));
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await (std::move(serving) || std::move(expiry));
  boost::system::error_code ignored;
  // Reached after a reply, a refusal or the 30 s expiry alike, so the socket does not wait for the
  // last owner of the connection to let go.
  connection->stream.lowest_layer().close(ignored);
}

// The state of one run, used on its strand. Two coroutines work on it, accept_loop() and sweep();
// both hold a shared pointer to it, as does each connection's completion handler.
struct Listener : std::enable_shared_from_this<Listener> {
  Strand strand;
  asio::any_io_executor io;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  asio::steady_timer drained;  // cancelled when the last connection leaves a stopping listener
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<LanServerState> state;
  std::shared_ptr<AuthQueue> queue = std::make_shared<AuthQueue>();
  std::set<std::shared_ptr<Connection>> connections;  // on the strand only
  bool stopping = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  // Both timers are built from the strand member, which works because it is declared before them.
  // The drained timer has no reachable expiry, so only a cancel ends a wait on it.
  Listener(Strand on, asio::any_io_executor pool, tcp::acceptor listening, std::shared_ptr<ssl::context> config,
           std::shared_ptr<LanServerState> run)
      : strand(std::move(on)), io(std::move(pool)), acceptor(std::move(listening)), tick(strand),
        drained(strand, asio::steady_timer::time_point::max()), tls(std::move(config)), state(std::move(run)) {}

  // May run twice, from the stop callback and at the end of accept_loop(), with no further effect.
  // Closing the acceptor fails the pending accept, and cancelling the tick ends the sweep.
  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tick.cancel();
  }

  asio::awaitable<void> sweep() {
    auto self = shared_from_this();
    while (!stopping) {
      if (auto tables = state->tables.lock()) prune_lan_state(*state, **tables, state->now_ms());
      tick.expires_after(kSweepPeriod);
      auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) break;
    }
  }

  void spawn_connection(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(asio::make_strand(io), std::move(socket), *tls);
    connections.insert(connection);
    auto self = shared_from_this();
    auto done = [self, connection](std::exception_ptr) {
      // The handler runs on the connection's strand, but the set belongs to the listener's, so the
      // removal is posted there. The drained wait is ended once the last connection has left after
      // a stop.
      asio::post(self->strand, [self, connection] {
        self->connections.erase(connection);
        if (self->stopping && self->connections.empty()) self->drained.cancel();
      });
    };
    asio::co_spawn(connection->strand, connection_task(connection, queue, state),
                   asio::bind_cancellation_slot(connection->cancel.slot(), std::move(done)));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) break;
      if (connections.size() >= kConnectionGate) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      spawn_connection(std::move(socket));
    }
    // Needed when the accept itself failed and no stop was requested: it ends the sweep and sets
    // the flag without which the last connection would not wake the wait below.
    stop();
    // abort() only posts, so the set does not change during this loop. The wait after it tests the
    // set first, since a cancel sent while nobody is waiting is lost.
    for (const auto& connection : connections) connection->abort(connection);
    while (!connections.empty()) co_await drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

std::string origin_of(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "https://" + host + ":" + std::to_string(endpoint.port());
}

// Unlocks the slot on every co_return of the start. The lock is taken with co_await beforehand, so
// this holder only releases.
struct SlotHold {
  SlotLock& slot;
  ~SlotHold() { slot.unlock(); }
};

}  // namespace

asio::awaitable<Result<LanStarted>> start_lan_server(std::shared_ptr<LanManager> manager, LanStartArguments arguments,
                                                     LanExecutors executors, shell::OperationGuard operation) {
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(arguments.bind_address, parse_error);
  if (parse_error) co_return fail("lan-bind-address-invalid");
  const tcp::endpoint endpoint(address, arguments.port);

  Result<TlsIdentity> identity = fail("tls-identity-worker-failed");
  try {
    // The files are read on the blocking pool so that disk waits do not stall the network threads,
    // and before the slot is locked so that they do not hold up another start or stop.
    auto job = [cert = arguments.cert_path, key = arguments.key_path,
                guard = std::move(operation)]() mutable -> asio::awaitable<Result<TlsIdentity>> {
      auto held = std::move(guard);  // the operation counts until the files are read
      co_return load_lan_tls_identity(cert, key);
    };
    identity = co_await asio::co_spawn(executors.blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return fail("tls-identity-worker-failed");
  }
  if (!identity) co_return std::unexpected(identity.error());

  co_await manager->slot.lock();
  SlotHold hold{manager->slot};
  if (manager->closing.load()) co_return fail("lan-owner-closing");
  {
    auto slot = manager->server.lock();
    if (!slot) co_return std::unexpected(slot.error());
    if ((**slot).has_value()) co_return fail("lan-already-running");
  }
  if (!lan_bind_address_allowed(address)) co_return fail("lan-interface-must-be-explicit-private-address");
  auto tls = build_lan_tls_config(*identity);
  if (!tls) co_return std::unexpected(tls.error());

  auto strand = asio::make_strand(executors.io);
  tcp::acceptor acceptor(strand);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before it succeeded, so the first error survives to the single
  // check below.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return fail("lan-bind-failed");
  if (manager->closing.load()) co_return fail("lan-owner-closing");
  // Asks the socket instead of reusing the requested endpoint: with port 0 the system has chosen
  // the real port, and the origin must name it.
  const auto local = acceptor.local_endpoint(error);
  if (error) co_return fail("lan-address-unavailable");
  const auto origin = origin_of(local);
  auto secret = lan_random_token();
  if (!secret) co_return std::unexpected(secret.error());
  auto host = PairingHost::create(*secret, 0);
  if (!host) co_return std::unexpected(host.error());
  // Without a network executor the upstream work shares the blocking one.
  LanUpstream upstream{executors.network ? executors.network : executors.blocking, manager->upstream_network};
  auto state = std::make_shared<LanServerState>(std::move(*host), origin, arguments.allow_http, arguments.assets,
                                                std::move(upstream));

  LanServer server;
  server.state = state;
  auto listener = std::make_shared<Listener>(strand, executors.io, std::move(acceptor), std::move(*tls), state);
  std::weak_ptr<Listener> weak = listener;
  // The callback is stored inside the listener, so a strong pointer here would keep the listener
  // alive through itself. A stop request runs it on the requesting thread, hence the post to the
  // strand.
  listener->on_stop.emplace(server.stop.get_token(), std::function<void()>([weak, strand] {
    asio::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->stop();
    });
  }));
  auto task = std::make_shared<shell::OperationGuard>(server.task->enter());
  auto failed = server.failed;
  asio::co_spawn(strand, listener->sweep(), asio::detached);
  asio::co_spawn(strand, listener->accept_loop(), [listener, task, failed](std::exception_ptr failure) mutable {
    if (failure) failed->store(true);
    // The order matters: the stop callback goes first, then this handler's hold on the listener,
    // and the task ends last, so whoever waits for the task does not resume before the accept loop
    // has drained its connections.
    listener->on_stop.reset();
    listener.reset();
    task->end();
  });
  {
    auto slot = manager->server.lock();
    if (!slot) co_return std::unexpected(slot.error());
    **slot = std::move(server);
  }
  co_return LanStarted{origin, std::move(*secret)};
}

}  // namespace zorvex::sharing::lan
