/*
 * Runs the authority check of one playing stream as a coroutine that repeats attempts on the
 * blocking pool until one decides or the time is up. An attempt opens a storage frame, makes the
 * locked check inside it and returns a verdict: granted, writer at work, or failed with a phase.
 * The loop turns the last two into a sleep and a new attempt, or into a traced error, and asks the
 * admission before and after each attempt. The outer coroutine compares session generations around
 * the loop, so a session replaced meanwhile gets no grant.
 */
#include "accounts/account_live_authority.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_operations.h"
#include "accounts/account_stream_resolution.h"
#include "database/storage_job_frame.h"
#include "shell/runtime_tasks.h"

namespace zorvex::accounts {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

enum class Outcome : std::uint8_t { Granted, WriterOwned, Failed };

// The reason, when set, takes the place of the error code in the trace; the caller still gets the
// error.
struct Attempt {
  Outcome outcome = Outcome::Failed;
  Error error;
  std::string reason;
  int phase = 1;
};

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void log_line(const std::string& line) {
  const std::string text = "[Zorv authority] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

Attempt failed(Error error, int phase = 1, std::string reason = {}) {
  return Attempt{Outcome::Failed, std::move(error), std::move(reason), phase};
}

// One attempt on the blocking pool.
Attempt attempt_check(const LiveAuthorityRequest& request, Clock::time_point deadline) {
  const database::FrameChecks checks{request.admit, request.admit, request.storage_generation};
  // The verdict leaves the frame through this variable. A refused check therefore still returns
  // success from the callback, and only a failed frame or a spent deadline shows in framed.
  std::optional<Attempt> result;
  auto framed = database::run_storage_frame(
      *request.storage, checks, [&](const database::ReadyStorage& ready, std::uint64_t) -> Result<void> {
        // Measured again here because the job may have waited for a pool thread and for the frame.
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (remaining <= std::chrono::nanoseconds::zero()) return fail("account-authority-read-admission-timeout");
        AuthorityCheckContext context{request.admit, request.account_id, request.stream_reference, request.expected,
                                      request.storage_generation, {}, false};
        const ResolveStreamReference resolve = check_stream_reference;
        // With 1.5 s left and a busy timeout of 2 s the check gets 1.5 s; with 10 s left it gets 2
        // s.
        const auto time_left = std::min<std::chrono::nanoseconds>(remaining, request.budget.busy_timeout);
        auto checked = locked_account_authority_check(ready, *request.writer, time_left, context,
                                                      load_account_media_authority, resolve);
        if (checked) {
          result = Attempt{*checked ? Outcome::Granted : Outcome::WriterOwned, {}, {}, 0};
        } else {
          // The check marks the context as it goes: a failure after the authority was confirmed
          // belongs to the stream reference, phase 3, an earlier one to the snapshot, phase 2.
          result = failed(checked.error(), context.authority_confirmed ? 3 : 2, context.reason);
        }
        return {};
      });
  if (!framed) return failed(framed.error());
  return *result;
}

// Serves one run, as its clock starts in the constructor. It borrows the runtime and the request,
// which must both outlive it.
class AdmissionLoop {
 public:
  AdmissionLoop(shell::Runtime& runtime, const LiveAuthorityRequest& request)
      : runtime_(runtime), request_(request), started_(Clock::now()), deadline_(started_ + request.budget.deadline) {}
  // Logging here pairs every wait-start with one wait-end, whichever way the run ends.
  ~AdmissionLoop() {
    if (wait_started_) log_line("event=wait-end reason=owned-writer elapsed_ms=" + std::to_string(elapsed_ms(*wait_started_)));
  }
  AdmissionLoop(const AdmissionLoop&) = delete;
  AdmissionLoop& operator=(const AdmissionLoop&) = delete;

  asio::awaitable<Result<void>> run();

 private:
  void trace(int phase, std::string_view text) const {
    if (request_.trace) request_.trace(phase, text);
  }
  Result<void> timed_out() const {
    trace(1, "account-authority-read-admission-timeout");
    return fail("account-authority-read-admission-timeout");
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The span can be negative when the limit passes between the loop's clock test and the call.
    timer.expires_after(std::max(span, std::chrono::nanoseconds::zero()));
    co_await timer.async_wait(asio::use_awaitable);
  }
  Result<void> traced(const Attempt& attempt) const {
    trace(attempt.phase, attempt.reason.empty() ? std::string_view(attempt.error.code) : attempt.reason);
    return std::unexpected(attempt.error);
  }

  shell::Runtime& runtime_;
  const LiveAuthorityRequest& request_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  int busy_attempts_ = 0;
  // The latest busy answer, kept to be returned if the busy window closes during the sleep; a wait
  // for a writer clears it.
  std::optional<Attempt> last_busy_;
  std::optional<Clock::time_point> wait_started_;
};

asio::awaitable<Result<void>> AdmissionLoop::run() {
  const LiveAuthorityBudget& budget = request_.budget;
  for (;;) {
    if (auto ok = request_.admit(); !ok) co_return ok;
    if (Clock::now() >= deadline_) co_return timed_out();
    // Only a run whose last answer was busy stops at the busy window; one waiting for a writer may
    // go on to the deadline.
    if (Clock::now() - started_ >= budget.busy_window && last_busy_) co_return traced(*last_busy_);
    Attempt attempt;
    try {
      auto job = [this] { return attempt_check(request_, deadline_); };
      attempt = co_await shell::run_blocking(runtime_, job);
    } catch (...) {
      attempt = failed(Error{"scan-manifest-worker-failed", {}});
    }
    // Even a granted attempt is dropped if the admission or the deadline ended while the worker
    // ran.
    if (auto ok = request_.admit(); !ok) co_return ok;
    if (Clock::now() >= deadline_) co_return timed_out();
    if (attempt.outcome == Outcome::Granted) co_return Result<void>{};
    if (attempt.outcome == Outcome::WriterOwned) {
      last_busy_.reset();
      if (!wait_started_) {
        log_line("event=wait-start reason=owned-writer");
        wait_started_ = Clock::now();
      }
      co_await sleep(std::min<std::chrono::nanoseconds>(deadline_ - Clock::now(), budget.step));
      continue;
    }
    // With six retries allowed, the seventh busy answer falls through and is returned. Waiting for
    // a writer in between does not reset the count.
    if (attempt.error.code == "sqlite-busy" && busy_attempts_ + 1 <= budget.busy_retries &&
        Clock::now() - started_ < budget.busy_window) {
      ++busy_attempts_;
      log_line("retry reason=storage-busy attempt=" + std::to_string(busy_attempts_) +
               " elapsed_ms=" + std::to_string(elapsed_ms(started_)));
      last_busy_ = attempt;
      co_await sleep(std::min<std::chrono::nanoseconds>(started_ + budget.busy_window - Clock::now(), budget.step));
      continue;
    }
    co_return traced(attempt);
  }
}

}  // namespace

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> account_catalog_authority(shell::Runtime& runtime, LiveAuthorityRequest request) {
  const auto trace = [&request](int phase, std::string_view text) {
    if (request.trace) request.trace(phase, text);
  };
  const auto replaced = [&request] { return request.current_session && request.current_session() != request.session_generation; };
  if (replaced()) {
    trace(0, "account-playback-session-replaced");
    co_return fail("account-playback-session-replaced");
  }
  Result<void> checked;
  {
    // The inner block ends the loop, and so logs its wait-end, before the session is compared
    // again.
    AdmissionLoop loop(runtime, request);
    checked = co_await loop.run();
  }
  if (!checked) {
    // This comes on top of the loop's own trace, so a removed channel shows as phase 3 and then
    // phase 1; an admission refusal is traced only here.
    trace(1, checked.error().code);
    co_return checked;
  }
  if (replaced()) {
    trace(4, "account-playback-session-replaced");
    co_return fail("account-playback-session-replaced");
  }
  co_return Result<void>{};
}

#pragma GCC diagnostic pop

}  // namespace zorvex::accounts
