/*
 * Walks the targets in order on the calling thread and settles each one as a reused answer, a
 * fresh probe, a skip or the end of the run. Three maps that live for one call carry the state:
 * the digest bound to each key, the finished outcome of each digest, and for each origin its next
 * allowed start or a closed mark. Running out of a budget returns the results so far with a flag,
 * while an error discards them. The same wait helper serves the pacing delay and the wait for a
 * probe's thread.
 */
#include "commands/sources/cleanup_probe_phase.h"

#include <future>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/sha256.h"
#include "database/runners.h"
#include "discovery/url.h"

namespace zorvex::source_commands {
namespace {

using Clock = std::chrono::steady_clock;
using sources::CleanupProbeResult;
using sources::CleanupProbeTarget;

// Identifies the (allowHttp, address) pair a target key stands for.
std::string target_digest(const CleanupProbeTarget& target) {
  // The flag takes exactly one byte ahead of the address, so the two grants of one address hash
  // differently and no address can be mistaken for a flag.
  std::string bytes(1, target.allow_http ? '\1' : '\0');
  bytes += target.url;
  const auto digest = sha256(bytes);
  // The key is the raw digest, which may contain zero bytes, so the length is passed instead of
  // relying on a terminator.
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Keeps the observation time beside the outcome, so a second key for the same address reports when
// the probe happened, not when the key was reached.
struct Memo {
  std::uint64_t observed_at = 0;
  CleanupProbeOutcome outcome;
};

// How a wait ended.
enum class Waited : std::uint8_t { Ready, Deadline };

// Waits until `ready` answers true or the deadline passes, re-checking admission every tick (the
// first check at once). The deadline wins over a ready event at the same moment.
template <class Ready>
Result<Waited> wait_for(Clock::time_point deadline, std::chrono::milliseconds tick, const database::InterruptCheck& admit,
                        Ready&& ready) {
  // The loop does not sleep itself: `ready` must block up to the time it is given. With a 50 ms
  // tick and 20 ms left, that time is the deadline.
  while (true) {
    if (auto admitted = database::ask_check(admit); !admitted) return std::unexpected(admitted.error());
    const auto now = Clock::now();
    if (now >= deadline) return Waited::Deadline;
    if (ready(std::min(deadline, now + tick))) return Clock::now() >= deadline ? Waited::Deadline : Waited::Ready;
  }
}

// Wall-clock time for the results only; deadlines and spacing use the steady clock, which clock
// adjustments do not move.
Result<std::uint64_t> observed_now() {
  auto now = unix_time_ms_or("source-cleanup-clock-invalid");
  if (!now) return std::unexpected(now.error());
  return static_cast<std::uint64_t>(*now);
}

}  // namespace

// The two special answers act differently in the phase: an address without a key is not paced at
// all, while "null" is an ordinary key, so all opaque addresses share one schedule.
std::optional<std::string> probe_origin_key(std::string_view url) {
  auto parsed = discovery::parse_url(url);
  if (!parsed) return std::nullopt;
  // The parser keeps a port only when it is not the scheme's default.
  if (!parsed->special() || parsed->scheme == "file" || !parsed->host) return "null";
  std::string origin = parsed->scheme + "://" + parsed->host->text;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

Result<sources::CleanupApply> run_cleanup_probe_phase(const std::vector<CleanupProbeTarget>& targets,
                                                               const CleanupProbe& probe,
                                                               const database::InterruptCheck& admit,
                                                               const ProbePhaseLimits& limits) {
  if (auto admitted = database::ask_check(admit); !admitted) return std::unexpected(admitted.error());
  sources::CleanupApply phase;
  const auto deadline = Clock::now() + limits.budget;
  std::unordered_map<std::string, std::string> keys;
  std::unordered_map<std::string, Memo> memo;
  std::unordered_map<std::string, std::optional<Clock::time_point>> origins;  // none: closed
  for (const auto& target : targets) {
    if (auto admitted = database::ask_check(admit); !admitted) return std::unexpected(admitted.error());
    const std::string digest = target_digest(target);
    // On a repeated key emplace leaves the first digest in place, so `known` is what the key stood
    // for before. The same digest adds no second result.
    if (const auto [known, inserted] = keys.emplace(target.target_key, digest); !inserted) {
      if (known->second != digest) return fail("source-cleanup-target-key-invalid");
      continue;
    }
    // Looked up ahead of the budget and origin checks: a remembered address costs no probe, so it
    // is answered even with the limit reached or its origin closed.
    if (const auto remembered = memo.find(digest); remembered != memo.end()) {
      const auto& [observed_at, outcome] = remembered->second;
      phase.results.push_back({target.target_key, observed_at, outcome.status, outcome.content_recognized});
      continue;
    }
    // Reached only by a target that needs a probe, so a list that uses exactly the limit ends
    // without the flag.
    if (phase.checked_targets >= limits.probe_limit || Clock::now() >= deadline) {
      phase.budget_exhausted = true;
      break;
    }
    const auto origin = probe_origin_key(target.url);
    if (origin) {
      if (const auto scheduled = origins.find(*origin); scheduled != origins.end()) {
        // A closed origin's target gets no result and is not counted.
        if (!scheduled->second) continue;
        const auto start = *scheduled->second;
        auto paced = wait_for(deadline, limits.tick, admit, [&](Clock::time_point until) {
          // Sleeps in slices so admission is asked in between: a start 120 ms away with a 50 ms
          // tick takes about 50, 50 and 20 ms.
          std::this_thread::sleep_until(std::min(until, start));
          return Clock::now() >= start;
        });
        if (!paced) return std::unexpected(paced.error());
        if (*paced == Waited::Deadline) {
          phase.budget_exhausted = true;
          break;
        }
      }
    }
    // The probe runs on a thread of its own so the phase can give it up at the deadline or on a
    // refused admission: the thread is told to stop and joined, and its answer is dropped.
    std::promise<Result<CleanupProbeOutcome>> promise;
    auto future = promise.get_future();
    // The references stay valid because the thread is joined before the promise and the target go
    // out of scope.
    std::jthread worker([&probe, &target, &promise](std::stop_token stop) {
      try {
        promise.set_value(probe(target, std::move(stop)));
      } catch (...) {
        promise.set_value(fail("scan-manifest-worker-failed"));
      }
    });
    auto waited = wait_for(deadline, limits.tick, admit, [&](Clock::time_point until) {
      return future.wait_until(until) == std::future_status::ready;
    });
    // Done on every path before the wait's result is read. The join lasts until the probe returns,
    // so a prompt end depends on the probe heeding its stop token.
    worker.request_stop();
    worker.join();
    if (!waited) return std::unexpected(waited.error());
    if (*waited == Waited::Deadline) {
      phase.budget_exhausted = true;
      break;
    }
    auto outcome = future.get();
    if (!outcome) return std::unexpected(outcome.error());
    // The probe may finish between two ticks; asking again keeps an answer from counting after
    // admission was refused.
    if (auto admitted = database::ask_check(admit); !admitted) return std::unexpected(admitted.error());
    ++phase.checked_targets;
    if (origin) {
      // Spacing runs from the probe's end, not its start: finished at 1000 ms with 350 ms spacing,
      // the next may start at 1350 ms. A transient answer closes the origin for the rest of the
      // call.
      origins[*origin] = outcome->transient ? std::nullopt
                                            : std::optional<Clock::time_point>(Clock::now() + limits.origin_spacing);
    }
    auto observed_at = observed_now();
    if (!observed_at) return std::unexpected(observed_at.error());
    memo[digest] = Memo{*observed_at, *outcome};
    phase.results.push_back(CleanupProbeResult{target.target_key, *observed_at, outcome->status,
                                               outcome->content_recognized});
  }
  return phase;
}

}  // namespace zorvex::source_commands
