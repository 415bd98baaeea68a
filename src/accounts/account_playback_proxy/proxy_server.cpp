/*
 * Relays one account stream to the local player through an HTTP server on loopback. Listening
 * checks and registers the primary address, then starts an accept loop, an expiry timer and,
 * unless the session is progressive, an early fetch of the primary. Each connection reads one
 * request, resolves its token, opens the upstream, judges the first bytes, and either rewrites a
 * playlist or streams chunks, with authority checks between the steps. Connections and the member
 * set belong to one strand, while the session is shared with the handle's functions and needs its
 * lock. Stopping closes the acceptor; the accept loop then drains its members before it reports
 * its end.
 */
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
#include <atomic>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "accounts/account_address_policy.h"
#include "accounts/account_playback_proxy/manifest/account_playlist.h"
#include "accounts/account_playback_proxy/proxy_resources.h"
#include "accounts/account_playback_proxy/proxy_trace.h"
#include "accounts/account_playback_proxy/timing.h"
#include "accounts/account_playback_proxy/upstream/proxy_upstream.h"
#include "common/hex.h"
#include "discovery/text_scan.h"
#include "shell/loopback_server.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/task_end.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::accounts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// The preopen's outcome, taken by the first GET of the primary resource.
struct PreopenValue {
  // May hold an error: a preopen that failed is still an outcome and is handed to the waiting
  // request.
  Result<UpstreamResponse> response;
  // Set when the fetch finished, not when it began, so the time spent fetching does not count
  // against freshness.
  ProxyClock::time_point completed_at;
};
struct PreopenOutcome {
  shell::JobResultSlot<std::optional<PreopenValue>> slot;  // absent: the preopen was stopped
  // The first caller of `finish` wins. An abort and the fetch it interrupts can both report, and
  // the slot must be filled once.
  std::atomic<bool> finished{false};
  void finish(std::optional<PreopenValue> value) {
    if (!finished.exchange(true)) slot.finish(std::move(value));
  }
};

namespace {

// Covers the complete request head. It is armed once before the read loop, so sending a byte now
// and then does not extend it.
constexpr std::chrono::seconds kRequestBudget{3};
// Bounds opening the upstream and reading the prefix of the primary resource. Playlists and
// ordinary bodies also read against this same deadline to their end.
constexpr std::chrono::seconds kPrimaryBudget{30};
// The same kind of total limit for every resource that is not treated as primary.
constexpr std::chrono::seconds kTransferBudget{20};
// Granted anew for each read, as is the progressive one below. A live stream may therefore run
// without a total limit as long as data keeps coming.
constexpr std::chrono::seconds kContinuousRead{20};
constexpr std::chrono::seconds kProgressiveRead{5};
constexpr std::chrono::seconds kPieceBudget{5};
constexpr std::chrono::seconds kStallCheck{2};
constexpr std::chrono::seconds kFailureReplyBudget{1};
// Age up to which a finished preopen may still answer the first GET; an older successful answer is
// dropped and fetched again.
constexpr std::chrono::seconds kPreopenFresh{5};

// Reset, aborted and broken pipe mean that the player has gone, which is reported apart from a
// real write failure.
std::string write_error_code(const boost::system::error_code& error) {
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::broken_pipe) {
    return "account-proxy-consumer-closed";
  }
  return "account-proxy-write-failed";
}

bool progressive_media_type(std::string_view type) {
  // Includes "pending", the placeholder for a refused upstream type, because the choice of writer
  // is made before such a body is sniffed and is not revised afterwards.
  static constexpr std::array<std::string_view, 5> kTypes = {"pending", "video/mp4", "video/webm", "video/x-matroska",
                                                             "application/octet-stream"};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left, since the sum itself would wrap. With `a` ten below the maximum
  // and `b` at 20, 20 exceeds 10 and the result stays at the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A member of the accept loop's task set: a connection or the preopen.
struct Member : std::enable_shared_from_this<Member> {
  // Each member has its own source, so aborting one cancels its upstream work and leaves the
  // others running.
  std::stop_source upstream_stop;
  virtual ~Member() = default;
  virtual void abort() { upstream_stop.request_stop(); }
};

// One served connection. Everything here runs on the server's strand.
struct Connection final : Member {
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t armed = 0;  // which arming the timer's handler belongs to
  // Set by the timer's handler and cleared on arming and disarming. It separates a deadline from
  // other reasons for a cancelled socket operation.
  bool fired = false;
  // Set just before the first response byte is written. From then on a failure can only end the
  // connection, because a second status line would land inside the reply.
  bool response_started = false;

  // The timer is built on the strand, so its handler cannot run at the same time as the
  // connection's coroutine.
  Connection(tcp::socket accepted, const Strand& strand) : socket(std::move(accepted)), timer(strand) {}

  // A fired deadline cancels the socket's pending wait.
  void arm_until(ProxyClock::time_point until) {
    fired = false;
    // Cancelling does not recall a handler that is already queued. If arming gives 3 and disarming
    // moves the counter to 4, the late handler holding 3 sees the difference and returns without
    // touching the socket.
    const auto id = ++armed;
    timer.expires_at(until);
    // The handler holds shared ownership, so the connection outlives its timer's wait.
    timer.async_wait([self = std::static_pointer_cast<Connection>(shared_from_this()), id](
                         const boost::system::error_code& error) {
      if (error || self->armed != id) return;
      self->fired = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  // True when the deadline fired before it was disarmed.
  bool disarm() {
    ++armed;
    timer.cancel();
    // Reads and clears the flag in one step, so a deadline is reported to a single caller.
    return std::exchange(fired, false);
  }
  // Closing the socket makes any pending read or write end with an error, which lets the coroutine
  // run to its own cleanup. It is also called at that cleanup, so it has to bear being repeated.
  void abort() override {
    boost::system::error_code ignored;
    socket.close(ignored);
    upstream_stop.request_stop();
    disarm();
  }
};

// Aborting fills the slot with no value, so a request already waiting for the preopen wakes at
// once instead of sitting out its deadline.
struct PreopenTask final : Member {
  std::shared_ptr<PreopenOutcome> outcome;
  explicit PreopenTask(std::shared_ptr<PreopenOutcome> slot) : outcome(std::move(slot)) {}
  void abort() override {
    upstream_stop.request_stop();
    outcome->finish(std::nullopt);
  }
};

std::string kind_of(const SharedProxySession& session) {
  auto guard = session->lock();
  // Generation zero marks a free session. If the lock gives no state, the label falls back to
  // "paid".
  return guard && (*guard)->generation == 0 ? "free" : "paid";
}

}  // namespace

struct AccountProxyHandle::Server : std::enable_shared_from_this<AccountProxyHandle::Server> {
  Strand strand;
  asio::any_io_executor io;
  asio::any_io_executor network;
  asio::any_io_executor blocking;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  SharedProxySession session;
  ProxyOriginCheck own_origin;
  discovery::NetworkAccess network_access;
  // On the strand only.
  std::set<std::shared_ptr<Member>> members;
  // Set before anything is closed. It makes `admit` turn away sockets that still arrive and keeps
  // interrupted connections from reporting a failure.
  bool stopping = false;

  shell::TaskEnd end;  // abnormal: the accept loop ended with an exception

  // The order of the fields matters: `tick` is built from the `strand` member, which must be
  // declared before it, because the parameter has been moved from by then.
  Server(Strand on, shell::Runtime& runtime, tcp::acceptor bound, SharedProxySession shared, ProxyOriginCheck origins,
         discovery::NetworkAccess access)
      : strand(std::move(on)),
        io(runtime.io_executor()),
        network(runtime.network_executor()),
        blocking(runtime.blocking_executor()),
        acceptor(std::move(bound)),
        tick(strand),
        session(std::move(shared)),
        own_origin(std::move(origins)),
        network_access(std::move(access)) {}

  // Carries the member's own stop token, which is how an abort reaches a fetch or read in
  // progress.
  UpstreamContext context(const Member& member) const {
    return UpstreamContext{io, network, blocking, network_access, member.upstream_stop.get_token()};
  }

  // Closing the acceptor ends the accept loop, which then ends the connections.
  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tick.cancel();
  }

  bool live() {
    auto guard = session->lock();
    return guard && proxy_session_live(**guard, ProxyClock::now());
  }

  // Only this machine's own player: the IPv4 loopback peer, four tasks at a time.
  bool admit(const tcp::socket& socket) {
    boost::system::error_code error;
    // Asking for the peer fails when it has already disconnected, and such a socket is dropped.
    const auto peer = socket.remote_endpoint(error);
    // The preopen sits in the same set and uses one place while it runs, so one connection fewer
    // fits during that time.
    if (error || stopping || members.size() >= kProxyConnectionLimit) return false;
    if (!peer.address().is_v4() || peer.address().to_v4() != asio::ip::address_v4::loopback()) return false;
    return live();
  }

  asio::awaitable<void> expiry_ticks() {
    // Keeps the server alive across suspensions, since the handle may be gone before this
    // coroutine ends.
    auto self = shared_from_this();
    auto still_live = [this] { return live(); };
    co_await shell::tick_while_live(tick, kProxyTick, stopping, still_live);
    stop();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    auto admitted = [this](const tcp::socket& socket) { return admit(socket); };
    auto serve_one = [this](tcp::socket socket) {
      // The connection joins the set before its coroutine starts, so a drain that begins in
      // between still finds it.
      auto connection = std::make_shared<Connection>(std::move(socket), strand);
      members.insert(connection);
      asio::co_spawn(strand, run_connection(connection), asio::detached);
    };
    co_await shell::accept_until_closed(acceptor, admitted, serve_one);
    // Also needed when accepting ended for a reason other than a stop: it ends the expiry timer
    // and marks the server as stopping before the members are aborted.
    stop();
    // Must finish before the session is emptied, because the connections still look up tokens and
    // the preopen its address.
    co_await shell::abort_and_drain(members, strand);
    std::vector<std::shared_ptr<shell::TaskEnd>> authority_tasks;
    // The list is taken out under the lock and awaited without it. Holding the lock across a
    // suspension would block everyone else who needs the session.
    if (auto guard = session->lock()) authority_tasks.swap((*guard)->authority_tasks);
    for (const auto& task : authority_tasks) co_await task->wait();
    if (auto guard = session->lock()) {
      (*guard)->resources.clear();
      (*guard)->manifest_aliases.clear();
      (*guard)->preopened.reset();
    }
    // Last on purpose: a shutdown waits for this mark and may then rely on all members being gone.
    end.finish();
  }

  void start_preopen(std::shared_ptr<PreopenOutcome> outcome) {
    auto task = std::make_shared<PreopenTask>(std::move(outcome));
    members.insert(task);
    asio::co_spawn(strand, run_preopen(task), asio::detached);
  }

  asio::awaitable<void> run_preopen(std::shared_ptr<PreopenTask> task) {
    auto self = shared_from_this();
    // Filled under the lock and used after its release. It stays empty when the outcome has
    // already been finished with an error.
    std::optional<UpstreamRequest> request;
    {
      auto guard = session->lock();
      if (!guard) {
        task->outcome->finish(PreopenValue{fail("account-proxy-state"), ProxyClock::now()});
      } else {
        ProxySession& state = **guard;
        // The entry exists because listening registers the primary address before the server
        // starts.
        const auto url = discovery::parse_url(state.resources[state.primary_token].upstream_url);
        const bool tracked = record_proxy_timing(state.generation, wall_clock_ms());
        timing_mark_preopened(tracked, state.generation);
        if (url) {
          request = UpstreamRequest{.url = *url,
                                    .deadline = ProxyClock::now() + kPrimaryBudget,
                                    .tracked = tracked,
                                    .generation = state.generation,
                                    .allowed_origins = {state.source_origin},
                                    .is_primary = true,
                                    .busy_notifier = state.busy_notifier};
        } else {
          task->outcome->finish(PreopenValue{fail("account-proxy-source-refused"), ProxyClock::now()});
        }
      }
    }
    // If the stop came first, `abort` has already filled the slot, so there is nothing left to
    // report.
    if (request && !task->upstream_stop.stop_requested()) {
      const auto upstream = context(*task);
      auto fetched = co_await fetch_upstream_with_retries(upstream, session, *request);
      // A stopped fetch counts as no outcome, not as an error, so its cancellation is not passed
      // on as the upstream's answer.
      if (task->upstream_stop.stop_requested()) {
        task->outcome->finish(std::nullopt);
      } else {
        task->outcome->finish(PreopenValue{std::move(fetched), ProxyClock::now()});
      }
    }
    // Frees the place for a connection and lets a running drain come to its end.
    members.erase(task);
  }

  // The usual check between steps. It passes true, where the stalled writer passes false to get
  // the full check.
  asio::awaitable<Result<void>> authority(const Connection& connection) {
    const auto upstream = context(connection);
    co_return co_await acquire_upstream_authority(upstream, session, true);
  }

  asio::awaitable<Result<std::string>> read_head(Connection& connection) {
    std::string buffer;
    std::array<char, kProxyReadPiece> piece{};
    connection.arm_until(ProxyClock::now() + kRequestBudget);
    while (true) {
      auto [error, size] =
          co_await connection.socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      // The size is tested before appending, so the buffer does not grow past the head limit.
      // `fired` is tested as well as the error, because data may arrive just as the deadline
      // strikes.
      if (connection.fired || error || size == 0 || buffer.size() + size > kProxyHeadLimit) {
        connection.disarm();
        co_return fail("account-proxy-request-refused");
      }
      buffer.append(piece.data(), size);
      // Searches the whole buffer each time, since the four end bytes may be split between two
      // reads.
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      connection.disarm();
      // One request per connection: no body, nothing pipelined behind it.
      if (head_end + 4 != buffer.size()) co_return fail("account-proxy-request-refused");
      co_return buffer;
    }
  }

  // Sets no deadline of its own. A player that stops reading holds it until the socket is closed,
  // which an abort does.
  asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view bytes) {
    auto [error, written] =
        co_await asio::async_write(connection.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (error || written != bytes.size()) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  // One chunk of a body that is not progressive media: written within 5 s.
  asio::awaitable<Result<void>> write_timed(Connection& connection, std::string_view chunk) {
    connection.arm_until(ProxyClock::now() + kPieceBudget);
    auto [error, written] =
        co_await asio::async_write(connection.socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Tested before the error: a deadline cancels the write, and the resulting abort would
    // otherwise be reported as a failed write.
    if (connection.disarm()) co_return fail("account-proxy-write-timeout");
    if (error) co_return fail(write_error_code(error));
    if (written != chunk.size()) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  // The progressive writer: a player that stops reading (its buffer is full, it is paused) is
  // waited for while the session lives, with a full authority check every 2 s meanwhile.
  asio::awaitable<Result<void>> write_progressive(Connection& connection, std::string_view bytes) {
    const auto upstream = context(connection);
    // Remembers a pause. After one, the next write is preceded by the full check instead of the
    // usual one, since permission may have changed meanwhile.
    bool stalled = false;
    while (!bytes.empty()) {
      if (auto live = check_proxy_session_live(session); !live) co_return live;
      connection.arm_until(ProxyClock::now() + kStallCheck);
      // Waits for room without handing over any bytes, so a deadline can cancel it and no data is
      // lost or sent twice.
      auto [error] = co_await connection.socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      const bool timer_fired = connection.disarm();
      if (timer_fired) {
        stalled = true;
        if (auto confirmed = co_await acquire_upstream_authority(upstream, session, false, kAuthorityLimit); !confirmed) {
          co_return confirmed;
        }
        if (auto live = check_proxy_session_live(session); !live) co_return live;
        continue;
      }
      if (error) co_return fail(write_error_code(error));
      // Writable again, but the right to play is confirmed before any byte leaves. The session is
      // then tested once more because the check itself may have taken time.
      auto confirmed = stalled ? co_await acquire_upstream_authority(upstream, session, false, kAuthorityLimit)
                               : co_await acquire_upstream_authority(upstream, session, true);
      if (!confirmed) co_return confirmed;
      if (auto live = check_proxy_session_live(session); !live) co_return live;
      boost::system::error_code write_error;
      // Takes what fits and returns, as the socket is non-blocking. A full chunk of 65,536 bytes
      // with its framing has 65,545; if 20,000 are taken, the remaining 45,545 go through the loop
      // again.
      const auto written = connection.socket.write_some(asio::buffer(bytes), write_error);
      // Readiness is a hint and the buffer may still be full. This counts as a stall, not as an
      // error.
      if (write_error == asio::error::would_block || write_error == asio::error::try_again) {
        stalled = true;
        continue;
      }
      if (write_error) co_return fail(write_error_code(write_error));
      if (written == 0) co_return fail("account-proxy-write-failed");
      bytes.remove_prefix(written);
      stalled = false;
    }
    co_return Result<void>{};
  }

  // A body in chunks of at most 64 KiB, each after an authority step.
  asio::awaitable<Result<void>> write_chunks(Connection& connection, std::string_view bytes, bool progressive) {
    while (!bytes.empty()) {
      if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
      // 150,000 bytes become pieces of 65,536, 65,536 and 18,928, each confirmed and framed
      // separately.
      const std::string_view piece = bytes.substr(0, kProxyPieceLimit);
      bytes.remove_prefix(piece.size());
      if (progressive) {
        // A named local, because the writer takes only a view and the bytes must survive its
        // suspensions.
        const std::string chunk = proxy_chunk(piece);
        if (auto written = co_await write_progressive(connection, chunk); !written) co_return written;
      } else {
        const std::string chunk = proxy_chunk(piece);
        if (auto written = co_await write_timed(connection, chunk); !written) co_return written;
      }
    }
    co_return Result<void>{};
  }

  // What the request names, read under the session lock (steps 2 and 3 of serving).
  struct Target {
    ProxyRequest request;
    discovery::Url url;
    // Stays false in a progressive session, even for the primary token.
    bool is_primary = false;
    bool tracked = false;
    std::uint64_t generation = 0;
    bool progressive = false;
    // Copied so that the fetch can check origins without the lock. Origins admitted later do not
    // reach a request already under way.
    std::vector<std::string> origins;
    ProxyNotifier busy_notifier;
    std::shared_ptr<PreopenOutcome> preopened;
  };

  // Gathers everything that serving needs under one lock and returns it by value, so the session
  // may change afterwards without affecting this request.
  Result<Target> admit_target(ProxyRequest request, double request_ms) {
    auto guard = session->lock();
    if (!guard) return fail("account-proxy-state");
    ProxySession& state = **guard;
    Target target{.request = std::move(request), .generation = state.generation, .progressive = state.progressive};
    target.is_primary = !state.progressive && target.request.media_token == state.primary_token;
    if (target.is_primary && !target.request.is_options) {
      // The preopen fetched the whole resource, so it suits only a GET without a range. A HEAD or
      // a range request leaves it in place for a later GET.
      if (!target.request.is_head && !target.request.range && state.preopened) {
        // Taken out of the session, so two simultaneous requests cannot consume the same upstream
        // body.
        target.preopened = std::exchange(state.preopened, nullptr);
        // The preopen has already made the timing record, and a second one is not started.
        target.tracked = true;
      } else {
        target.tracked = record_proxy_timing(state.generation, request_ms);
      }
    }
    target.origins.push_back(state.source_origin);
    target.origins.insert(target.origins.end(), state.extra_origins.begin(), state.extra_origins.end());
    target.busy_notifier = state.busy_notifier;
    // Also renews the idle time, so each admitted request extends the life of its token.
    auto upstream = lookup_proxy_resource(state, target.request.media_token);
    if (!upstream) return std::unexpected(upstream.error());
    auto url = discovery::parse_url(*upstream);
    if (!url) return fail("account-proxy-source-refused");
    target.url = std::move(*url);
    return target;
  }

  // Step 6: the preopened answer when fresh, else a fetch of our own.
  asio::awaitable<Result<UpstreamResponse>> upstream_response(Connection& connection, Target& target,
                                                             ProxyClock::time_point deadline) {
    if (target.preopened) {
      auto outcome = target.preopened;
      auto arm = [outcome](std::function<void()> wake) { outcome->slot.arm(std::move(wake)); };
      // Rounds up, so that a remainder below one millisecond does not become zero. A deadline
      // already past gives a negative value, which is raised to zero below.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProxyClock::now());
      if (!co_await shell::suspend_until_or(arm, std::max(left, std::chrono::milliseconds(0)))) {
        co_return fail("account-proxy-timeout");
      }
      std::optional<PreopenValue> value;
      {
        std::lock_guard lock(outcome->slot.mutex);
        // Moves the response out, which is sound because this request is the only one that
        // received the outcome.
        value = std::move(*outcome->slot.result);
      }
      // A failure is passed on whatever its age, so a refused preopen is not followed at once by a
      // second fetch.
      if (value && !value->response) co_return std::move(value->response);
      // Finished three seconds ago, the answer is used; after six seconds, or when the preopen was
      // stopped, control falls through to a new fetch.
      if (value && ProxyClock::now() - value->completed_at <= kPreopenFresh) co_return std::move(value->response);
    }
    const auto upstream = context(connection);
    const UpstreamRequest request{.url = target.url,
                                  .range = target.request.range,
                                  .deadline = deadline,
                                  .tracked = target.tracked,
                                  .generation = target.generation,
                                  .allowed_origins = target.origins,
                                  .is_primary = target.is_primary,
                                  .busy_notifier = target.busy_notifier};
    co_return co_await fetch_upstream_with_retries(upstream, session, request);
  }

  // Step 10: the final address's origin joins the admitted ones.
  Result<void> admit_final_address(const discovery::Url& final_url) {
    auto guard = session->lock();
    if (!guard) return fail("account-proxy-state");
    ProxySession& state = **guard;
    // A known origin takes no further place, so repeated redirects to the same host do not use up
    // the limit.
    if (is_allowed_source(state, final_url)) return {};
    if (state.extra_origins.size() >= kProxyExtraOrigins) return fail("account-proxy-resource-limit");
    state.extra_origins.push_back(account_origin_text(final_url));
    return {};
  }

  // Step 12.3: the sniffed type of a "pending" body, kept for a later 206 continuation.
  Result<std::string> sniffed_type(std::string_view prefix, std::uint16_t status) {
    auto guard = session->lock();
    if (!guard) return fail("account-proxy-state");
    if (auto sniffed = sniff_media_type(prefix)) {
      (*guard)->last_sniffed_type = sniffed;
      return *sniffed;
    }
    // A continuation starts in the middle of the media, where no signature is to be expected, so
    // the type found earlier applies. Under any other status a missing signature is a refusal.
    if (status == 206 && (*guard)->last_sniffed_type) return *(*guard)->last_sniffed_type;
    return fail("account-proxy-content-not-video");
  }

  asio::awaitable<Result<void>> serve_playlist(Connection& connection, const Target& target,
                                               const UpstreamResponse& response, std::string& body, bool ended,
                                               ProxyClock::time_point deadline, const std::string& kind) {
    const auto upstream = context(connection);
    // The prefix may already exceed this limit. Checking it first also keeps the subtraction in
    // the loop from wrapping.
    if (body.size() > kPlaylistInputLimit) co_return fail("account-proxy-manifest-limit");
    while (!ended) {
      auto piece = co_await read_upstream_chunk(upstream, response, deadline, kind);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      if ((*piece)->size() > kPlaylistInputLimit - body.size()) co_return fail("account-proxy-manifest-limit");
      body += **piece;
    }
    // Reading the rest may have taken a while, so permission is confirmed before the session is
    // changed by the rewrite, and again before anything is sent.
    if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
    std::string rewritten;
    {
      auto guard = session->lock();
      if (!guard) co_return fail("account-proxy-state");
      if (!discovery::is_valid_utf8(body)) co_return fail("account-proxy-manifest-invalid");
      // The final address is passed rather than the requested one, because relative entries in a
      // playlist are resolved against where it was actually found.
      auto done = rewrite_account_playlist(**guard, body, response.final_url);
      if (!done) co_return std::unexpected(done.error());
      rewritten = std::move(*done);
      // Pinning exempts the playlist's token from the idle limit, so the player can ask for it
      // again after a long pause. It happens only once the rewrite has succeeded.
      if (auto entry = (*guard)->resources.find(target.request.media_token); entry != (*guard)->resources.end()) {
        entry->second.pinned = true;
      }
    }
    if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
    connection.response_started = true;
    // The length is that of the rewritten text. No content range is passed on, as upstream
    // positions no longer match it.
    const std::string head = proxy_response_head(response.status, "application/vnd.apple.mpegurl", rewritten.size(),
                                                 std::nullopt, target.request.origin);
    if (auto written = co_await write_all(connection, head); !written) co_return written;
    if (target.request.is_head) co_return Result<void>{};
    co_return co_await write_all(connection, rewritten);
  }

  // The order is deliberate: all judgements about type, size and origin come before the response
  // head, because a refusal can be sent to the player only until then.
  asio::awaitable<Result<void>> serve_request(Connection& connection) {
    auto head = co_await read_head(connection);
    if (!head) co_return std::unexpected(head.error());
    const double request_ms = wall_clock_ms();
    // Starts as an error because the result has to exist outside the block that limits how long
    // the lock is held.
    Result<ProxyRequest> request = fail("account-proxy-state");
    {
      auto guard = session->lock();
      if (!guard) co_return fail("account-proxy-state");
      request = parse_proxy_request(*head, (*guard)->session_token,
                                    std::string_view((*guard)->base_address).substr(7), own_origin);
    }
    if (!request) co_return std::unexpected(request.error());
    if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
    auto target = admit_target(std::move(*request), request_ms);
    if (!target) co_return std::unexpected(target.error());
    timing_player_request(target->tracked, target->generation, request_ms);
    // A preflight is answered without contacting the upstream, but only after its token has been
    // found valid.
    if (target->request.is_options) {
      connection.response_started = true;
      const std::string preflight = proxy_response_head(204, "text/plain", 0, std::nullopt, target->request.origin);
      co_return co_await write_all(connection, preflight);
    }
    const std::string kind = kind_of(session);
    // One point in time shared by opening, the prefix, a playlist and ordinary bodies. Only
    // continuous and progressive bodies leave it behind later.
    const auto deadline = ProxyClock::now() + (target->is_primary ? kPrimaryBudget : kTransferBudget);
    auto opened = co_await upstream_response(connection, *target, deadline);
    if (!opened) co_return std::unexpected(opened.error());
    const UpstreamResponse& response = *opened;
    const auto content_range = upstream_content_range(response.content_range);
    if (!content_range) co_return std::unexpected(content_range.error());
    std::string media_type = upstream_media_type(response.content_type);
    if (media_type == "refused") {
      // A progressive session gives a refused type a second chance through its first bytes; any
      // other session ends here.
      if (!target->progressive) co_return fail("account-proxy-content-refused");
      media_type = "pending";
    }
    const bool progressive_media = target->progressive && progressive_media_type(media_type);
    if (auto admitted = admit_final_address(response.final_url); !admitted) co_return admitted;

    const auto upstream = context(connection);
    std::string prefix;
    bool body_ended = false;
    // Collects enough bytes to judge the body before anything is sent. A single piece may carry
    // the prefix past the target, and a short body ends the loop early.
    while (prefix.size() < kProxyPrefixTarget) {
      auto piece = co_await read_upstream_chunk(upstream, response, deadline, kind);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) {
        body_ended = true;
        break;
      }
      if ((*piece)->size() > kProxyBodyLimit - prefix.size()) co_return fail("account-proxy-body-limit");
      if (prefix.empty()) timing_upstream_first_byte(target->tracked, target->generation);
      prefix += **piece;
    }
    if (prefix.empty()) co_return fail("account-proxy-content-empty");
    // Comes before sniffing and the playlist test, so a web page served under a media type is
    // refused as a page.
    if (starts_like_page(prefix)) co_return fail("account-proxy-content-page");
    if (media_type == "pending") {
      auto sniffed = sniffed_type(prefix, response.status);
      if (!sniffed) co_return std::unexpected(sniffed.error());
      media_type = std::move(*sniffed);
    }
    if (is_playlist_response(media_type, prefix)) {
      co_return co_await serve_playlist(connection, *target, response, prefix, body_ended, deadline, kind);
    }

    bool primary_resource = target->is_primary;
    // In a free progressive session `is_primary` was left false, so the token is compared again
    // here to let its main stream count as continuous.
    if (!primary_resource && target->generation == 0) {
      auto guard = session->lock();
      primary_resource = guard && target->request.media_token == (*guard)->primary_token;
    }
    const bool continuous = primary_resource && is_continuous_media(media_type, prefix);
    // A declared length over the limit is refused while an error reply is still possible. Bodies
    // without a length are counted as they arrive.
    if (!continuous && !progressive_media && response.content_length && *response.content_length > kProxyBodyLimit) {
      co_return fail("account-proxy-body-limit");
    }
    if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
    connection.response_started = true;
    ProxyNotifier observer;
    // Taken out under the lock and called after its release. It therefore runs once per session,
    // and may itself use the session without blocking.
    if (auto guard = session->lock()) observer = std::exchange((*guard)->media_observer, nullptr);
    if (observer) observer();
    // A GET is sent in chunks and declares no length. A HEAD has no body, so it can pass on the
    // upstream's length.
    const auto declared = target->request.is_head ? response.content_length : std::nullopt;
    const std::string response_head =
        proxy_response_head(response.status, media_type, declared, *content_range, target->request.origin);
    if (auto written = co_await write_all(connection, response_head); !written) co_return written;
    if (target->request.is_head) co_return Result<void>{};

    // The prefix is counted from the start, as it is part of the body the player receives.
    std::uint64_t sent = prefix.size();
    const auto stream_started = ProxyClock::now();
    if (auto written = co_await write_chunks(connection, prefix, progressive_media); !written) co_return written;
    timing_player_first_byte(target->tracked, target->generation);
    while (!body_ended) {
      if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
      const auto now = ProxyClock::now();
      // Continuous and progressive bodies get a fresh limit for every read, measured from now.
      // Others keep the request's deadline, however many pieces they have.
      const auto until = continuous ? now + kContinuousRead : progressive_media ? now + kProgressiveRead : deadline;
      auto piece = co_await read_upstream_chunk(upstream, response, until, kind);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      // The minimum keeps the subtraction at zero or above. Continuous and progressive bodies have
      // no total limit.
      if (!continuous && !progressive_media && (*piece)->size() > kProxyBodyLimit - std::min(sent, kProxyBodyLimit)) {
        co_return fail("account-proxy-body-limit");
      }
      sent = saturating_add(sent, (*piece)->size());
      if (auto written = co_await write_chunks(connection, **piece, progressive_media); !written) co_return written;
    }
    if (continuous) {
      const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(ProxyClock::now() - stream_started).count()));
      std::fprintf(stderr, "[Zorv relay] upstream_eof continuous=true bytes=%llu elapsed_ms=%llu\n",
                   static_cast<unsigned long long>(sent), static_cast<unsigned long long>(elapsed));
      trace_upstream_eof(kind, sent, elapsed);
    }
    if (auto confirmed = co_await authority(connection); !confirmed) co_return confirmed;
    // The closing chunk marks a complete body. On an earlier error it is not sent, which lets the
    // player tell a broken transfer from a finished one.
    auto closed = progressive_media ? co_await write_progressive(connection, kProxyLastChunk)
                                    : co_await write_all(connection, kProxyLastChunk);
    if (!closed) co_return fail("account-proxy-write-failed");
    co_return Result<void>{};
  }

  asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    // The progressive writer depends on this: a blocking `write_some` would hold up the strand and
    // with it every other connection.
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
      const std::string& code = served.error().code;
      std::fprintf(stderr, "[Zorv relay] code=%s response_started=%s\n", code.c_str(),
                   connection->response_started ? "true" : "false");
      // Whether a timeout was involved is read from the code's text, so a new timeout code needs
      // that word in its name.
      trace_relay_failure(kind_of(session), code, code.contains("timeout"), false, connection->response_started);
      if (!connection->response_started) {
        const std::string reply = proxy_failure_reply(code);
        // The reply gets a short deadline, so a player that does not read cannot hold its place in
        // the member set.
        connection->arm_until(ProxyClock::now() + kFailureReplyBudget);
        co_await asio::async_write(connection->socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        connection->disarm();
      }
    }
    // Ends the sending side before the socket is closed. The abort after it also stops upstream
    // work that this connection left behind.
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->abort();
    // The last step, because a drain takes an absent member as finished.
    members.erase(connection);
  }
};

AccountProxyHandle::AccountProxyHandle(std::shared_ptr<Server> server, std::string media_address)
    : server_(std::move(server)), media_address_(std::move(media_address)) {}
AccountProxyHandle::AccountProxyHandle(AccountProxyHandle&&) noexcept = default;
AccountProxyHandle& AccountProxyHandle::operator=(AccountProxyHandle&&) noexcept = default;

// Only requests the stop and does not wait. The posted task shares ownership, so the server
// outlives the handle until its coroutines end; a handle that was moved from has nothing to stop.
AccountProxyHandle::~AccountProxyHandle() {
  if (server_) asio::post(server_->strand, [server = server_] { server->stop(); });
}

namespace {

asio::awaitable<Result<void>> run_authority(const ProxyAuthority& authority) {
  // A session without an authority function is treated as permitted.
  if (!authority) co_return Result<void>{};
  co_return co_await authority();
}

}  // namespace

// Everything that can be refused is checked before the server exists. Failing earlier simply drops
// the acceptor and leaves nothing running.
asio::awaitable<Result<AccountProxyHandle>> account_playback_proxy_listen(shell::Runtime& runtime,
                                                                          AccountProxyConfig config) {
  if (auto confirmed = co_await run_authority(config.authority); !confirmed) co_return std::unexpected(confirmed.error());
  const auto primary = discovery::parse_url(config.primary_url);
  if (!primary) co_return fail("account-proxy-source-refused");
  if (auto checked = check_proxy_source_url(*primary, config.source_origin); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto strand = asio::make_strand(runtime.io_executor());
  boost::system::error_code error;
  auto acceptor = shell::listen_on_loopback(strand, error);
  // The port is known only after binding. The same error variable serves both calls, so one test
  // below covers a failed bind and a failed query.
  const auto local = error ? tcp::endpoint() : acceptor.local_endpoint(error);
  if (error) co_return fail("account-proxy-listen", error.message());
  auto session_token = random_lower_hex(kProxyTokenBytes);
  if (!session_token) co_return fail("account-proxy-entropy");
  const auto now = ProxyClock::now();
  ProxySession state{.session_token = std::move(*session_token),
                     .base_address = "http://127.0.0.1:" + std::to_string(local.port()),
                     .source_origin = std::move(config.source_origin),
                     .generation = config.generation,
                     .progressive = config.progressive,
                     .authority = config.authority,
                     .busy_notifier = std::move(config.busy_notifier),
                     .media_observer = std::move(config.media_observer),
                     .created_at = now,
                     .last_activity = now};
  // Works on the state before it is shared, so no lock is needed. This makes the first token,
  // which the next step names as primary.
  auto media_address = register_proxy_resources(state, *primary);
  if (!media_address) co_return std::unexpected(media_address.error());
  state.primary_token = media_address->substr(media_address->rfind('/') + 1);
  if (auto confirmed = co_await run_authority(config.authority); !confirmed) co_return std::unexpected(confirmed.error());
  std::shared_ptr<PreopenOutcome> preopen;
  // The session and the preopen task share one outcome: the task fills it and the first suitable
  // GET takes it. Progressive sessions have none and fetch on request.
  if (!state.progressive) state.preopened = preopen = std::make_shared<PreopenOutcome>();
  auto session = std::make_shared<Poisonable<ProxySession>>("account-proxy-state", std::move(state));
  auto server = std::make_shared<AccountProxyHandle::Server>(strand, runtime, std::move(acceptor), std::move(session),
                                                             std::move(config.own_origin), std::move(config.network));
  // Posted because the member set may be touched only on the strand. The preopen is entered before
  // the accept loop starts, so it is counted from the first connection on.
  asio::post(server->strand, [server, preopen] {
    if (preopen) server->start_preopen(preopen);
    asio::co_spawn(server->strand, server->accept_loop(), [server](std::exception_ptr failure) {
      // An exception skips the loop's own end mark. Setting it here as abnormal keeps a shutdown
      // from waiting forever.
      if (failure) server->end.finish(true);
    });
    asio::co_spawn(server->strand, server->expiry_ticks(), asio::detached);
  });
  co_return AccountProxyHandle(std::move(server), std::move(*media_address));
}

Result<void> renew_account_proxy(AccountProxyHandle& handle) {
  if (!handle.server_) return fail("account-proxy-expired");
  auto guard = handle.server_->session->lock();
  if (!guard) return fail("account-proxy-state");
  const auto now = ProxyClock::now();
  // Only free sessions, those of generation zero, can be renewed. A session that has already
  // expired is not brought back.
  if (!proxy_session_live(**guard, now) || handle.server_->end.ended() || handle.failed_ || (*guard)->generation != 0) {
    return fail("account-proxy-expired");
  }
  (*guard)->last_activity = now;
  return {};
}

// Gives the address only while it can still be played. A progressive session has none to offer
// here, even when it is live.
std::optional<std::string> live_media_address(AccountProxyHandle& handle) {
  if (!handle.server_ || handle.server_->end.ended() || handle.failed_) return std::nullopt;
  auto guard = handle.server_->session->lock();
  if (!guard || !proxy_session_live(**guard, ProxyClock::now()) || (*guard)->progressive) return std::nullopt;
  return handle.media_address_;
}

Result<std::uint64_t> current_proxy_generation(AccountProxyHandle& handle) {
  if (!handle.server_) return fail("account-proxy-state");
  auto guard = handle.server_->session->lock();
  if (!guard) return fail("account-proxy-state");
  return (*guard)->generation;
}

asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle) {
  if (!handle.server_) co_return Result<void>{};
  // A copy keeps the server alive across the wait, whatever becomes of the handle in the meantime.
  auto server = handle.server_;
  asio::post(server->strand, [server] { server->stop(); });
  // Tested after the stop has been posted, so even a handle marked as failed still asks its server
  // to end.
  if (handle.failed_) co_return fail("account-proxy-shutdown");
  co_await server->end.wait();
  // Remembered in the handle, so that later calls report the same failure and do not take the
  // ended server for a clean shutdown.
  if (server->end.abnormal()) handle.failed_ = true;
  if (handle.failed_) co_return fail("account-proxy-shutdown");
  auto guard = server->session->lock();
  if (!guard) co_return fail("account-proxy-state");
  (*guard)->resources.clear();
  (*guard)->manifest_aliases.clear();
  co_return Result<void>{};
}

}  // namespace zorvex::accounts
#pragma GCC diagnostic pop
