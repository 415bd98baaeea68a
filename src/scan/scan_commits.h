// Small text steps of the scan commits:
// - next_keyword_line: the keyword lines of a multi-line text;
// - format_schedule_dates: calendar dates as "YYYY-MM-DD".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::scan {

// ---- keyword lines and schedule dates -----------------------------------------------------

inline constexpr std::size_t kKeywordLineBytes = 128;

// The next keyword line of `text`, which it consumes up to and including that line; none at the
// end. Lines end at "\n" (one "\r" before it is dropped) and are trimmed of Unicode White_Space;
// a line that is then empty, longer than 128 bytes or holding a character below U+0020 or from
// U+007F to U+009F is skipped.
std::optional<std::string_view> next_keyword_line(std::string_view& text);

// Each date as its extended ISO 8601 calendar text, "2026-03-05" (years 0 to 9999).
std::vector<std::string> format_schedule_dates(std::span<const std::chrono::year_month_day> dates);

}  // namespace zorvex::scan
