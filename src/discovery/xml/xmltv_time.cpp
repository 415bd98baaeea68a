/*
 * Turns one guide time into Unix milliseconds, or into a fixed sentence saying why it was refused.
 * The text is first cut into a stamp and a zone, by fixed positions for the common layout and by
 * white-space words otherwise. Both routes hand views of the caller's buffer to the same
 * conversion, and both have checked the stamp's length and digits by then. The calendar is judged
 * before the zone, so a text with both wrong reports the calendar.
 */
#include "discovery/xml/xmltv_time.h"

#include <algorithm>
#include <chrono>

#include "discovery/text_scan.h"

namespace zorvex::discovery::xml {
namespace {

using TimeResult = std::expected<std::int64_t, std::string>;

std::unexpected<std::string> time_error(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither bounds nor digits, so callers must have done both before decoding.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The word after `word` inside `text` (both views of the same buffer).
std::string_view rest_after(std::string_view text, std::string_view word) {
  // Pointer subtraction finds where the word ends, so a copy of the word would give a meaningless
  // offset. Callers test for an empty word first.
  return text.substr(static_cast<std::size_t>(word.data() + word.size() - text.data()));
}

// The offset in minutes east of UTC.
std::expected<int, std::string> read_offset(std::string_view word) {
  // The length test comes first, which keeps word[0] and substr(1) in range.
  if (word.size() != 5 || (word[0] != '+' && word[0] != '-') || !all_digits(word.substr(1)))
    return time_error("Guide named or malformed timezone is unsupported.");
  const int hours = digits_at(word, 1, 2);
  const int minutes = digits_at(word, 3, 2);
  if (hours > 14 || minutes > 59 || (hours == 14 && minutes != 0))
    return time_error("Guide timezone offset is invalid.");
  // "-0130" gives 1 * 60 + 30 = 90, returned as -90.
  const int offset = hours * 60 + minutes;
  return word[0] == '-' ? -offset : offset;
}

// The instant of a stamp of 12 or 14 digits and a zone word (empty when none).
TimeResult instant_of(std::string_view stamp, std::string_view zone) {
  const int year = digits_at(stamp, 0, 4);
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(digits_at(stamp, 4, 2))),
                                         std::chrono::day(static_cast<unsigned>(digits_at(stamp, 6, 2)))};
  const int hour = digits_at(stamp, 8, 2);
  const int minute = digits_at(stamp, 10, 2);
  const int second = stamp.size() == 14 ? digits_at(stamp, 12, 2) : 0;
  // Year 0 needs its own test because std::chrono accepts it as valid.
  if (year == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59)
    return time_error("Guide timestamp calendar is invalid.");

  int offset_minutes = 0;
  if (!zone.empty()) {
    auto offset = read_offset(zone);
    if (!offset) return std::unexpected(std::move(offset.error()));
    offset_minutes = *offset;
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
  // Clocks east of UTC run ahead, so the offset is subtracted: midnight at +0100 is 23:00 UTC the
  // day before.
  return seconds * 1'000 - std::int64_t{offset_minutes} * 60'000;
}

// The stamp and zone of the common written form, "YYYYMMDDhhmmss" with an optional " +hhmm",
// split without decoding; anything else goes through the general reading.
bool split_plain_form(std::string_view text, std::string_view& stamp, std::string_view& zone) {
  // False is no refusal here, it only sends the text to the word-based route. The 20 is 14 digits,
  // a space and five zone characters.
  if (text.size() != 14 && text.size() != 20) return false;
  if (!all_digits(text.substr(0, 14))) return false;
  if (text.size() == 20 && (text[14] != ' ' || (text[15] != '+' && text[15] != '-') || !all_digits(text.substr(16))))
    return false;
  stamp = text.substr(0, 14);
  zone = text.size() == 20 ? text.substr(15) : std::string_view();
  return true;
}

}  // namespace

TimeResult parse_xmltv_timestamp(std::string_view text) {
  std::string_view stamp, zone;
  if (!split_plain_form(text, stamp, zone)) {
    stamp = first_word(text);
    if (stamp.empty()) return time_error("Guide timestamp is incomplete.");
    const std::string_view after_stamp = rest_after(text, stamp);
    zone = first_word(after_stamp);
    const bool third_word = !zone.empty() && !trim_white_space(rest_after(after_stamp, zone)).empty();
    if (third_word || (stamp.size() != 12 && stamp.size() != 14) || !all_digits(stamp))
      return time_error("Guide timestamp requires a complete date and numeric timezone.");
  }
  return instant_of(stamp, zone);
}

}  // namespace zorvex::discovery::xml
