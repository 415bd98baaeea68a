/*
 * Turns the outcome of a network probe into a verdict text with a small evidence object, and
 * builds the observation that records both. A finding can be narrowed to a code and status by
 * memo_verdict_of and widened again by expand_memo_verdict; both directions share the evidence
 * builders at the top, so a widened finding looks like a freshly classified one. Separately,
 * retry_after_ms reads the wait a server asked for, either as plain seconds or through the date
 * parser, which walks the text once with DateReader. No state is kept between calls.
 */
#include "common/ascii_case.h"
#include "scan/probe_verdicts.h"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

constexpr std::uint64_t kRetryAfterCapMs = 60000;

bj::object kind_only(std::string_view kind) {
  bj::object evidence;
  evidence["kind"] = kind;
  return evidence;
}

// The unsigned status is stored as an unsigned JSON integer, whereas a small number parsed from
// text is a signed one. That is why memo_verdict_of accepts both kinds.
bj::object http_evidence(std::uint16_t status) {
  bj::object evidence;
  evidence["kind"] = "http";
  evidence["status"] = status;
  return evidence;
}

// The status is fixed at 200 whatever the server sent, so a 206 answer, or one without a status,
// gives the same evidence.
bj::object reachable_evidence() {
  bj::object evidence;
  evidence["contentRecognized"] = true;
  evidence["kind"] = "http";
  evidence["status"] = 200;
  return evidence;
}

bool access_refusal(std::uint16_t status) { return status == 401 || status == 403 || status == 451; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_ascii_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March; for 1 January the month term is 10, giving (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and the day within it
  // is 135080; their sum is 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, since it indexes the table; month_of yields nothing else. By the
// century rule 2000 is a leap year and 1900 is not.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A forward-only cursor over text it does not own. A failed number() does not move back, so a
// caller gives up on the whole text and does not try another form.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // May return an empty view, which matches no month or zone name, so a missing word fails in the
  // lookup. The cast matters because std::isalpha is undefined for negative char values.
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // A run of `min` to `max` digits.
  std::optional<std::int64_t> number(std::size_t min, std::size_t max) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < max && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // A digit left after `max` makes the run too long, so "123" read as one or two digits is
    // refused and not split into 12 and 3.
    if (pos_ - start < min || (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))) {
      return std::nullopt;
    }
    std::int64_t value = 0;
    // The callers ask for at most nine digits, which always fit the result.
    std::from_chars(text_.data() + start, text_.data() + pos_, value);
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ == text_.size(); }
  // The null character at the end is neither a letter nor a sign, so callers can test it without
  // checking the length.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (equals_ignoring_ascii_case(name, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

// Minutes east of UTC of a named zone.
std::optional<std::int64_t> named_zone_minutes(std::string_view name) {
  struct Zone {
    std::string_view name;
    std::int64_t minutes;
  };
  static constexpr std::array<Zone, 12> kZones{{{"UT", 0}, {"UTC", 0}, {"GMT", 0}, {"Z", 0},
                                                {"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                                                {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}}};
  // A word outside the table, or an empty one, gives none, so a date without a zone is refused and
  // not taken as UTC.
  for (const auto& zone : kZones) {
    if (equals_ignoring_ascii_case(name, zone.name)) return zone.minutes;
  }
  return std::nullopt;
}

}  // namespace

// The order decides: a failure code first, then an HTTP status outside 200 to 299, then the
// probe's own words. So an "unverified" result with status 403 is still AccessDenied.
ProbeFinding classify_probe_outcome(const ProbeOutcome& outcome) {
  if (!outcome) {
    if (outcome.error().code == "timeout") return {kind_only("timeout"), "TimedOut"};
    if (outcome.error().code == "canceled") return {kind_only("canceled"), "Canceled"};
    return {kind_only("network-failure"), "TemporaryUnavailable"};
  }
  const auto& result = *outcome;
  if (result.http_status && (*result.http_status < 200 || *result.http_status > 299)) {
    const std::uint16_t status = *result.http_status;
    if (access_refusal(status)) return {http_evidence(status), "AccessDenied"};
    if (status >= 400) return {http_evidence(status), "TemporaryUnavailable"};
    // Left here are statuses below 200 and the 300s, which say nothing definite about the media.
    return {http_evidence(status), "NotChecked"};
  }
  if (result.status == "unavailable") {
    if (result.reason_code == "slow-first-response") return {kind_only("slow"), "TimedOut"};
    if (result.reason_code == "timeout") return {kind_only("timeout"), "TimedOut"};
    // Past the status test above, a present status is a 2xx. The server did answer then, so this
    // is no network failure and falls through to unsupported.
    if (!result.http_status) return {kind_only("network-failure"), "TemporaryUnavailable"};
  }
  if (result.status == "resources-responded") return {reachable_evidence(), "Reachable"};
  return {kind_only("unsupported"), "UnsupportedHere"};
}

std::optional<std::uint64_t> parse_rfc2822_ms(std::string_view text) {
  DateReader reader(text);
  reader.skip_space();
  // The day name is optional, but once there it must be a known one followed by a comma.
  if (std::isalpha(static_cast<unsigned char>(reader.peek()))) {
    const auto day_name = reader.word();
    static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    bool known = false;
    for (const auto day : kDays) known = known || equals_ignoring_ascii_case(day_name, day);
    reader.skip_space();
    if (!known || !reader.take(',')) return std::nullopt;
    reader.skip_space();
  }
  const auto day = reader.number(1, 2);
  reader.skip_space();
  const auto month = month_of(reader.word());
  reader.skip_space();
  auto year = reader.number(2, 9);
  // The fields are tested before the year is used: 26 becomes 2026, 99 becomes 1999 and 126
  // becomes 2026.
  if (!day || !month || !year) return std::nullopt;
  // Two- and three-digit years are the obsolete forms.
  if (*year < 50) {
    *year += 2000;
  } else if (*year < 1000) {
    *year += 1900;
  }
  reader.skip_space();
  const auto hour = reader.number(2, 2);
  if (!hour || !reader.take(':')) return std::nullopt;
  const auto minute = reader.number(2, 2);
  // Seconds may be left out and then count as 0; a colon with no two digits after it is an error.
  std::optional<std::int64_t> second = 0;
  if (reader.take(':')) second = reader.number(2, 2);
  if (!minute || !second) return std::nullopt;
  reader.skip_space();
  std::int64_t zone_minutes = 0;
  if (reader.peek() == '+' || reader.peek() == '-') {
    const bool west = reader.peek() == '-';
    reader.take(reader.peek());
    const auto zone = reader.number(4, 4);
    if (!zone || *zone % 100 > 59) return std::nullopt;
    // The four digits are hours and minutes, not one number: 0530 is 5 * 60 + 30 = 330 minutes.
    zone_minutes = (*zone / 100) * 60 + *zone % 100;
    if (west) zone_minutes = -zone_minutes;
  } else {
    const auto zone = named_zone_minutes(reader.word());
    if (!zone) return std::nullopt;
    zone_minutes = *zone;
  }
  reader.skip_space();
  if (!reader.at_end()) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // The zone is subtracted to reach UTC: 19:00:10 at -0500 gains 18000 seconds and becomes
  // 00:00:10 of the next day.
  const std::int64_t seconds = days_from_civil(*year, *month, static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + *second - zone_minutes * 60;
  // Must come before the cast, which would turn a negative count into a huge time.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000;
}

std::uint64_t retry_after_ms(const discovery::MediaResourcesResult& result, std::uint64_t now_ms) {
  if (!result.http_status || (*result.http_status != 429 && *result.http_status != 503) || !result.retry_after) {
    return 0;
  }
  const std::string_view text = trim_ascii_space(*result.retry_after);
  // An empty text is no number; it goes on to the date parser, which rejects it, and the wait is
  // 0.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A number too long for 64 bits still means a long wait, so it gets the cap. Comparing in
    // seconds keeps the multiplication below from overflowing.
    if (error != std::errc{} || seconds > kRetryAfterCapMs / 1000) return kRetryAfterCapMs;
    return seconds * 1000;
  }
  const auto when = parse_rfc2822_ms(text);
  // Dates at or before now ask for no wait, and ruling them out keeps the unsigned subtraction
  // from wrapping.
  if (!when || *when <= now_ms) return 0;
  return std::min(*when - now_ms, kRetryAfterCapMs);
}

std::optional<MemoVerdict> memo_verdict_of(const bj::value& evidence, std::string_view verdict) {
  // Evidence that is no object leaves the kind empty and the status null. Reachable and
  // UnsupportedHere are still remembered then, as neither looks at the evidence.
  std::string_view kind;
  const bj::value* status = nullptr;
  if (const auto* object = evidence.if_object()) {
    if (const auto* found = object->if_contains("kind"); found && found->is_string()) kind = found->get_string();
    status = object->if_contains("status");
  }
  if (verdict == "Reachable") return MemoVerdict{0, 0};
  if (verdict == "UnsupportedHere") return MemoVerdict{5, 0};
  if ((verdict == "AccessDenied" || verdict == "TemporaryUnavailable") && kind == "http") {
    if (status == nullptr) return std::nullopt;
    // The bound keeps the narrowing to 16 bits exact. A status stored as a floating-point number
    // matches neither test and is not remembered.
    if (const auto* u = status->if_uint64(); u && *u < 65536) return MemoVerdict{1, static_cast<std::uint16_t>(*u)};
    if (const auto* i = status->if_int64(); i && *i >= 0 && *i < 65536) {
      return MemoVerdict{1, static_cast<std::uint16_t>(*i)};
    }
    return std::nullopt;
  }
  if (verdict == "TimedOut") {
    if (kind == "slow") return MemoVerdict{2, 0};
    if (kind == "timeout") return MemoVerdict{3, 0};
    return std::nullopt;
  }
  if (verdict == "TemporaryUnavailable" && kind == "network-failure") return MemoVerdict{4, 0};
  return std::nullopt;
}

ProbeFinding expand_memo_verdict(const MemoVerdict& memo) {
  switch (memo.code) {
    case 0:
      return {reachable_evidence(), "Reachable"};
    case 1:
      // The memo holds no verdict text, so it is worked out from the status again: 451 gives
      // AccessDenied, 500 gives TemporaryUnavailable.
      return {http_evidence(memo.status), access_refusal(memo.status) ? "AccessDenied" : "TemporaryUnavailable"};
    case 2:
      return {kind_only("slow"), "TimedOut"};
    case 3:
      return {kind_only("timeout"), "TimedOut"};
    case 4:
      return {kind_only("network-failure"), "TemporaryUnavailable"};
    // Code 5 lands here, and so does any code without a case of its own.
    default:
      return {kind_only("unsupported"), "UnsupportedHere"};
  }
}

// Members are inserted in name order because a Boost.JSON object keeps insertion order when
// written out. Null head values are written as null, not left out.
bj::object build_probe_observation(const ObservationHead& head, std::uint64_t observed_at,
                                     const ProbeFinding& finding) {
  bj::object observation;
  observation["channelId"] = head.channel_id;
  observation["evidence"] = finding.evidence;
  observation["fingerprint"] = head.fingerprint;
  observation["observedAt"] = observed_at;
  observation["platform"] = head.platform;
  observation["sourceId"] = head.source_id;
  observation["verdict"] = finding.verdict;
  return observation;
}

}  // namespace zorvex::scan
