/*
 * Takes the usable keyword lines out of a multi-line text and writes calendar dates as text.
 * next_keyword_line cuts one raw line at a time off the front of the caller's view, trims it and
 * tests it, so repeated calls on the same view walk the text once. The lines are views into the
 * caller's characters, which must outlive them.
 */
#include "scan/scan_commits.h"

#include <algorithm>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::scan {

namespace {

namespace bj = boost::json;

// A character below U+0020, DEL, or a C1 control (U+0080 to U+009F, "\xC2\x80".."\xC2\x9F").
bool has_keyword_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8 the byte after C2 runs from 80 to BF, so the upper bound alone is enough: C2 85
    // (U+0085) is refused, C2 A0 (U+00A0) is kept.
    if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line feed the rest is the last line and the view is emptied, which ends the caller's
  // loop; npos + 1 would wrap to 0 and remove nothing.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> next_keyword_line(std::string_view& text) {
  while (!text.empty()) {
    const auto line = discovery::trim_white_space(take_line(text));
    if (line.empty() || line.size() > kKeywordLineBytes || has_keyword_control(line)) continue;
    return line;
  }
  return std::nullopt;
}

std::vector<std::string> format_schedule_dates(std::span<const std::chrono::year_month_day> dates) {
  std::vector<std::string> texts;
  texts.reserve(dates.size());
  for (const auto& date : dates) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    texts.emplace_back(buffer);
  }
  return texts;
}

}  // namespace zorvex::scan
