// Guide inputs: the bytes of one guide source as fetched or uploaded, made into the text the
// XMLTV reader (xmltv_reader.h) reads, and the two fetches that bring them in.
//
// - `decode_guide_input` (blocking): up to two gzip layers undone with streamed, bounded
//   decompression; the official broadcaster schedules are recognised by their exact page
//   address and go to their converters instead.
// - `run_guide_parse_job` (blocking): what one guide job runs on the blocking pool: decode, then
//   parse with the job limits.
// - `fetch_guide_input` (preview) and `fetch_guide_input_conditional` (refresh): one GET through
//   the discovery client on the network pool, body kept as received (still gzip when the server
//   sent it so) and bounded at 20 MiB; the refresh's form sends the cached validators and
//   answers not-modified for a 304.
// - `await_guide_parse_job` and `await_parser_permit`: the preview runner's other two waits.
//
// Every wait here races the operation's cancellation flag (polled every 20 ms): once the flag
// is set the call answers "canceled" at once and the request or job under it is told to stop.
// Failures are plain codes ("guide-input-too-large", "http-404", the discovery codes), except the
// reader's English sentences, which `run_guide_parse_job` answers as the error code unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/http_client.h"
#include "guide/guide_records.h"
#include "guide/guide_rules.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::guide {

using GuideBytes = std::vector<std::uint8_t>;
using GuideCancel = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kGuideInputLimit = 20'971'520;     // raw bytes of a source
inline constexpr std::size_t kGuideExpandedLimit = 67'108'864;  // text after decompression
inline constexpr std::size_t kGuideGzipLayers = 2;
inline constexpr std::size_t kGuideInflatePiece = 65'536;
inline constexpr std::size_t kGuideAliasDocumentLimit = 524'288;
inline constexpr std::size_t kOfficialReplyLimit = 2'097'152;
inline constexpr std::size_t kGuideValidatorLimit = 1'024;
inline constexpr std::chrono::milliseconds kGuideCancelPoll{20};

// "canceled" when the flag is set.
Result<void> check_guide_cancel(const std::atomic<bool>& cancel);

// The bytes as text for the reader, without copying.
inline std::string_view guide_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Size checks and up to two gzip layers (one member each; bytes after its trailer ignored).
// Input that is not gzip is handed back without copying; the bytes are consumed on every path.
// Errors: "canceled", "guide-input-too-large" (input above 20 MiB), "guide-gzip-invalid",
// "guide-expanded-too-large" (text above 64 MiB, stopped before the piece that would pass it),
// "guide-gzip-layers-unsupported" (still gzip after two layers).
Result<GuideBytes> decompress_guide_input(GuideBytes bytes, const std::atomic<bool>& cancel);

// The official schedule pages are recognised byte for byte (no case folding, no trailing-slash
// or query removal) and their replies converted as received (comet_schedule.h,
// pbs_kids_schedule.h); every other location is `decompress_guide_input`. Errors: those, and
// the converters' codes.
Result<GuideBytes> decode_guide_input(GuideBytes bytes, std::string_view location, std::int64_t now_ms,
                                      const std::atomic<bool>& cancel);

// Decode, then parse with the job limits. Errors: the decode codes, the reader's sentences.
Result<ParsedGuide> run_guide_parse_job(GuideBytes bytes, std::string_view location, std::int64_t now_ms,
                                        const std::atomic<bool>& cancel);

// The sink with which an alias document is measured before it is stored: counts bytes
// (saturating), stores none, and fails every write from the one that passes 524,288 bytes in
// all with "guide-alias-limit".
class GuideAliasSizeGuard {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// True when the header is present, all tab or 0x20..0x7E, and its media type (before any ";",
// trimmed) is "application/json" in any ASCII letter case.
bool is_json_content_type(std::optional<std::string_view> header);

// The Content-Encoding of an ordinary guide source: absent, or at most two comma-separated
// pieces, each (trimmed, ASCII lower-cased) "gzip", "x-gzip" or "identity".
bool guide_content_encoding_allowed(std::optional<std::string_view> header);

struct GuideFetchRequest {
  std::string location;
  bool allow_http = false;
  std::int64_t now_ms = 0;
  // Present: the refresh's conditional form (an entry without validators still makes a 304 an
  // answer). Absent: the preview's form, or a refresh of a source without a cache entry.
  std::optional<HttpValidators> cache;
  bool conditional = false;
  discovery::NetworkAccess network;  // production leaves it empty; tests route to loopback
};

struct ConditionalGuideFetch {
  bool not_modified = false;
  GuideBytes body;            // empty when not modified
  HttpValidators validators;  // of a response that came from the location itself, else none
};

// The blocking fetch under both awaitable forms; `stop` ends the request at once.
// Errors: "canceled", the discovery codes ("invalid-url", "url-policy-refused", "timeout",
// "dns-failure", "tls-failure", "connectivity-failure", "redirect-refused", "network-failure"),
// "http-" and the status (outside 200 to 299, and 304 for the preview),
// "guide-input-too-large", "guide-content-encoding-unsupported", "guide-read-failed",
// "guide-validator-invalid" (a cached validator above 1,024 bytes or outside 0x20..0x7E, before
// any request), "guide-not-modified-without-cache"; for the official pages (whose schedule
// services are asked instead, without validators) the request builders' codes, "pbs-request-limit",
// "pbs-invalid-url" and the "comet-"/"pbs-" reply codes (response-unavailable,
// response-limit-or-coding, read-failed, response-too-large).
Result<ConditionalGuideFetch> fetch_guide_blocking(const GuideFetchRequest& request, const std::atomic<bool>& cancel,
                                                   std::stop_token stop);

// The preview's fetch: the body as received.
boost::asio::awaitable<Result<GuideBytes>> fetch_guide_input(shell::Runtime& runtime, std::string location,
                                                              bool allow_http, std::int64_t now_ms, GuideCancel cancel,
                                                              discovery::NetworkAccess network = {});

// The refresh's fetch: with `cache` (the source's entry) the validators are sent (a request
// carrying one follows no redirect) and a 304 answers not_modified.
boost::asio::awaitable<Result<ConditionalGuideFetch>> fetch_guide_input_conditional(
    shell::Runtime& runtime, std::string location, std::optional<HttpValidators> cache, std::int64_t now_ms,
    GuideCancel cancel, bool allow_http, discovery::NetworkAccess network = {});

namespace detail {

// One job's result, handed from the thread that ran it to the task that waits for it, and the
// stop of the job.
template <class T>
struct GuideRace : shell::JobResultSlot<Result<T>> {
  std::stop_source stop;
};

// Waits for `race` to finish or `cancel` to be set, whichever comes first.
template <class T>
boost::asio::awaitable<Result<T>> await_guide_race(std::shared_ptr<GuideRace<T>> race, GuideCancel cancel) {
  for (;;) {
    {
      std::lock_guard lock(race->mutex);
      // A job that failed once the flag was set failed for it, whichever noticed first.
      const bool failed = race->result && !*race->result;
      if (failed && cancel->load(std::memory_order_relaxed)) co_return fail("canceled");
      if (race->result) co_return std::move(*race->result);
    }
    if (cancel->load(std::memory_order_relaxed)) {
      race->stop.request_stop();
      co_return fail("canceled");
    }
    auto arm = [race](std::function<void()> wake) { race->arm(std::move(wake)); };
    co_await shell::suspend_until_or(arm, kGuideCancelPoll);
  }
}

}  // namespace detail

// Runs `job` (Result<T> job(std::stop_token)) on `pool` and waits for it or the flag. A job that
// throws is lost: `lost_code`.
template <class T, class Job>
boost::asio::awaitable<Result<T>> race_guide_job(boost::asio::any_io_executor pool, Job job, GuideCancel cancel,
                                                 std::string lost_code) {
  auto race = std::make_shared<detail::GuideRace<T>>();
  boost::asio::post(pool, [race, job = std::move(job), lost_code = std::move(lost_code)]() mutable {
    Result<T> value = fail(lost_code);
    try {
      value = job(race->stop.get_token());
    } catch (...) {
    }
    race->finish(std::move(value));
  });
  co_return co_await detail::await_guide_race(std::move(race), std::move(cancel));
}

// The preview's parse job (Result<T> job(), normally `run_guide_parse_job`) on the blocking
// pool against the flag. Errors: the job's, "canceled", "guide-parser-worker-failed" (the job
// threw).
template <class T, class Job>
boost::asio::awaitable<Result<T>> await_guide_parse_job(shell::Runtime& runtime, Job job, GuideCancel cancel) {
  auto stoppable = [job = std::move(job)](std::stop_token) mutable { return job(); };
  co_return co_await race_guide_job<T>(runtime.blocking_executor(), std::move(stoppable), std::move(cancel),
                                       "guide-parser-worker-failed");
}

// Acquiring a parser permit (`acquire`: an awaitable of Result<Permit>, whose failure means
// the semaphore was closed) against the flag. A lost race cancels the acquisition through its
// cancellation slot, so an abandoned waiter does not keep its place; a permit it obtained anyway
// is released with it. Errors: "canceled", "guide-owner-closed".
template <class Permit>
boost::asio::awaitable<Result<Permit>> await_parser_permit(boost::asio::awaitable<Result<Permit>> acquire,
                                                           GuideCancel cancel) {
  namespace asio = boost::asio;
  auto race = std::make_shared<detail::GuideRace<Permit>>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(acquire),
                 asio::bind_cancellation_slot(signal->slot(), [race, signal, executor](std::exception_ptr failure,
                                                                                       Result<Permit> permit) {
                   if (failure || !permit) permit = fail("guide-owner-closed");
                   race->finish(std::move(permit));
                   // The acquisition clears its slot after this handler returns: the signal
                   // must outlive it, so it is released by a later handler.
                   asio::post(executor, [signal] {});
                 }));
  auto result = co_await detail::await_guide_race(race, std::move(cancel));
  if (!result && result.error().code == "canceled") signal->emit(asio::cancellation_type::terminal);
  co_return result;
}

}  // namespace zorvex::guide
