/*
 * Turns programme times and texts into a one-channel XMLTV document and converts between UTC
 * milliseconds and New York wall time. A converter gets its instants from new_york_instant, hands
 * them to OfficialXmltvWriter::add programme by programme, and ends with finish, which gives up
 * the buffer. Failure codes for instants and size come from the OfficialSource, so the same writer
 * serves either broadcaster. That record also drives the matching of catalog ids and the feed rows
 * built from them. The time zone pointer is looked up on first use and shared by both New York
 * conversions.
 */
#include "guide/official_schedule.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/settings.h"
#include "common/xml_escape.h"

namespace zorvex::guide {

const OfficialSource kPbsKidsSource{"PBSKids.us@SD",
                                    "PBS KIDS",
                                    "pbs-invalid-clock",
                                    "pbs-normalized-limit",
                                    {"PBSKids.us", "PBSKids.us@SD"},
                                    "Official PBS KIDS \u00B7 national 24/7 feed",
                                    settings::kPbsKidsLivePageAddress};
const OfficialSource kCometSource{"Comet.us@SD",
                                  "COMET",
                                  "comet-invalid-instant",
                                  "comet-normalized-limit",
                                  {"Comet.us", "Comet.us@SD"},
                                  "Official COMET \u00B7 national main feed",
                                  settings::kCometSchedulePageAddress};

namespace {

using namespace std::chrono;

constexpr int kFirstYear = -32767;
constexpr int kLastYear = 32767;

bool representable(const year_month_day& date) {
  return date.ok() && static_cast<int>(date.year()) >= kFirstYear && static_cast<int>(date.year()) <= kLastYear;
}

// Whole seconds, taking the floor, and the day they fall on; absent far outside the calendar.
std::optional<std::pair<sys_days, seconds>> split_instant(std::int64_t instant_ms) {
  // Integer division truncates toward zero, so a negative remainder takes off one more to reach
  // the floor; the day below is found the same way. For instant_ms = -1 the whole second is -1,
  // the day is -1 and the rest is -1 + 86'400 = 86'399, which is 23:59:59 on 1969-12-31.
  const std::int64_t whole = instant_ms / 1000 - (instant_ms % 1000 < 0 ? 1 : 0);
  constexpr std::int64_t kLimitDays = 12'000'000;  // beyond every representable year
  const std::int64_t day = whole / 86'400 - (whole % 86'400 < 0 ? 1 : 0);
  if (day > kLimitDays || day < -kLimitDays) return std::nullopt;
  return std::pair{sys_days(days(day)), seconds(whole - day * 86'400)};
}

const date::time_zone* new_york_zone() {
  // The lookup's outcome is kept for the life of the process: after a failure the pointer stays
  // null and the load is not tried again. Both callers test for null and answer with an absent or
  // unavailable time.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

}  // namespace

Result<std::string> format_official_instant(std::int64_t instant_ms, std::string_view failure_code) {
  const auto split = split_instant(instant_ms);
  if (!split) return fail(std::string(failure_code));
  const year_month_day date{split->first};
  if (!representable(date)) return fail(std::string(failure_code));
  const hh_mm_ss clock{split->second};
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02lld +0000", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return std::string(text);
}

std::string escape_official_text(std::string_view text) { return escape_xml_text(text); }

// Keeps a reference to `source`, which must outlive the writer. The channel id and display name go
// in unescaped, unlike the programme texts, so a source must hold no markup characters in them.
OfficialXmltvWriter::OfficialXmltvWriter(const OfficialSource& source) : source_(source) {
  text_ = "<?xml version='1.0' encoding='UTF-8'?><tv><channel id='";
  text_ += source.channel_id;
  text_ += "'><display-name>";
  text_ += source.display_name;
  text_ += "</display-name></channel>";
}

Result<void> OfficialXmltvWriter::add(const std::atomic<bool>& cancel, std::int64_t start_ms,
                                      std::optional<std::int64_t> stop_ms, std::string_view title,
                                      std::string_view sub_title, std::string_view description) {
  if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
  // Both instants are formatted before anything is appended, so one that cannot be written leaves
  // the text as it was.
  auto start = format_official_instant(start_ms, source_.instant_code);
  if (!start) return std::unexpected(start.error());
  std::optional<std::string> stop;
  if (stop_ms) {
    auto written = format_official_instant(*stop_ms, source_.instant_code);
    if (!written) return std::unexpected(written.error());
    stop = std::move(*written);
  }
  text_ += "<programme channel='";
  text_ += source_.channel_id;
  text_ += "' start='" + *start + "'";
  if (stop) text_ += " stop='" + *stop + "'";
  text_ += "><title>" + escape_official_text(title) + "</title>";
  if (!sub_title.empty()) text_ += "<sub-title>" + escape_official_text(sub_title) + "</sub-title>";
  if (!description.empty()) text_ += "<desc>" + escape_official_text(description) + "</desc>";
  text_ += "</programme>";
  // Measured after appending, so on this error the programme that passed the limit is already in
  // the buffer and the writer is of no further use.
  if (text_.size() > kOfficialOutputLimit) return fail(std::string(source_.size_code));
  return {};
}

// Moves the buffer out and so spends the writer, which is why it can be called on an rvalue alone.
std::string OfficialXmltvWriter::finish() && { return std::move(text_) + "</tv>"; }

std::vector<std::string> official_station_ids(const OfficialSource& source, const std::vector<std::string>& ids) {
  std::vector<std::string> matching;
  for (const auto& id : ids) {
    if (id == source.provider_ids[0] || id == source.provider_ids[1]) matching.push_back(id);
  }
  return matching;
}

std::vector<std::string> pbs_kids_station_ids(const std::vector<std::string>& ids) {
  return official_station_ids(kPbsKidsSource, ids);
}
std::vector<std::string> comet_station_ids(const std::vector<std::string>& ids) {
  return official_station_ids(kCometSource, ids);
}

namespace {

std::optional<GuidePackSuggestion> feed_row(const OfficialSource& source, const std::vector<std::string>& ids) {
  const auto matching = official_station_ids(source, ids);
  // The matching ids keep the catalog's duplicates, and the set counts each id once: Comet.us,
  // Comet.us, Comet.us@SD gives three matches but a channel count of 2.
  const std::set<std::string> distinct(matching.begin(), matching.end());
  if (distinct.empty()) return std::nullopt;
  return GuidePackSuggestion{std::string(source.row_name), std::string(source.location),
                             static_cast<std::int64_t>(distinct.size())};
}

}  // namespace

std::optional<GuidePackSuggestion> official_kids_feed_row(const std::vector<std::string>& ids) {
  return feed_row(kPbsKidsSource, ids);
}
std::optional<GuidePackSuggestion> official_comet_feed_row(const std::vector<std::string>& ids) {
  return feed_row(kCometSource, ids);
}

std::optional<NewYorkTime> new_york_time(std::int64_t instant_ms) {
  const auto split = split_instant(instant_ms);
  const auto* zone = new_york_zone();
  if (!split || zone == nullptr || !representable(year_month_day{split->first})) return std::nullopt;
  const date::sys_seconds utc{split->first.time_since_epoch() + split->second};
  const auto local = zone->to_local(utc);
  const auto local_day = date::floor<date::days>(local);
  // The local day's count since the epoch is carried over as a sys_days purely to read its
  // calendar date. Instant 0 is 19:00 on 1969-12-31 in New York, so the count is -1 and
  // time_of_day is 68'400 seconds.
  const year_month_day day{sys_days(local_day.time_since_epoch())};
  if (!representable(day)) return std::nullopt;
  return NewYorkTime{day, duration_cast<seconds>(local - local_day)};
}

NewYorkInstant new_york_instant(year_month_day date, minutes time_of_day) {
  const auto* zone = new_york_zone();
  if (zone == nullptr || !representable(date)) return {};
  // The time of day is added to midnight without a range check, so 1'440 minutes or more would
  // land on a later date.
  const date::local_seconds local{sys_days(date).time_since_epoch() + time_of_day};
  const auto info = zone->get_info(local);
  // Clocks moving forward skip local times, such as 02:30 on 2024-03-10; clocks moving back repeat
  // them, such as 01:30 on 2024-11-03. Neither has one instant to return, so instant_ms stays 0
  // and callers must look at the kind first.
  if (info.result == date::local_info::nonexistent) return {LocalTimeKind::nonexistent};
  if (info.result == date::local_info::ambiguous) return {LocalTimeKind::ambiguous};
  // The offset is local minus UTC, hence the subtraction: 20:00 on 2024-01-15 at -5 hours is 01:00
  // UTC on the 16th.
  const auto utc = local.time_since_epoch() - info.first.offset;
  return {LocalTimeKind::unique, duration_cast<milliseconds>(utc).count()};
}

}  // namespace zorvex::guide
