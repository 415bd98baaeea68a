/*
 * Serves one archive session's media over HTTP on the loopback address, reading from a local file
 * when the session has one and otherwise relaying an upstream reply. Listening binds a port,
 * stores the host value in the session and spawns an accept loop; an accepted connection carries
 * one request through head parsing, authority checks, the response head and a body sent in pieces.
 * Sockets, timers and the connection set belong to one strand, while the session state is read and
 * changed under its own lock. A racing event cancels a connection's socket operations, and the
 * coroutine that resumes then looks at `event`. To learn how the server ended, await
 * `stop_archive_proxy`; destroying the handle merely asks for the stop.
 */
#include "archives/archive_playback_proxy/proxy_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <set>

#include "archives/archive_playback_proxy/local_download_file.h"
#include "archives/archive_playback_proxy/proxy_request.h"
#include "archives/archive_playback_proxy/upstream_fetch.h"
#include "shell/loopback_server.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/task_end.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using SessionPtr = std::shared_ptr<ArchiveProxySession>;
// Makes an operation's error code part of the awaited tuple instead of an exception, so the loops
// below can tell a cancel, a timeout and a real failure apart.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits for a worker's answer for at most the proxy's wait limit: absent when none came in time.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> await_answer(std::shared_ptr<ArchiveWorkerAnswer<T>> answer) {
  // The callback owns a share of the answer, so the slot stays valid even when the wait gives up
  // before the worker sends.
  auto arm = [answer](std::function<void()> wake) { answer->slot.arm(std::move(wake)); };
  const bool woken = co_await shell::suspend_until_or(arm, kArchiveProxyWaitLimit);
  if (!woken) co_return std::nullopt;
  co_return answer->slot.take();
}

// One accepted connection. Runs on the server's strand; `cut` is how every racing event (stop,
// lease lost, the head deadline, client input) ends the connection's pending socket operations.
struct Connection {
  tcp::socket socket;
  asio::steady_timer timer;
  std::optional<std::string> event;  // the first racing event that ended the request
  // Set with `event`, for work of the request that runs on after it, unwaited.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  bool response_started = false;
  bool timed_out = false;
  bool done = false;

  Connection(tcp::socket accepted, const Strand& strand) : socket(std::move(accepted)), timer(strand) {}

  // The first reason wins: "canceled" followed by "owner-invalid" stays "canceled". Cancelling
  // completes pending operations with an error but leaves the socket open, because
  // `run_connection` does the closing.
  void cut(std::string why) {
    if (!event) event = std::move(why);
    ended->store(true);
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  // Cancels the socket's operations when `limit` passes before `disarm`.
  void arm(std::chrono::steady_clock::duration limit) {
    timed_out = false;
    timer.expires_after(limit);
    // A disarmed or replaced wait arrives with an error and returns before it touches the
    // connection, so only a deadline that really passed sets `timed_out`.
    timer.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  // Reports whether the deadline fired and clears the flag in the same step. Callers need this
  // because a timer's cancel looks like any other aborted operation in the error code.
  bool disarm() {
    timer.cancel();
    return std::exchange(timed_out, false);
  }
};

// An event outranks the result, so a write that fails because of a cut is logged under the cut's
// reason and not as "failed". The view may point into `event`, so the caller copies it.
std::string_view outcome_of(const std::optional<std::string>& event, const Result<void>& served) {
  if (event) return *event;
  return served ? "complete" : "failed";
}

// Sends what `work` ends with into `answer`; `keep` holds what the work refers to, so the work
// may outlive the request that started it.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, [[maybe_unused]] std::shared_ptr<const void> keep,
                              std::shared_ptr<ArchiveWorkerAnswer<T>> answer) {
  try {
    answer->send(co_await std::move(work));
  } catch (...) {
    // An exception still has to produce an answer; otherwise the waiter would sit until its limit
    // or an event instead of learning that the work was lost.
    answer->abandon();
  }
}

// One upstream piece; its arguments are its own copies.
asio::awaitable<Result<std::optional<std::string>>> read_chunk_of(ArchiveUpstreamAccess access,
                                                                  ArchiveUpstreamReply reply) {
  // The coroutine frame owns both values until the read ends, which matters when the waiter leaves
  // early and its own reply is destroyed.
  co_return co_await read_archive_upstream_chunk(access, reply);
}

// The authority step's end in the request trace.
void close_authority_phase(ArchiveRequestTrace& trace, const Result<void>& step) {
  // A timed-out step is marked in the trace as an authority timeout; other failures just close the
  // phase.
  if (!step && step.error().code == "archive-proxy-timeout") trace.timeout_boundary = TimeoutBoundary::authority;
  close_archive_request_phase(trace);
}

}  // namespace

// Used as a gate between awaits: the lease can end during any suspension, so a result from before
// one proves nothing about the state after it.
Result<void> check_archive_proxy_lease(ArchiveProxySession& session) {
  return session.locked([](const ArchiveProxySessionState& state) -> Result<void> {
    if (!archive_proxy_session_alive(state)) return fail("archive-proxy-expired");
    return {};
  });
}

// Asks a session worker to confirm authority and waits for its verdict. Success needs four things
// in order: earlier work reaped, a new worker admitted, a good answer within the wait limit, and a
// lease that is still alive afterwards.
asio::awaitable<Result<void>> archive_proxy_authority_step(SessionPtr session) {
  if (auto reaped = co_await join_archive_proxy_work(session); !reaped) co_return reaped;
  auto answer = std::make_shared<ArchiveWorkerAnswer<Result<void>>>();
  const auto executor = co_await asio::this_coro::executor;
  // The refusal check and the spawn share one locked call, so the state cannot change between
  // being judged fit and receiving the worker.
  auto admitted = session->locked([&](ArchiveProxySessionState& state) -> Result<void> {
    if (const auto refusal = archive_proxy_worker_refusal(state)) {
      return fail(*refusal == WorkerRefusal::full ? "archive-proxy-work-limit" : "archive-proxy-expired");
    }
    spawn_archive_proxy_worker(state, executor, run_archive_authority_worker(state.authority, answer));
    return {};
  });
  if (!admitted) co_return admitted;
  auto answered = co_await await_answer(answer);
  // Three layers are peeled in turn: no answer within the limit, a worker that ended without
  // giving one, and a verdict that is itself an error.
  if (!answered) co_return fail("archive-proxy-timeout", "authority");
  if (!*answered) co_return fail("archive-proxy-authority-lost");
  if (!**answered) co_return std::move(**answered);
  // The lease may have run out while the worker was busy, so a good verdict alone is not enough.
  co_return check_archive_proxy_lease(*session);
}

// The origin is echoed as given, so the caller must have one; `serve` refuses a preflight that
// lacks it before calling this.
std::string archive_preflight_head(std::string_view origin) {
  return "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + std::string(origin) +
         "\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Range\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// `start`, `end` and `size` matter only when `ranged` is set. For start 100, end 199, length 100
// and size 1000 the head carries status 206, Content-Length 100 and "Content-Range: bytes
// 100-199/1000"; without a range it carries status 200 and no Content-Range.
std::string archive_media_head(bool ranged, std::uint64_t start, std::uint64_t end, std::uint64_t length,
                               std::uint64_t size, std::string_view media_type,
                               const std::optional<std::string>& origin) {
  std::string head = std::string("HTTP/1.1 ") + (ranged ? "206" : "200") + " OK\r\nContent-Type: " +
                     std::string(media_type) + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nAccept-Ranges: bytes\r\nConnection: close\r\nCache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n";
  if (ranged) {
    head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
            "\r\n";
  }
  if (origin) {
    // Browsers hide most cross-origin response headers from scripts unless they are exposed, and
    // Vary tells caches that the response depends on the request's Origin.
    head += "Access-Control-Allow-Origin: " + *origin +
            "\r\nAccess-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges\r\nVary: Origin\r\n";
  }
  return head + "\r\n";
}

// Owned jointly by the handle, the accept loop's completion handler and tasks started through
// `unless_ended`, so it can outlive the handle while it winds down. Members without their own lock
// or atomic rely on the strand.
struct ArchiveProxyHandle::Server : std::enable_shared_from_this<ArchiveProxyHandle::Server> {
  shell::Runtime& runtime;
  ArchiveUpstreamAccess access;
  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  SessionPtr session;
  std::set<std::shared_ptr<Connection>> connections;  // on the strand only
  bool stopping = false;                              // the stop signal; never cleared
  // The same signal for readers off the strand.
  std::shared_ptr<std::atomic<bool>> stop_signal = std::make_shared<std::atomic<bool>>(false);
  // Set when a connection's coroutine ends by an exception; the accept loop turns it into the
  // server's outcome once all connections have left.
  bool client_join_failed = false;
  shell::TaskEnd end;
  Result<void> outcome;  // set before `end` finishes

  // `tick` is built from the member `strand`, which is declared earlier and so already
  // initialised; the parameter `on` has been moved from by then.
  Server(shell::Runtime& rt, ArchiveUpstreamAccess upstream_access, Strand on, tcp::acceptor bound, SessionPtr shared)
      : runtime(rt), access(std::move(upstream_access)), strand(std::move(on)), acceptor(std::move(bound)), tick(strand), session(std::move(shared)) {}

  // Runs on the strand and may run more than once, since the lease ticks, the accept loop and a
  // requested stop all call it. Closing the acceptor makes a pending accept fail, which ends the
  // loop. Connections are cut here but erased later by their own completion handlers, so the set
  // does not change during the iteration.
  void stop() {
    stopping = true;
    stop_signal->store(true);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tick.cancel();
    for (const auto& connection : connections) connection->cut("canceled");
  }
  void request_stop() {
    // Raised here as well as in `stop`, so readers on other threads see the request at once and
    // not when the strand gets to the posted call. The posted call holds the server alive, as the
    // handle may be in its destructor.
    stop_signal->store(true);
    asio::post(strand, [self = shared_from_this()] { self->stop(); });
  }

  bool admit(const tcp::socket& socket) {
    boost::system::error_code error;
    // This fails when the client has already gone, and the connection is then refused.
    const auto peer = socket.remote_endpoint(error);
    // The new connection is not in the set yet, so refusing at equality keeps the set from growing
    // past the limit.
    if (error || stopping || connections.size() >= kArchiveProxyConnectionLimit) return false;
    if (!peer.address().is_v4() || peer.address().to_v4() != asio::ip::address_v4::loopback()) return false;
    return archive_proxy_session_alive(*session);
  }

  // Ends the whole server when the session dies, even if no client ever connects. `stop` cancels
  // the timer, which wakes this coroutine with an error, so it need not sit out the current tick.
  asio::awaitable<void> lease_ticks() {
    while (!stopping) {
      tick.expires_after(kArchiveProxyTick);
      auto [error] = co_await tick.async_wait(kTuple);
      if (error || stopping) break;
      if (!archive_proxy_session_alive(*session)) break;
    }
    stop();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // The completion handler's share of the server lasts as long as the ticks run, since the
    // coroutine itself holds a bare `this`.
    asio::co_spawn(strand, lease_ticks(), [self](std::exception_ptr) {});
    while (!stopping) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) break;
      if (!admit(socket)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), strand);
      connections.insert(connection);
      // The entry is erased after the coroutine has ended, so an empty set means no
      // `run_connection` is still in progress. The handler's shares keep the server and the
      // connection alive until then.
      asio::co_spawn(strand, run_connection(connection), [self, connection](std::exception_ptr failure) {
        if (failure) self->client_join_failed = true;
        self->connections.erase(connection);
      });
    }
    // The loop can also end through an accept error that nobody asked for; stopping here makes the
    // ticks and the open connections end in that case too.
    stop();
    asio::steady_timer wait(strand);
    // Nothing signals that the set became empty, so it is polled. Session work is joined after the
    // connections have gone, and the server counts as ended only after both.
    while (!connections.empty()) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(kTuple);
    }
    auto joined = co_await join_all_archive_proxy_work(session);
    // A failed join of session work takes precedence over a failed connection; with neither,
    // `outcome` keeps its initial success.
    if (!joined) {
      outcome = std::unexpected(joined.error());
    } else if (client_join_failed) {
      outcome = fail("archive-proxy-client-join-failed");
    }
  }

  // Every 50 ms while the connection runs: a lost lease ends it.
  asio::awaitable<void> watch_lease(std::shared_ptr<Connection> connection) {
    asio::steady_timer timer(strand);
    // Apart from a lost lease, `done` is the way out, so `run_connection` must set it on its
    // returns after the spawn. The shared pointer may keep the connection for up to one step
    // longer.
    while (!connection->done) {
      if (!archive_proxy_session_alive(*session)) {
        connection->cut("owner-invalid");
        co_return;
      }
      timer.expires_after(kArchiveProxyLeaseWatchStep);
      co_await timer.async_wait(kTuple);
    }
  }

  asio::awaitable<Result<ArchiveProxyRequest>> read_request(Connection& connection) {
    std::string held;
    std::array<char, kArchiveProxyReadSize> piece{};
    while (true) {
      auto [error, size] = co_await connection.socket.async_read_some(asio::buffer(piece), kTuple);
      // The head deadline and a cut both cancel the read, so they surface here as an error. The
      // client gets no reply in these cases, just a closed connection.
      if (connection.event || error || size == 0) co_return fail("archive-proxy-refused", "head read");
      // Tested before appending, so `held` never grows past the limit; a head of exactly the limit
      // is still accepted.
      if (held.size() + size > kArchiveProxyHeadLimit) co_return fail("archive-proxy-refused", "head too long");
      held.append(piece.data(), size);
      auto progress = archive_proxy_head_progress(held);
      if (!progress) co_return std::unexpected(progress.error());
      if (*progress == HeadProgress::complete) break;
    }
    // The parser compares the request with session state, so it runs inside the lock and sees one
    // consistent state.
    co_return session->locked([&](const ArchiveProxySessionState& state) { return parse_archive_proxy_request(held, state); });
  }

  // Takes one connection from its first byte to its close. The trace begins only once a request
  // has been parsed, so unreadable heads leave no request line.
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection) {
    // A stop may have run between the spawn and this first step. Its cut found no pending
    // operation to cancel, so the flag has to be tested here.
    if (stopping) co_return connection->close();
    asio::co_spawn(strand, watch_lease(connection), [connection](std::exception_ptr) {});
    // One deadline covers the whole head, not each read, so a client that sends a byte at a time
    // cannot stretch it.
    connection->arm(kArchiveProxyWaitLimit);
    auto request = co_await read_request(*connection);
    connection->disarm();
    if (!request || connection->event) {
      connection->done = true;
      co_return connection->close();
    }
    auto trace = begin_archive_request_trace(*session, archive_trace_request(*request));
    write_archive_request_line(format_archive_request_line(trace, "start", std::nullopt, archive_proxy_session_alive(*session)));
    // Starts after the head has been read, because two reads on the same socket would compete for
    // its bytes.
    watch_client(connection);
    auto served = co_await serve(*connection, *request, trace);
    const auto event = std::string(outcome_of(connection->event, served));
    // "failed" implies that no event occurred and `served` holds an error, which is what makes
    // reading its code below valid.
    const bool failed = event == "failed";
    const bool owner_current = !stopping && archive_proxy_session_alive(*session);
    std::optional<std::string> code;
    if (failed) code = served.error().code;
    write_archive_request_line(format_archive_request_line(trace, event, code, owner_current));
    // A failure reply fits only where no response has begun. Once the head has gone out, closing
    // the connection is the sole sign of failure left, for instance a body shorter than its
    // Content-Length.
    if (failed && !connection->response_started) {
      connection->arm(kArchiveProxyWaitLimit);
      co_await asio::async_write(connection->socket, asio::buffer(kArchiveProxyFailureReply), kTuple);
      connection->disarm();
    }
    // Set before closing, so that the pending client read, which the close ends, is not taken for
    // an event of the client.
    connection->done = true;
    connection->close();
  }

  // A byte from the client, its end or a read error ends the request.
  void watch_client(const std::shared_ptr<Connection>& connection) {
    // The buffer is shared with the handler because the read stays pending long after this method
    // returns.
    auto byte = std::make_shared<char>();
    connection->socket.async_read_some(asio::buffer(byte.get(), 1), [connection, byte](const boost::system::error_code& error,
                                                                                       std::size_t size) {
      // A cancelled read says nothing about the client, and neither does one that completes after
      // the request is done.
      if (connection->done || error == asio::error::operation_aborted) return;
      if (error == asio::error::eof) return connection->cut("consumer-closed");
      if (error) return connection->cut("consumer-read-failed");
      if (size > 0) connection->cut("consumer-input");
    });
  }

  asio::awaitable<Result<void>> write_head(Connection& connection, const std::string& head, ArchiveRequestTrace& trace) {
    // Set before the write, since part of the head may leave even when the write fails, and a
    // failure reply must not follow it.
    connection.response_started = true;
    trace.response_start = ArchiveProxyClock::now();
    enter_archive_request_phase(trace, RequestPhase::headers);
    connection.arm(kArchiveProxyWaitLimit);
    auto [error, written] = co_await asio::async_write(connection.socket, asio::buffer(head), kTuple);
    // A write cancelled by the deadline also reports an error, so lateness is tested first to give
    // it the timeout code. The bytes are counted before either test, so a partial head still shows
    // in the trace.
    const bool late = connection.disarm();
    count_archive_request_bytes(trace, written, false);
    close_archive_request_phase(trace);
    if (late) {
      trace.timeout_boundary = TimeoutBoundary::socket;
      co_return fail("archive-proxy-write-timeout");
    }
    if (error || written != head.size()) co_return fail("archive-proxy-write-failed");
    trace.headers_complete = true;
    co_return Result<void>{};
  }

  // Runs `work` as a task of its own and waits for it while no racing event (stop, lease, client)
  // has ended the request. Outer absent: an event ended it first, and the task runs on to its own
  // end unwaited (its workers are reaped or joined with the session's); inner absent: the task
  // was lost.
  template <class T>
  asio::awaitable<std::optional<std::optional<T>>> unless_ended(Connection& connection, asio::awaitable<T> work) {
    // The answer and the task are shared with nothing on this coroutine's frame, so leaving early
    // does not pull state from under a task that is still running.
    auto answer = std::make_shared<ArchiveWorkerAnswer<T>>();
    auto delivery = deliver(std::move(work), shared_from_this(), answer);
    asio::co_spawn(strand, std::move(delivery), [](std::exception_ptr) {});
    auto arm = [answer](std::function<void()> wake) { answer->slot.arm(std::move(wake)); };
    // A cut does not wake this wait; the wait is limited to one watch step and `event` is looked
    // at in between. An answer that arrives in the same step as an event is still returned, so
    // callers test `event` again themselves.
    while (!connection.event) {
      if (!co_await shell::suspend_until_or(arm, kArchiveProxyLeaseWatchStep)) continue;
      auto answered = answer->slot.take();
      if (!answered) continue;
      co_return std::move(*answered);
    }
    co_return std::nullopt;
  }

  // The serving loop's authority step, framed by the trace's "authority" phase. A racing event
  // ends its wait at once; the request's outcome is then that event.
  asio::awaitable<Result<void>> run_archive_proxy_work(Connection& connection, ArchiveRequestTrace& trace) {
    enter_archive_request_phase(trace, RequestPhase::authority);
    // Named, not a temporary of the co_await expression (g++ 12 may destroy one twice).
    auto work = archive_proxy_authority_step(session);
    auto raced = co_await unless_ended(connection, std::move(work));
    // An absent outer value means an event ended the wait, an absent inner one that the task was
    // lost. The "request ended" code does not reach the request line, because the event takes its
    // place in `outcome_of`.
    Result<void> step = !raced ? fail("archive-proxy-refused", "request ended")
                        : !*raced ? fail("archive-proxy-authority-lost")
                                  : std::move(**raced);
    close_authority_phase(trace, step);
    co_return step;
  }

  // The upstream fetch of one request (name resolution, authority steps and the wait for the
  // response head), ended at once by a racing event.
  asio::awaitable<Result<ArchiveUpstreamReply>> fetch_upstream(Connection& connection,
                                                               std::optional<ArchiveByteRange> range) {
    // Captures the shared flag and not the connection, as the fetch may go on after the connection
    // is gone and still needs to see that it was abandoned.
    auto abandoned = [ended = connection.ended] { return ended->load(); };
    auto work = archive_proxy_upstream(access, session, range, abandoned);
    auto raced = co_await unless_ended(connection, std::move(work));
    if (!raced) co_return fail("archive-proxy-refused", "request ended");
    if (!*raced) co_return fail("archive-proxy-network", "fetch lost");
    co_return std::move(**raced);
  }

  // A player that stops reading is waited for while the session lives, looked at every 2 s.
  asio::awaitable<Result<void>> pump_body(Connection& connection, std::string_view bytes, ArchiveRequestTrace& trace) {
    while (!bytes.empty()) {
      if (auto live = check_archive_proxy_lease(*session); !live) co_return live;
      enter_archive_request_phase(trace, RequestPhase::socket_write);
      connection.arm(kArchiveProxyStallCheck);
      auto [error] = co_await connection.socket.async_wait(tcp::socket::wait_write, kTuple);
      // A stall cancels the wait and so also produces an error; only an error without a stall is a
      // failure.
      const bool stalled = connection.disarm();
      if (connection.event) co_return fail("archive-proxy-write-failed", "request ended");
      if (!stalled && error) co_return fail("archive-proxy-write-failed");
      if (auto step = co_await run_archive_proxy_work(connection, trace); !step) co_return step;
      if (auto live = check_archive_proxy_lease(*session); !live) co_return live;
      // Skipped only now, so the authority step and the lease check also run in rounds where the
      // player takes nothing.
      if (stalled) continue;
      enter_archive_request_phase(trace, RequestPhase::socket_write);
      boost::system::error_code write_error;
      // Keeps `write_some` from blocking the strand's thread if the buffer filled up during the
      // authority step; would_block then leads to another round with no bytes dropped.
      connection.socket.non_blocking(true, write_error);
      const auto written = connection.socket.write_some(asio::buffer(bytes), write_error);
      if (write_error == asio::error::would_block || write_error == asio::error::try_again) continue;
      if (write_error || written == 0) co_return fail("archive-proxy-write-failed");
      count_archive_request_bytes(trace, written, true);
      bytes.remove_prefix(written);
    }
    co_return Result<void>{};
  }

  // Reads one piece of the local file through a blocking job on the runtime, so disk access does
  // not hold up the strand. The worker is registered with the session, and the caller reaps
  // earlier work before asking for a new one.
  asio::awaitable<Result<std::string>> read_chunk(const std::shared_ptr<const VerifiedDownloadFile>& file, std::uint64_t offset,
                                                  std::uint64_t length) {
    auto answer = std::make_shared<ArchiveWorkerAnswer<Result<std::string>>>();
    auto& pool = runtime;
    auto worker = [&pool, file, offset, length, answer]() -> asio::awaitable<void> {
      auto job = [file, offset, length] { return read_local_download_range(*file, offset, length); };
      try {
        answer->send(co_await shell::run_blocking(pool, job));
      } catch (...) {
        // Abandoning wakes the waiting reader, and rethrowing makes the worker end as failed
        // instead of finished.
        answer->abandon();
        throw;
      }
    };
    auto spawned = session->locked([&](ArchiveProxySessionState& state) -> Result<void> {
      // Unlike in the authority step, any refusal is reported under the one work-limit code.
      if (archive_proxy_worker_refusal(state)) return fail("archive-proxy-work-limit");
      spawn_archive_proxy_worker(state, strand, worker());
      return {};
    });
    if (!spawned) co_return std::unexpected(spawned.error());
    auto answered = co_await await_answer(answer);
    if (!answered) co_return fail("archive-proxy-timeout", "file chunk");
    if (!*answered) co_return fail("archive-download-file-worker-failed");
    co_return std::move(**answered);
  }

  // Authority is confirmed before anything is answered, preflights included. Where an event has
  // ended the request, the method may return plain success, since the outcome is then taken from
  // the event and not from this result.
  asio::awaitable<Result<void>> serve(Connection& connection, const ArchiveProxyRequest& request,
                                      ArchiveRequestTrace& trace) {
    if (auto step = co_await run_archive_proxy_work(connection, trace); !step) co_return step;
    if (connection.event) co_return Result<void>{};
    if (request.is_options) {
      if (!request.origin) co_return fail("archive-proxy-refused", "preflight without origin");
      co_return co_await write_head(connection, archive_preflight_head(*request.origin), trace);
    }
    struct Media {
      std::shared_ptr<const VerifiedDownloadFile> file;
      std::uint64_t size;
      std::string_view type;
    };
    // Takes what the response needs in one locked call, so that the lock is not held across the
    // awaits below.
    auto media = session->locked([](const ArchiveProxySessionState& state) {
      return Media{state.local_file, state.expected_size, state.media_type};
    });
    if (!media) co_return std::unexpected(media.error());
    const std::optional<ArchiveByteRange> range =
        request.has_range ? std::optional<ArchiveByteRange>(ArchiveByteRange{request.range_start, request.range_end})
                          : std::nullopt;
    std::optional<ArchiveUpstreamReply> upstream;
    // Both range ends are inclusive: 100 to 199 is 199 - 100 + 1 = 100 bytes.
    std::uint64_t length = request.has_range ? request.range_end - request.range_start + 1 : media->size;
    if (!media->file) {
      enter_archive_request_phase(trace, RequestPhase::open);
      auto reply = co_await fetch_upstream(connection, range);
      if (connection.event) co_return Result<void>{};
      if (!reply) co_return std::unexpected(reply.error());
      // The upstream head is checked against the range, size and type the session expects before
      // any response byte is sent, so a mismatch can still be answered with the failure reply. The
      // checked length replaces the computed one.
      auto checked = check_archive_media_reply(reply->head, range, media->size, media->type);
      if (!checked) co_return std::unexpected(checked.error());
      length = *checked;
      upstream = std::move(*reply);
    }
    trace.expected_known = true;
    trace.expected_bytes = length;
    // Opening upstream can take a while, so authority is confirmed again just before the response
    // head leaves.
    if (auto step = co_await run_archive_proxy_work(connection, trace); !step) co_return step;
    if (connection.event) co_return Result<void>{};
    const auto head = archive_media_head(request.has_range, request.range_start, request.range_end, length, media->size,
                                         media->type, request.origin);
    if (auto written = co_await write_head(connection, head, trace); !written) co_return written;
    // A HEAD request gets the same head as a GET, Content-Length included. Without a local file
    // the upstream has been opened for it too, so its reply was checked in the same way.
    if (request.is_head) co_return Result<void>{};
    // Separate statements: g++ 12 may destroy a temporary of a co_await expression twice.
    Result<void> body;
    if (upstream) {
      body = co_await relay_upstream(connection, *upstream, length, trace);
    } else {
      const std::shared_ptr<const VerifiedDownloadFile>& file = media->file;
      // Without a range the file is sent from its first byte, and `length` is then the full
      // expected size.
      const std::uint64_t first = request.has_range ? request.range_start : 0;
      body = co_await relay_local(connection, file, first, length, trace);
    }
    if (connection.event) co_return Result<void>{};
    co_return body;
  }

  // Alternates between reading one chunk and pumping it out. The next read waits until the client
  // has taken the previous chunk, so a slow player slows the upstream reading instead of filling
  // memory.
  asio::awaitable<Result<void>> relay_upstream(Connection& connection, const ArchiveUpstreamReply& reply,
                                               std::uint64_t length, ArchiveRequestTrace& trace) {
    std::uint64_t received = 0;
    for (;;) {
      enter_archive_request_phase(trace, RequestPhase::upstream_read);
      auto work = read_chunk_of(access, reply);
      auto read = co_await unless_ended(connection, std::move(work));
      if (connection.event || !read) co_return Result<void>{};
      if (!*read) co_return fail("archive-proxy-network", "read lost");
      auto chunk = std::move(**read);
      if (!chunk) {
        // Marks an upstream read timeout in the trace, so it can be told from timeouts at the
        // client socket or in the authority step.
        if (chunk.error().code == "archive-proxy-read-timeout") trace.timeout_boundary = TimeoutBoundary::upstream_read;
        co_return std::unexpected(chunk.error());
      }
      if (!*chunk) {
        // An empty chunk value is the end of the stream. If 1000 bytes were promised and 900 came,
        // the body counts as truncated, although those 900 have already been sent.
        if (received == length) co_return Result<void>{};
        co_return fail("archive-media-truncated");
      }
      if ((*chunk)->size() > kLocalRangeReadLimit) co_return fail("archive-proxy-chunk-limit");
      received += (*chunk)->size();
      // Tested before pumping, so the client never receives more than the Content-Length it was
      // promised; with 900 of 1000 bytes received, a chunk of 200 is dropped whole.
      if (received > length) co_return fail("archive-media-size-changed");
      if (auto pumped = co_await pump_body(connection, **chunk, trace); !pumped) co_return pumped;
    }
  }

  asio::awaitable<Result<void>> relay_local(Connection& connection, const std::shared_ptr<const VerifiedDownloadFile>& file,
                                            std::uint64_t offset, std::uint64_t length, ArchiveRequestTrace& trace) {
    // Rules out a sum that wraps around, which would put `stop_at` below `offset` and end the loop
    // with nothing sent.
    if (offset > UINT64_MAX - length) co_return fail("archive-proxy-refused", "range end");
    const std::uint64_t stop_at = offset + length;
    while (offset < stop_at) {
      if (auto step = co_await run_archive_proxy_work(connection, trace); !step) co_return step;
      enter_archive_request_phase(trace, RequestPhase::local_read);
      const auto piece = std::min<std::uint64_t>(stop_at - offset, kLocalRangeReadLimit);
      // The previous read's worker is reaped before the next one is requested, as `read_chunk`
      // fails at once when the session refuses a worker.
      if (auto reaped = co_await join_archive_proxy_work(session); !reaped) co_return reaped;
      auto chunk = co_await read_chunk(file, offset, piece);
      if (connection.event) co_return Result<void>{};
      if (!chunk) co_return std::unexpected(chunk.error());
      if (auto pumped = co_await pump_body(connection, *chunk, trace); !pumped) co_return pumped;
      // Advances by the bytes received, not by those asked for, so a short chunk is continued from
      // where it really ended.
      offset += chunk->size();
    }
    co_return Result<void>{};
  }
};

ArchiveProxyHandle::ArchiveProxyHandle(std::shared_ptr<Server> server, std::string media_address)
    : server_(std::move(server)), media_address_(std::move(media_address)) {}
ArchiveProxyHandle::ArchiveProxyHandle(ArchiveProxyHandle&&) noexcept = default;
ArchiveProxyHandle& ArchiveProxyHandle::operator=(ArchiveProxyHandle&&) noexcept = default;
// Stays true until the accept loop has finished, which includes the time a requested stop spends
// draining connections and workers.
bool ArchiveProxyHandle::accepting() const { return server_ && !server_->end.ended(); }

std::function<bool()> ArchiveProxyHandle::stop_raised() const {
  // A handle without a server counts as stopped. Otherwise the returned function holds just the
  // flag, so it can be called after the handle and the server are gone.
  if (!server_) return [] { return true; };
  return [signal = server_->stop_signal] { return signal->load(); };
}

ArchiveProxyHandle::~ArchiveProxyHandle() {
  // A destructor cannot await, so the stop is only requested; the accept loop's completion handler
  // keeps the server alive until the loop has ended.
  if (server_) server_->request_stop();
}

asio::awaitable<Result<ArchiveProxyHandle>> listen_archive_proxy(shell::Runtime& runtime, SessionPtr session,
                                                                 ArchiveProxyClock::time_point deadline,
                                                                 ArchiveUpstreamAccess access) {
  // Changes this coroutine's own copy of the access, which is later moved into the server.
  access.runtime = &runtime;
  auto strand = asio::make_strand(runtime.io_executor());
  boost::system::error_code error;
  auto acceptor = shell::listen_on_loopback(strand, error);
  if (error) co_return fail("archive-proxy-refused", "bind");
  const auto local = acceptor.local_endpoint(error);
  if (error) co_return fail("archive-proxy-refused", "local address");
  const std::string host_value = "127.0.0.1:" + std::to_string(local.port());
  // With the deadline passed, no server is started, but the session's work is still joined. A
  // failed join is reported in place of the timeout.
  if (ArchiveProxyClock::now() >= deadline) {
    acceptor.close(error);
    auto joined = co_await join_all_archive_proxy_work(session);
    co_return joined ? fail("archive-proxy-timeout", "listen") : std::unexpected(joined.error());
  }
  // The host value is stored before the accept loop is spawned, so it is in place when the first
  // request is parsed against the session state.
  auto address = session->locked([&](ArchiveProxySessionState& state) {
    state.host_value = host_value;
    return "http://" + host_value + state.expected_path;
  });
  if (!address) co_return std::unexpected(address.error());
  auto server = std::make_shared<ArchiveProxyHandle::Server>(runtime, std::move(access), strand, std::move(acceptor), session);
  // The handler owns a share of the server for the loop's whole run. It records the failure before
  // finishing `end`, because finishing releases a waiting `stop_archive_proxy`, which then reads
  // `outcome`.
  asio::co_spawn(strand, server->accept_loop(), [server](std::exception_ptr failure) {
    if (failure) server->outcome = fail("archive-proxy-stop-unconfirmed", "accept loop failed");
    server->end.finish(failure != nullptr);
  });
  co_return ArchiveProxyHandle(server, std::move(*address));
}

// Requests the stop and waits until the accept loop has drained connections and joined workers.
// Calling it again after a confirmed stop succeeds at once; after an unconfirmed one it fails
// again without waiting.
asio::awaitable<Result<void>> stop_archive_proxy(ArchiveProxyHandle& handle) {
  if (!handle.server_) co_return handle.stop_unconfirmed_ ? fail("archive-proxy-stop-unconfirmed") : Result<void>{};
  handle.server_->request_stop();
  if (handle.stop_unconfirmed_) co_return fail("archive-proxy-stop-unconfirmed");
  co_await handle.server_->end.wait();
  // Confirmation needs both a loop that ended without an exception and a clean outcome; a failed
  // join or a connection that ended by an exception leaves the stop unconfirmed.
  if (handle.server_->end.abnormal() || !handle.server_->outcome) {
    handle.stop_unconfirmed_ = true;
    co_return fail("archive-proxy-stop-unconfirmed", handle.server_->outcome ? "" : handle.server_->outcome.error().code);
  }
  // Released only after confirmation, and the empty pointer is what lets later calls return
  // success.
  handle.server_.reset();
  co_return Result<void>{};
}

}  // namespace zorvex::archives
