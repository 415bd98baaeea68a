/*
 * Exercises the session lease, the worker list and the request trace. The boundary and timing
 * cases pass explicit time points, so they reach limits of a day without sleeping. The worker
 * tests hold their tasks at gates to control when each one ends, then let the context run briefly
 * so that the handles are marked before a reap looks at them. The lease watch runs against real
 * timers.
 */
#include "archives/archive_playback_proxy/proxy_session.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "archives/archive_playback_proxy/request_trace.h"
#include "shell/await_in_test.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Passes the lease test at `start`: both times are equal to it and a liveness check is set,
// without which the session would count as lost. Generation 7 is the value the trace tests expect
// to read back.
ArchiveProxySessionState live_state(ArchiveProxyClock::time_point start) {
  ArchiveProxySessionState state;
  state.created = start;
  state.touched = start;
  state.liveness = [] { return true; };
  state.generation = 7;
  return state;
}

std::shared_ptr<ArchiveProxySession> live_session() {
  return std::make_shared<ArchiveProxySession>(live_state(ArchiveProxyClock::now()));
}

void poison(ArchiveProxySession& session) {
  // The explicit int return type takes the non-void branch of `locked`. The exception does not
  // escape: the lock catches it, marks the session poisoned and returns the error checked below.
  auto thrown = session.locked([](ArchiveProxySessionState&) -> int { throw std::runtime_error("holder failed"); });
  ASSERT_EQ(thrown.error().code, "archive-proxy-refused");
}

std::size_t worker_count(ArchiveProxySession& session) {
  return session.locked([](const ArchiveProxySessionState& state) { return state.workers.size(); }).value();
}

TEST(ArchiveProxySession, LeaseTestAtItsBoundaries) {
  const auto start = ArchiveProxyClock::now();
  auto state = live_state(start);
  const struct {
    std::chrono::milliseconds since_touched;
    std::chrono::seconds age;
    bool alive;
  } cases[] = {
      {59'999ms, 60s, true},    // 59 whole seconds since the renewal
      {60'000ms, 60s, false},   // 60 whole seconds
      {1s, 86'399s, true},      // renewed a second ago, nearly a day old
      {1s, 86'400s, false},     // a day old, whatever the renewals
  };
  for (const auto& c : cases) {
    state.created = start;
    // Places the last touch so that the gap at the moment of the test is since_touched. In the
    // first row that is start + 60 s - 59.999 s = start + 1 ms, tested at start + 60 s. In the
    // last row the touch is only 1 s old, so the refusal comes from the age alone.
    state.touched = start + c.age - c.since_touched;
    EXPECT_EQ(archive_proxy_session_alive(state, start + c.age), c.alive) << c.since_touched.count() << " " << c.age.count();
  }
  // With touched and created both at `start` again, neither time limit can fail, so the two
  // refusals below come from the revoked flag and the liveness check alone.
  state.touched = start;
  state.revoked = true;
  EXPECT_FALSE(archive_proxy_session_alive(state, start));
  state.revoked = false;
  state.liveness = [] { return false; };
  EXPECT_FALSE(archive_proxy_session_alive(state, start));
}

TEST(ArchiveProxySession, PoisonedSessionRefusesAndLosesItsLease) {
  auto session = live_session();
  EXPECT_TRUE(archive_proxy_session_alive(*session));
  poison(*session);
  EXPECT_FALSE(archive_proxy_session_alive(*session));
  // Even a body that does nothing is refused, because the poison flag is read before the body
  // runs.
  EXPECT_EQ(session->locked([](ArchiveProxySessionState&) {}).error().code, "archive-proxy-refused");
  // The join fails at its first lock and returns that error before it waits for anything.
  EXPECT_EQ(testing::await_in_test(join_archive_proxy_work(session)).error().code, "archive-proxy-refused");
  // The trace still begins, numbered 0 in generation 0.
  const auto trace = begin_archive_request_trace(*session, {});
  EXPECT_EQ(trace.generation, 0u);
  EXPECT_EQ(trace.request, 0u);
}

// A worker that waits until `gate` ends, then returns or throws.
asio::awaitable<void> gated_worker(std::shared_ptr<shell::TaskEnd> gate, bool throws) {
  co_await gate->wait();
  if (throws) throw std::runtime_error("worker failed");
}

// Lets the spawned tasks of this context run until they are blocked again.
asio::awaitable<void> settle() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A reap takes only handles that have already ended. The pause gives a released worker time to
  // resume and return, and its completion callback time to end the handle.
  timer.expires_after(5ms);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ArchiveProxySession, SixteenLiveWorkersFillTheListUntilOneIsReaped) {
  auto session = live_session();
  std::vector<std::shared_ptr<shell::TaskEnd>> gates;
  // The lambda stays a named local because the coroutine reaches its captures through the lambda
  // object, which must outlive the whole run.
  auto run = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 16; ++i) {
      auto gate = gates.emplace_back(std::make_shared<shell::TaskEnd>());
      auto spawned = session->locked([&](ArchiveProxySessionState& state) {
        // The spawn does not test the limit itself, so the check and the spawn share one lock. The
        // last pass asks with 15 workers listed, which is still allowed.
        EXPECT_FALSE(archive_proxy_worker_refusal(state).has_value());
        spawn_archive_proxy_worker(state, executor, gated_worker(gate, false));
      });
      EXPECT_TRUE(spawned);
    }
    EXPECT_EQ(session->locked([](const ArchiveProxySessionState& s) { return archive_proxy_worker_refusal(s); }).value(),
              WorkerRefusal::full);
    EXPECT_TRUE(co_await join_archive_proxy_work(session));  // nothing finished: nothing reaped
    EXPECT_EQ(worker_count(*session), 16u);
    // Finishing the gate only wakes the worker. Its own handle ends after the coroutine returns,
    // so the join has to come after the settle.
    gates[3]->finish();
    co_await settle();
    EXPECT_TRUE(co_await join_archive_proxy_work(session));
    EXPECT_EQ(worker_count(*session), 15u);
    // With 15 listed the count is below the limit of 16 again, so the reaped slot can be reused.
    EXPECT_FALSE(session->locked([](const ArchiveProxySessionState& s) { return archive_proxy_worker_refusal(s); })
                     .value()
                     .has_value());
    // Releases the 15 workers still waiting. No settle is needed before the next join, since it
    // takes running workers too and waits for them.
    for (auto& gate : gates) gate->finish();
    EXPECT_TRUE(co_await join_all_archive_proxy_work(session));
    EXPECT_EQ(worker_count(*session), 0u);
  };
  testing::await_in_test(run());
}

TEST(ArchiveProxySession, AWorkerThatFailsRevokesItsSessionAtTheNextReap) {
  auto session = live_session();
  auto run = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<shell::TaskEnd>();
    EXPECT_TRUE(session->locked([&](ArchiveProxySessionState& state) {
      spawn_archive_proxy_worker(state, executor, gated_worker(gate, true));
    }));
    // The worker resumes, throws, and its completion callback ends the handle abnormally. That
    // touches only the handle; the session's revoked flag changes when a join examines it.
    gate->finish();
    co_await settle();
    EXPECT_TRUE(archive_proxy_session_alive(*session));  // nothing noticed before the reap
    EXPECT_EQ((co_await join_archive_proxy_work(session)).error().code, "archive-proxy-work-join-failed");
    EXPECT_FALSE(archive_proxy_session_alive(*session));
    // The reap has emptied the list, so this refusal comes from the revocation and not from the
    // worker count.
    EXPECT_EQ(session->locked([](const ArchiveProxySessionState& s) { return archive_proxy_worker_refusal(s); }).value(),
              WorkerRefusal::lease_lost);
    // Joining all afterwards still reports the revoked session.
    EXPECT_EQ((co_await join_all_archive_proxy_work(session)).error().code, "archive-proxy-work-join-failed");
  };
  testing::await_in_test(run());
}

TEST(ArchiveProxySession, AuthorityWorkerAnswersOrIsSeenLost) {
  auto run = []() -> asio::awaitable<void> {
    auto answered = std::make_shared<ArchiveWorkerAnswer<Result<void>>>();
    // A check that refuses still answers: its error travels through `send` like a success, and the
    // worker ends normally.
    co_await run_archive_authority_worker([]() -> asio::awaitable<Result<void>> { co_return fail("archive-playback-replaced"); },
                                          answered);
    auto answer = answered->slot.take();
    // The layers are tested from the outside in: the slot has been filled, the sender gave an
    // answer, and the answer is an error with the expected code.
    EXPECT_TRUE(answer && *answer && !**answer && (**answer).error().code == "archive-playback-replaced");

    auto lost = std::make_shared<ArchiveWorkerAnswer<Result<void>>>();
    bool threw = false;
    try {
      co_await run_archive_authority_worker(
          []() -> asio::awaitable<Result<void>> {
            // The co_return after the throw makes this lambda a coroutine, so the exception
            // surfaces when the check is awaited and not when it is called.
            throw std::runtime_error("check failed");
            co_return Result<void>{};
          },
          lost);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // The worker must rethrow after abandoning the answer, or its handle would end as if the check
    // had succeeded.
    EXPECT_TRUE(threw);
    auto none = lost->slot.take();
    // A filled slot with nothing inside means the sender gave up, which differs from a slot that
    // has not been filled yet.
    EXPECT_TRUE(none && !none->has_value());
  };
  testing::await_in_test(run());
}

TEST(ArchiveProxySession, LeaseWatchEndsOnceTheOwnerLetsGo) {
  // Shared between the liveness check and the timer callback, so the flag lives as long as either
  // of them holds it.
  auto current = std::make_shared<std::atomic<bool>>(true);
  auto state = live_state(ArchiveProxyClock::now());
  state.liveness = [current] { return current->load(); };
  auto session = std::make_shared<ArchiveProxySession>(std::move(state));
  auto run = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(120ms);
    // The watch tests at about 0, 50 and 100 ms while the flag is still true, and notices the
    // change at the next step, around 150 ms.
    timer.async_wait([current](const boost::system::error_code&) { current->store(false); });
    const auto began = ArchiveProxyClock::now();
    co_await watch_archive_proxy_lease(session);
    EXPECT_FALSE(current->load());  // it did not end while the lease held
    EXPECT_GE(ArchiveProxyClock::now() - began, 120ms);
  };
  testing::await_in_test(run());
}

TEST(ArchiveRequestTrace, RequestsAreNumberedWithinTheirSession) {
  auto session = live_session();
  const auto first = begin_archive_request_trace(*session, {ArchiveRequestMethod::head, true, 5, 9});
  const auto second = begin_archive_request_trace(*session, {});
  // The counter starts at 0 and is raised before it is read, so the first request is 1.
  EXPECT_EQ(first.request, 1u);
  EXPECT_EQ(second.request, 2u);
  EXPECT_EQ(first.generation, 7u);
  EXPECT_EQ(first.range_start, 5u);
  // The counter stays at its maximum once there.
  ASSERT_TRUE(session->locked([](ArchiveProxySessionState& s) { s.request_counter = UINT64_MAX; }));
  EXPECT_EQ(begin_archive_request_trace(*session, {}).request, UINT64_MAX);
}

TEST(ArchiveRequestTrace, LineCarriesEveryFieldInOrder) {
  auto session = live_session();
  const auto t0 = ArchiveProxyClock::now();
  auto trace = begin_archive_request_trace(*session, {ArchiveRequestMethod::get, true, 990, 999}, t0);
  enter_archive_request_phase(trace, RequestPhase::authority, t0 + 10ms);
  enter_archive_request_phase(trace, RequestPhase::open, t0 + 35ms);       // 25 ms of authority
  enter_archive_request_phase(trace, RequestPhase::headers, t0 + 1035ms);  // open time is not summed
  trace.response_start = t0 + 1035ms;
  // Head bytes go into written_bytes only, the later 10 into both counts, which gives
  // written_bytes=210 and body_bytes=10.
  count_archive_request_bytes(trace, 200, false);
  trace.headers_complete = true;
  trace.expected_known = true;
  trace.expected_bytes = 10;
  enter_archive_request_phase(trace, RequestPhase::socket_write, t0 + 1040ms);  // 5 ms of head write
  count_archive_request_bytes(trace, 10, true);
  // Formatting closes the socket-write phase at 1043 ms, adding 3 ms to the 5 ms of head write:
  // write_ms=8. The response began at 1035 ms, so its age is also 8.
  EXPECT_EQ(format_archive_request_line(trace, "complete", std::nullopt, true, t0 + 1043ms),
            "[Zorv archive-request] event=complete generation=7 request=1 method=get has_range=true range_start=990 "
            "range_end=999 written_bytes=210 body_bytes=10 expected_bytes=10 expected_known=true request_age_ms=1043 "
            "response_age_ms=8 response_started=true headers_complete=true authority_ms=25 write_ms=8 "
            "phase=socket-write timeout_boundary=none owner_current=true failure=none");
}

TEST(ArchiveRequestTrace, SumsAndCountsNeverWrap) {
  auto session = live_session();
  const auto t0 = ArchiveProxyClock::now();
  auto trace = begin_archive_request_trace(*session, {}, t0);
  enter_archive_request_phase(trace, RequestPhase::authority, t0);
  // Entering the same phase again closes its first stretch. The 48 hours are cut to the one-day
  // cap, and the further hour leaves the sum there.
  enter_archive_request_phase(trace, RequestPhase::authority, t0 + 48h);  // two days in one phase
  close_archive_request_phase(trace, t0 + 49h);
  EXPECT_EQ(trace.authority_ms, kArchiveTraceMillisecondsCap);
  count_archive_request_bytes(trace, UINT64_MAX - 1, true);
  // Only 1 is left below the maximum, so adding 5 stops at the maximum instead of wrapping to 3.
  count_archive_request_bytes(trace, 5, true);
  EXPECT_EQ(trace.written_bytes, UINT64_MAX);
  EXPECT_EQ(trace.body_bytes, UINT64_MAX);
  // Closing a phase keeps its name, so the line still says authority. The 72-hour age is capped at
  // a day, and the response and expected size, never set, print as 0 beside a false flag.
  const auto line = format_archive_request_line(trace, "failed", "archive-proxy-timeout", false, t0 + 72h);
  EXPECT_NE(line.find(" request_age_ms=86400000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" expected_bytes=0 expected_known=false "), std::string::npos) << line;
  EXPECT_NE(line.find(" response_age_ms=0 response_started=false "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" phase=authority timeout_boundary=none owner_current=false failure=timeout")) << line;
}

TEST(ArchiveRequestTrace, FailureClasses) {
  // No code at all means no failure, while an empty code is still a failure that matches no known
  // class.
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::nullopt, "none"},
      {"archive-proxy-read-timeout", "read-timeout"},
      {"archive-playback-replaced", "owner-invalid"},
      {"archive-proxy-work-limit", "other"},
      {"archive-proxy-timeout-x", "other"},
      {"archive-proxy-network-unavailable", "other"},  // compared whole, never by prefix
      {"", "other"},
  };
  for (const auto& [code, failure] : cases) EXPECT_EQ(archive_request_failure_class(code), failure) << code.value_or("-");
}

}  // namespace
}  // namespace zorvex::archives
