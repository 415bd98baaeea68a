/*
 * Builds the GraphQL request for several days of the PBS KIDS schedule and converts the JSON reply
 * into XMLTV text. The reply is read strictly into a KidsEnvelope, its days are checked against
 * the expected ones, and retain_day flattens the listings into a single list ordered by start.
 * Stops are then cut at the following start and the programmes go to OfficialXmltvWriter. Request
 * and reply are tied together by position: "day0" is taken to be the first date of
 * pbs_schedule_days, so both steps need clock values from the same New York day.
 */
#include "guide/pbs_kids_schedule.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <map>
#include <optional>

#include "common/json/reader.h"
#include "guide/builtin_guide.h"
#include "guide/official_schedule.h"
#include "guide/xmltv_text.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono;

constexpr std::size_t kKidsDays = 8;
constexpr std::string_view kStation = "PBSKIDS247";
constexpr std::string_view kFeedName = "Kids 24/7";
constexpr std::size_t kMaxListings = 128;
constexpr std::size_t kMaxProgrammes = 1'024;
// These selections and the name lists in read_feed and read_listing must change together, because
// read_record rejects an extra member as well as a missing one.
constexpr std::string_view kListingFields =
    "short_name listings{title episode_title minutes nola_episode nola_root start_time}";

struct KidsListing {
  std::string title, episode_title, nola_episode, nola_root, start_time;
  std::uint64_t minutes = 0;
};
struct KidsFeed {
  std::string short_name;
  std::vector<KidsListing> listings;
};
struct KidsEnvelope {
  std::map<std::string, std::vector<KidsFeed>> data;  // a day named twice keeps its later feeds
  std::size_t errors = 0;
};

// A listing placed on the UTC time line. stop_ms is start plus the announced minutes and may still
// overlap the next programme until the conversion cuts it.
struct KidsProgramme {
  std::string title;
  std::string episode_title;
  std::int64_t start_ms = 0;
  std::int64_t stop_ms = 0;
};

bool consecutive(const std::vector<year_month_day>& days) {
  if (days.empty() || days.size() > kKidsDays) return false;
  for (std::size_t i = 1; i < days.size(); ++i) {
    // Compared as day counts, so month and year ends need no special case: January 31 is followed
    // by February 1.
    if (sys_days(days[i]) != sys_days(days[i - 1]) + std::chrono::days(1)) return false;
  }
  return true;
}

// The members of one record, each required once; anything else or a repeat is a reading error.
template <std::size_t N, class Read>
void read_record(json::TextSource& source, const std::array<std::string_view, N>& names, Read read) {
  if (source.peek() != json::Kind::Object) source.fail("not an object");
  source.begin_object();
  std::array<bool, N> seen{};
  std::string_view key;
  for (bool first = true; source.next_key(first, key); first = false) {
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) index = i;
    }
    // fail must not return here, since the next line uses index as a subscript and N would lie
    // outside `seen`.
    if (index == N || seen[index]) source.fail("unexpected or repeated member");
    seen[index] = true;
    read(index);
  }
  for (const bool present : seen) {
    if (!present) source.fail("missing member");
  }
}

std::string read_text(json::TextSource& source) {
  if (source.peek() != json::Kind::String) source.fail("not a string");
  return std::string(source.read_string());
}

template <class Element>
void read_array(json::TextSource& source, Element element) {
  if (source.peek() != json::Kind::Array) source.fail("not an array");
  source.begin_array();
  for (bool first = true; source.next_element(first); first = false) element();
}

KidsListing read_listing(json::TextSource& source) {
  KidsListing listing;
  static constexpr std::array<std::string_view, 6> kNames = {"title",        "episode_title", "minutes",
                                                             "nola_episode", "nola_root",     "start_time"};
  read_record(source, kNames, [&](std::size_t member) {
    // The case numbers are positions in kNames, so reordering the names means reordering the
    // cases; default stands for start_time.
    switch (member) {
      case 0: listing.title = read_text(source); break;
      case 1: listing.episode_title = read_text(source); break;
      case 2: {
        if (source.peek() != json::Kind::Number) source.fail("not a number");
        const auto number = source.read_number();
        // A coarse bound for the reading stage; listing_valid narrows it to 1 to 1'440. So 70'000
        // ends as "pbs-invalid-json", but 1'500 as "pbs-invalid-listing".
        if (number.cls != json::Number::Class::Unsigned || number.u > 65'535) source.fail("minutes out of range");
        listing.minutes = number.u;
        break;
      }
      case 3: listing.nola_episode = read_text(source); break;
      case 4: listing.nola_root = read_text(source); break;
      default: listing.start_time = read_text(source); break;
    }
  });
  return listing;
}

KidsFeed read_feed(json::TextSource& source) {
  KidsFeed feed;
  static constexpr std::array<std::string_view, 2> kNames = {"short_name", "listings"};
  read_record(source, kNames, [&](std::size_t member) {
    if (member == 0) {
      feed.short_name = read_text(source);
    } else {
      read_array(source, [&] { feed.listings.push_back(read_listing(source)); });
    }
  });
  return feed;
}

// Accepts an object with a required "data" and an optional "errors", in either order. An unknown
// or repeated top-level member gives nullopt, as does a null "data" or a reading failure.
std::optional<KidsEnvelope> read_kids_envelope(std::string_view reply) {
  try {
    json::TextSource source(reply);
    KidsEnvelope envelope;
    bool data = false, errors = false;
    if (source.peek() != json::Kind::Object) return std::nullopt;
    source.begin_object();
    std::string_view key;
    for (bool first = true; source.next_key(first, key); first = false) {
      if (key == "data" && !data) {
        data = true;
        if (source.peek() != json::Kind::Object) return std::nullopt;
        source.begin_object();
        for (bool inner = true; source.next_key(inner, key); inner = false) {
          std::vector<KidsFeed> feeds;
          // Copied before the feeds are read, so the map key does not depend on how long the
          // reader's view stays valid.
          std::string day(key);
          read_array(source, [&] { feeds.push_back(read_feed(source)); });
          envelope.data[std::move(day)] = std::move(feeds);
        }
      } else if (key == "errors" && !errors) {
        errors = true;
        // A null or empty "errors" counts as no error. The entries of a filled array are skipped
        // unread and merely counted, and the caller rejects a count above zero.
        if (source.peek() == json::Kind::Null) {
          source.read_null();
        } else {
          read_array(source, [&] {
            source.skip_value();
            ++envelope.errors;
          });
        }
      } else {
        return std::nullopt;
      }
    }
    source.finish();
    if (!data) return std::nullopt;
    return envelope;
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
}

bool four_digits(std::string_view text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sizes are in bytes. The title must hold something besides blanks, but trimming serves this test
// alone and the text is kept untrimmed. The two nola fields are checked although they do not reach
// the output.
bool listing_valid(const KidsListing& listing) {
  return four_digits(listing.start_time) && listing.minutes >= 1 && listing.minutes <= 1'440 &&
         listing.title.size() <= 1'024 && !xmltv::trim_guide_text(listing.title).empty() &&
         xmltv::all_xml_characters(listing.title) && listing.episode_title.size() <= 2'048 &&
         xmltv::all_xml_characters(listing.episode_title) && listing.nola_episode.size() <= 128 &&
         xmltv::all_xml_characters(listing.nola_episode) && listing.nola_root.size() <= 128 &&
         xmltv::all_xml_characters(listing.nola_root);
}

// The day's listings appended to the retained programmes. Errors: the listing codes.
Result<void> retain_day(const KidsFeed& feed, year_month_day day, std::vector<KidsProgramme>& retained,
                        const std::atomic<bool>& cancel) {
  // Starts afresh for each day, since the clock begins again at midnight.
  std::optional<minutes> previous;
  for (const auto& listing : feed.listings) {
    if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
    if (!listing_valid(listing)) return fail("pbs-invalid-listing");
    // listing_valid has already required four ASCII digits, so stoi cannot throw: "0930" gives 9
    // and 30. "2400" passes the digit test and is refused by the hour check below.
    const int hour = std::stoi(listing.start_time.substr(0, 2));
    const int minute = std::stoi(listing.start_time.substr(2, 2));
    if (hour > 23 || minute > 59) return fail("pbs-invalid-clock-label");
    const minutes clock{hour * 60 + minute};
    if (previous && clock < *previous) return fail("pbs-clock-order");
    previous = clock;
    const auto local = new_york_instant(day, clock);
    // A start in the hour skipped or repeated by a clock change, or a missing time zone, ends the
    // whole conversion instead of dropping one listing.
    if (local.kind != LocalTimeKind::unique) return fail("pbs-ambiguous-or-nonexistent-local-time");
    // Equal clock times pass the order check, and the later listing replaces the earlier one. This
    // keeps the starts strictly rising, which the cutting of stops relies on.
    if (!retained.empty() && retained.back().start_ms == local.instant_ms) retained.pop_back();
    retained.push_back({listing.title, listing.episode_title, local.instant_ms,
                        local.instant_ms + static_cast<std::int64_t>(listing.minutes) * 60'000});
  }
  return {};
}

}  // namespace

// Counts from the New York date, not the UTC one: at 02:00 UTC on January 16 the first day is
// still January 15.
Result<std::vector<year_month_day>> pbs_schedule_days(std::int64_t now_ms) {
  const auto local = new_york_time(now_ms);
  if (!local) return fail("pbs-invalid-clock");
  return schedule_days(local->date, 0, kKidsDays, "pbs-invalid-clock");
}

Result<std::string> build_pbs_kids_query(const std::vector<year_month_day>& days) {
  if (!consecutive(days)) return fail("pbs-invalid-days");
  std::string declarations;
  boost::json::object variables;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const std::string index = std::to_string(i);
    // For two days this gives "$d0:String!,$d1:String!", matched by the variables "d0" and "d1"
    // holding dates such as "20240115".
    declarations += (i ? ",$d" : "$d") + index + ":String!";
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(days[i].year()),
                  static_cast<unsigned>(days[i].month()), static_cast<unsigned>(days[i].day()));
    variables["d" + index] = date;
  }
  variables["station"] = kStation;  // after "d0".."d7" in byte order
  boost::json::object body;
  body["query"] = "query ZorvNationalPBSKIDS($station:String!," + declarations + "){" +
                  pbs_day_selections(0, days.size(), kListingFields) + "}";
  body["variables"] = std::move(variables);
  try {
    return boost::json::serialize(body);
  } catch (const std::exception&) {
    return fail("pbs-request-invalid");
  }
}

Result<std::string> convert_pbs_kids_schedule(std::string_view reply, std::int64_t now_ms,
                                              const std::atomic<bool>& cancel) {
  // Works the days out again from now_ms instead of taking those of the request. No date in the
  // reply is compared with them.
  auto days = pbs_schedule_days(now_ms);
  if (!days) return std::unexpected(days.error());
  if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
  if (reply.size() > kPbsKidsReplyLimit || !consecutive(*days)) return fail("pbs-response-limit");
  const auto envelope = read_kids_envelope(reply);
  if (!envelope) return fail("pbs-invalid-json");
  // Equal sizes here, together with the presence of each expected name below, mean that the reply
  // holds exactly the expected days and no others.
  if (envelope->errors > 0 || envelope->data.size() != days->size()) return fail("pbs-response-day-or-error-mismatch");
  for (std::size_t i = 0; i < days->size(); ++i) {
    if (!envelope->data.contains("day" + std::to_string(i))) return fail("pbs-response-day-or-error-mismatch");
  }
  std::vector<KidsProgramme> retained;
  for (std::size_t i = 0; i < days->size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
    const auto& feeds = envelope->data.at("day" + std::to_string(i));
    if (feeds.size() != 1 || feeds[0].short_name != kFeedName || feeds[0].listings.empty() ||
        feeds[0].listings.size() > kMaxListings)
      return fail("pbs-feed-or-record-limit");
    if (auto kept = retain_day(feeds[0], (*days)[i], retained, cancel); !kept) return std::unexpected(kept.error());
  }
  // Eight days of at most 128 listings give at most 1'024 programmes, so the three limits belong
  // together when one of them changes.
  if (retained.empty() || retained.size() > kMaxProgrammes) return fail("pbs-empty-or-excessive-schedule");
  OfficialXmltvWriter writer(kPbsKidsSource);
  for (std::size_t i = 0; i < retained.size(); ++i) {
    const auto& programme = retained[i];
    // An overlap is cut and a gap is left open: a 60-minute programme at 08:00 stops at 08:30 if
    // the next starts then, but at 09:00 if the next starts at 09:30. The last one keeps its
    // announced stop, even past the final day.
    const std::int64_t stop =
        i + 1 < retained.size() ? std::min(programme.stop_ms, retained[i + 1].start_ms) : programme.stop_ms;
    if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
    if (programme.start_ms >= stop) return fail("pbs-invalid-interval");
    // The episode title is passed both as sub-title and as description; when it is empty the
    // writer leaves out both elements.
    if (auto added = writer.add(cancel, programme.start_ms, stop, programme.title, programme.episode_title,
                                programme.episode_title);
        !added)
      return std::unexpected(added.error());
  }
  return std::move(writer).finish();
}

}  // namespace zorvex::guide
