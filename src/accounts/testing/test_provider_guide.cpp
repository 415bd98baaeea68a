// The test provider's XMLTV guide: hourly programmes of the first channels' guide ids (the ids
// the stream and playlist replies give them, "channel-<n>.example"), around the time of the
// request, plus what a real guide also carries and the reader must pass over: channel elements,
// a channel the account does not have, a programme long past; the second channel's are reruns,
// the fourth's carry the settings' replay title when they name one, and every other one of the
// third's the sports title.
#include <chrono>
#include <cstdio>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts::testing {
namespace {

std::string xmltv_time(std::int64_t ms) {
  const auto seconds = std::chrono::sys_seconds(std::chrono::seconds(ms / 1000));
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u%02d%02d%02d +0000", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

std::string programme(std::string_view channel, std::int64_t start, std::int64_t stop, std::string_view title,
                      std::string_view more = {}) {
  return "<programme start=\"" + xmltv_time(start) + "\" stop=\"" + xmltv_time(stop) + "\" channel=\"" +
         std::string(channel) + "\"><title lang=\"en\">" + std::string(title) + "</title><desc>About " +
         std::string(title) + "</desc><category lang=\"en\">News</category>" + std::string(more) + "</programme>\n";
}

}  // namespace

std::string TestProvider::guide_reply(std::int64_t now_ms) const {
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t first = now_ms - now_ms % kHour - 2 * kHour;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n";
  for (std::size_t index = 1; index <= settings_.guide_channels; ++index) {
    out += "<channel id=\"channel-" + std::to_string(index) + ".example\"><display-name>Channel " +
           std::to_string(index) + "</display-name></channel>\n";
  }
  out += programme("elsewhere.example", first, first + kHour, "Not on this account");
  for (std::size_t index = 1; index <= settings_.guide_channels; ++index) {
    const std::string channel = "channel-" + std::to_string(index) + ".example";
    out += programme(channel, first - 30 * 24 * kHour, first - 30 * 24 * kHour + kHour, "Long ago");
    for (std::size_t hour = 0; hour < settings_.guide_hours; ++hour) {
      const std::int64_t start = first + static_cast<std::int64_t>(hour) * kHour;
      // The second channel shows reruns, aired before on 5 January 2020.
      const bool replays = index == 4 && !settings_.replay_title.empty();
      const bool match = index == 3 && !settings_.sports_title.empty() && hour % 2 == 0;
      const std::string show = "Show " + std::to_string(index) + "." + std::to_string(hour);
      out += programme(channel, start, start + kHour,
                       replays ? settings_.replay_title : match ? settings_.sports_title : show,
                       index == 2 ? "<previously-shown start=\"20200105120000 +0000\"/>" : "");
    }
  }
  out += "</tv>\n";
  return out;
}

}  // namespace zorvex::accounts::testing
