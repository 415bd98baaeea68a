// The official Comet schedule: eight days asked of the broadcaster's schedule endpoint, one HTML
// fragment per day inside a JSON reply, each fragment read strictly (a fixed set of elements,
// texts taken by their class words, a heading that must name the day), the days merged into one
// programme list and written as one-channel XMLTV (official_schedule.h). Anything outside that
// shape is refused with its own code, so a change of the broadcaster's page is noticed rather
// than misread. Blocking, pure apart from reading the cancellation flag; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::guide {

inline constexpr std::size_t kCometFragmentLimit = 262'144;
inline constexpr std::size_t kCometReplyLimit = 2'097'152;

struct CometEntry {
  std::string title;        // "title — episode title" when there is an episode title
  std::string description;  // may be empty
  std::int64_t start_ms = 0;
  friend bool operator==(const CometEntry&, const CometEntry&) = default;
};

// The first day (the New York date, or the day before it before noon) and the seven after it.
// Error: "comet-invalid-clock".
Result<std::vector<std::chrono::year_month_day>> comet_schedule_days(std::int64_t now_ms);

// The endpoint address with "days" (the eight dates "%Y-%m-%d", comma-separated) and
// "timezone" ("America/New_York") in its query, form-encoded. Errors: "comet-invalid-url",
// "comet-invalid-clock".
Result<discovery::Url> comet_schedule_request(std::int64_t now_ms);

// One day's fragment. Errors: the fragment codes ("comet-fragment-limit", "comet-invalid-fragment",
// "comet-unsupported-fragment", ... "comet-invalid-title"), "canceled".
Result<std::vector<CometEntry>> parse_comet_fragment(std::string_view fragment, std::chrono::year_month_day day,
                                                     const std::atomic<bool>& cancel);

// The clock time of a collapsed time text ("7:30 PM Eastern Pacific 6:30 PM CT 5:30 PM MT").
// Error: "comet-invalid-clock-label".
Result<std::chrono::minutes> parse_comet_clock_label(std::string_view text);

// Split at Unicode white space, empty pieces dropped, joined with single spaces.
std::string collapse_white_space(std::string_view text);

// The reply (exactly as fetched) as XMLTV text. Errors: "comet-invalid-clock", "canceled",
// "comet-response-limit", "comet-invalid-json", "comet-response-day-mismatch", the fragment
// codes, "comet-conflicting-programmes", "comet-empty-or-excessive-schedule",
// "comet-invalid-instant", "comet-normalized-limit".
Result<std::string> convert_comet_schedule(std::string_view reply, std::int64_t now_ms,
                                           const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
