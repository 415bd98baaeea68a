/*
 * Runs one automatic refresh of a guide source: parser permit, recorded attempt, cache lookup,
 * fetch, then either a not-modified confirmation or a parse and commit. The storage steps are
 * awaited as tracked steps, and those after the attempt carry its generation. Fetch and parse run
 * as activities of their own and deliver through a shared race object, while the waiting coroutine
 * keeps asking whether the request is still admitted. A refusal sets the cancel flag, which is how
 * a running fetch or parse learns of it.
 */
#include "guide/native_guide/guide_refresh_cycle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <limits>
#include <mutex>
#include <stop_token>
#include <utility>

#include "guide/guide_input.h"
#include "guide/native_guide/guide_refresh_steps.h"
#include "guide/native_guide/guide_retention_cleanup.h"
#include "guide/native_guide/tracked_jobs.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::guide {
namespace {

namespace asio = boost::asio;

// What happens to the running activity on a refusal. The fetch is dropped, but the parse is
// awaited, because returning would release the caller's parser permit while the parse still ran.
enum class OnRefusal { Drop, AwaitEnd };

// Waits for the race's result, asking the admission and the flag before every 20 ms slice. On a
// refusal a dropped activity is left to end on its own (it sees the flag); AwaitEnd waits for it
// first and discards its result.
template <class T>
asio::awaitable<Result<T>> await_with_tick(const RefreshContext& context, std::shared_ptr<detail::GuideRace<T>> race,
                                           OnRefusal on_refusal) {
  // The result is looked for and the wake stored under one lock. Otherwise a result arriving
  // between the two could find no wake to call, and the waiter would sleep on.
  auto arm = [&race](std::function<void()> wake) {
    std::unique_lock lock(race->mutex);
    if (!race->result) {
      race->wake = std::move(wake);
      return;
    }
    // Released before the wake, since the woken waiter locks the same mutex to take the result.
    lock.unlock();
    wake();
  };
  for (;;) {
    if (auto admitted = refresh_admission(context.admission, context.flag); !admitted) {
      // This wait has no time slice. It ends because the activity finishes, sooner if it heeds the
      // flag that the refusal left set.
      if (on_refusal == OnRefusal::AwaitEnd) co_await shell::suspend_until(arm);
      co_return std::unexpected(std::move(admitted.error()));
    }
    // False means the slice ran out with no result; the loop then asks the admission again and
    // arms a fresh wake.
    if (co_await shell::suspend_until_or(arm, kRefreshAdmissionTick)) {
      Result<T> result = [&race] {
        std::lock_guard lock(race->mutex);
        // Moves the result out of the race, which works once; every path from here leaves the
        // function.
        return std::move(*race->result);
      }();
      // A step that failed because the request was cancelled meanwhile answers the cancel,
      // whichever of the two noticed it first.
      if (!result) {
        if (auto admitted = refresh_admission(context.admission, context.flag); !admitted)
          co_return std::unexpected(std::move(admitted.error()));
      }
      co_return result;
    }
  }
}

asio::awaitable<Result<ConditionalGuideFetch>> fetch_with_tick(const RefreshContext& context,
                                                               const RefreshInputs& inputs, const GuideSource& source,
                                                               std::optional<HttpValidators> validators,
                                                               std::int64_t now_ms) {
  auto race = std::make_shared<detail::GuideRace<ConditionalGuideFetch>>();
  // The completion handler owns a share of the race, so a dropped fetch can still deliver its
  // answer after the waiter has gone.
  asio::co_spawn(context.runtime.io_executor(),
                 inputs.fetch(context.runtime, source.location, std::move(validators), now_ms, context.flag,
                              source.allow_http),
                 [race](std::exception_ptr failure, Result<ConditionalGuideFetch> answer) {
                   // An exception becomes an error result, so the waiter is woken in that case
                   // too.
                   race->finish(failure ? fail("scan-manifest-worker-failed") : std::move(answer));
                 });
  co_return co_await await_with_tick(context, std::move(race), OnRefusal::Drop);
}

asio::awaitable<Result<ParsedGuide>> parse_with_tick(const RefreshContext& context, const RefreshInputs& inputs,
                                                     const std::string& location, std::int64_t now_ms,
                                                     GuideBytes bytes) {
  auto race = std::make_shared<detail::GuideRace<ParsedGuide>>();
  // The job owns copies of the parse function, location and flag, and takes over the bytes, so it
  // does not refer to the coroutine's parameters.
  asio::post(context.runtime.blocking_executor(), [race, parse = inputs.parse, location, now_ms,
                                                   bytes = std::move(bytes), flag = context.flag]() mutable {
    // Preset to the failure, which stands if the parse throws. The exception must not skip finish
    // below, or an AwaitEnd wait would never end.
    Result<ParsedGuide> parsed = fail("guide-parser-worker-failed");
    try {
      parsed = parse(std::move(bytes), location, now_ms, *flag);
    } catch (...) {
    }
    race->finish(std::move(parsed));
  });
  co_return co_await await_with_tick(context, std::move(race), OnRefusal::AwaitEnd);
}

GuideRefreshDue outcome(const RefreshRequest& request, std::string status, std::int64_t revision,
                        std::int64_t next_due_ms, std::optional<std::int64_t> updated_ms) {
  return {request.request_id, request.source_id, std::move(status), revision, next_due_ms, updated_ms};
}

}  // namespace

RefreshInputs guide_refresh_inputs() {
  return {[](shell::Runtime& runtime, std::string location, std::optional<HttpValidators> cache, std::int64_t now_ms,
             CancelFlag flag, bool allow_http) {
            return fetch_guide_input_conditional(runtime, std::move(location), std::move(cache), now_ms,
                                                 std::move(flag), allow_http);
          },
          run_guide_parse_job};
}

// The admission is asked first, so its own error wins over "canceled" when both apply. Its refusal
// also sets the flag, so after any failure here the flag is set.
Result<void> refresh_admission(database::RequestAdmission& admission, const CancelFlag& flag) {
  if (auto admitted = database::admit_request(admission); !admitted) {
    flag->store(true);
    return admitted;
  }
  if (flag->load()) return fail("canceled");
  return {};
}

Result<GuideRefreshDue> deferred_refresh(const RefreshRequest& request) {
  auto now = guide_now_ms();
  // Keeps the sum below from overflowing: if the largest value were 100 and the deferral 10, a
  // clock of 90 would pass and 91 would fail.
  if (!now || *now > std::numeric_limits<std::int64_t>::max() - kRefreshDeferralMs) {
    return fail("guide-clock-unavailable");
  }
  return outcome(request, "deferred", request.expected_revision, *now + kRefreshDeferralMs, std::nullopt);
}

// The parameters are taken by value so that they live in the coroutine frame; the step lambdas and
// `check` capture them by reference and are used across suspensions.
asio::awaitable<Result<GuideRefreshDue>> guide_refresh_work(RefreshRequest request, RefreshContext context,
                                                            RefreshInputs inputs) {
  const database::InterruptCheck check = [&context] { return refresh_admission(context.admission, context.flag); };

  // Held to the end, so no preview and no other refresh fetches or parses meanwhile.
  ParserWaitTick tick{kRefreshAdmissionTick, [&check] { return check().has_value(); }};
  auto permit = co_await acquire_guide_parser(context.guides, std::stop_token{}, std::move(tick));
  if (!permit) {
    // A missing permit does not say why. If the request is still admitted, the wait was not ended
    // by its cancellation, and the owner is reported closed.
    if (auto admitted = check(); !admitted) co_return std::unexpected(std::move(admitted.error()));
    co_return fail("guide-owner-closed");
  }

  // One reading serves the attempt, the fetch and the parse, so they agree on the time.
  auto now = guide_now_ms();
  if (!now) co_return std::unexpected(std::move(now.error()));
  auto attempt_step = [&] {
    return refresh_attempt_step(context.admission, check, request.source_id, request.expected_revision, *now);
  };
  auto attempt = co_await await_tracked_step(context.runtime, attempt_step);
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  const GuideSource& source = attempt->source;
  // An attempt that was not recorded ends the refresh before any fetch and reports the source's
  // present revision and times.
  if (!attempt->recorded) {
    co_return outcome(request, "not-due", source.revision, attempt->next_due_ms, source.updated_ms);
  }

  ImportContext import{.scope = attempt->scope, .automatic = true, .confirm_empty = false};
  // Only the built-in default source needs the crosswalk; for others the identities stay unset,
  // and the cache step gets a null pointer.
  if (is_builtin_default_source(source)) {
    auto identities = require_crosswalk_identities(check);
    if (!identities) co_return std::unexpected(std::move(identities.error()));
    import.identities = std::move(*identities);
  }

  auto cache_step = [&] {
    return refresh_cache_step(context.admission, attempt->generation, import.scope, import.identities.get());
  };
  auto cached = co_await await_tracked_step(context.runtime, cache_step);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  std::optional<HttpValidators> validators;
  // `cached` has two layers: the step's result, already checked, and an optional entry. With no
  // entry the fetch is sent without validators.
  if (*cached) validators = (*cached)->validators;

  auto fetched = co_await fetch_with_tick(context, inputs, source, std::move(validators), *now);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  if (fetched->not_modified) {
    // Not modified has a meaning only relative to a cached entry; without one there is nothing to
    // confirm and no body to parse.
    if (!*cached) co_return fail("guide-not-modified-without-cache");
    // Read again because the fetch may have taken long; the confirmation is stamped with the time
    // after the answer.
    auto confirmed_ms = guide_now_ms();
    if (!confirmed_ms) co_return std::unexpected(std::move(confirmed_ms.error()));
    auto confirm_step = [&] {
      return refresh_not_modified_step(context.admission, check, attempt->generation, import, **cached,
                                       fetched->validators, *confirmed_ms, *context.flag);
    };
    auto confirmed = co_await await_tracked_step(context.runtime, confirm_step);
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    // No new schedule was written, so the revision and update time are those the attempt read.
    co_return outcome(request, "not-modified", source.revision, attempt->next_due_ms, source.updated_ms);
  }

  auto parsed = co_await parse_with_tick(context, inputs, source.location, *now, std::move(fetched->body));
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto commit_step = [&] {
    return refresh_commit_step(context.admission, check, attempt->generation, import, *parsed, fetched->validators,
                               *context.flag);
  };
  auto committed = co_await await_tracked_step(context.runtime, commit_step);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Here the revision, next due time and update time come from the commit, not from the attempt,
  // whose values predate the new schedule.
  co_return outcome(request, "refreshed", committed->revision, committed->next_due_ms, committed->committed_ms);
}

}  // namespace zorvex::guide
