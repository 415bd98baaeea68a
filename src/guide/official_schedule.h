// What the two official broadcaster schedules (PBS Kids and Comet) share: the one-channel XMLTV
// text their converters write, its UTC timestamp text and escaping, the feed rows that offer the
// schedules as guide sources when the catalog carries their channels, and the local times of
// "America/New_York" both schedules are published in. Pure and thread-safe (the time-zone
// database is loaded once, on first use).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide {

inline constexpr std::size_t kOfficialOutputLimit = 2'097'152;

struct OfficialSource {
  std::string_view channel_id;
  std::string_view display_name;
  std::string_view instant_code;  // a start or stop that cannot be written
  std::string_view size_code;     // the text passes its 2 MiB limit
  std::string_view provider_ids[2];
  std::string_view row_name;
  std::string_view location;  // the page address decode_guide_input recognises
};

extern const OfficialSource kPbsKidsSource;
extern const OfficialSource kCometSource;

// "YYYYMMDDhhmmss +0000" in UTC, milliseconds dropped (the floor, also before 1970). Error:
// `failure_code` for an instant whose date lies outside years -32767 to 32767.
Result<std::string> format_official_instant(std::int64_t instant_ms, std::string_view failure_code);

// "&", "<", ">", "'" and '"' as the five predefined entities; everything else unchanged.
std::string escape_official_text(std::string_view text);

// The one-channel document, built in one buffer: the head at construction, then each programme
// (after a cancellation check), then the tail.
class OfficialXmltvWriter {
 public:
  explicit OfficialXmltvWriter(const OfficialSource& source);
  // Errors: "canceled", the source's instant and size codes.
  Result<void> add(const std::atomic<bool>& cancel, std::int64_t start_ms, std::optional<std::int64_t> stop_ms,
                   std::string_view title, std::string_view sub_title, std::string_view description);
  std::string finish() &&;

 private:
  const OfficialSource& source_;
  std::string text_;
};

// The ids of the list equal byte for byte to one of the source's two provider ids, in list order.
std::vector<std::string> official_station_ids(const OfficialSource& source, const std::vector<std::string>& ids);
std::vector<std::string> pbs_kids_station_ids(const std::vector<std::string>& ids);
std::vector<std::string> comet_station_ids(const std::vector<std::string>& ids);

// The source's row with `channels` = the distinct matching ids (1 or 2); none without a match.
std::optional<GuidePackSuggestion> official_kids_feed_row(const std::vector<std::string>& ids);
std::optional<GuidePackSuggestion> official_comet_feed_row(const std::vector<std::string>& ids);

// A local time of day in "America/New_York" and its instant.
struct NewYorkTime {
  std::chrono::year_month_day date;
  std::chrono::seconds time_of_day{0};
};
// Absent for an instant outside the representable dates (or no time-zone database).
std::optional<NewYorkTime> new_york_time(std::int64_t instant_ms);
enum class LocalTimeKind { unique, nonexistent, ambiguous, unavailable };
struct NewYorkInstant {
  LocalTimeKind kind = LocalTimeKind::unavailable;
  std::int64_t instant_ms = 0;  // for a unique local time
};
NewYorkInstant new_york_instant(std::chrono::year_month_day date, std::chrono::minutes time_of_day);

}  // namespace zorvex::guide
