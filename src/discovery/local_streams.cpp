/*
 * Finds the TV and radio stations around a US postal or telephone area code. The code is turned
 * into places through a SPARQL query, and those places drive both later stages: a station query
 * per place for TV, then searches on the radio directory's mirrors. Remote text passes through
 * cleaning and range checks before it enters the result, and duplicates are merged. A failed place
 * lookup ends the scan, whereas TV and radio failures are counted, so that one half can still be
 * returned when the other is unavailable.
 */
#include "discovery/local_streams.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include "discovery/address_policy.h"
#include "discovery/deadline_stop.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {
namespace {

namespace bj = boost::json;

constexpr std::uint64_t kLookupBudgetMs = 45000;
constexpr std::size_t kLookupBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kStationUrlLimit = 2048;
constexpr std::size_t kMaxPlaces = 4;
constexpr std::size_t kMaxTv = 60;
constexpr std::size_t kMaxRadio = 120;
// The same distance is written out again as "70" in the station query and as 70000 metres in
// `radio_paths`; change them together.
constexpr double kLocalKm = 70;
// Two results closer than this are taken as one place, so suburbs do not use up the few places
// allowed.
constexpr double kSamePlaceKm = 15;
constexpr auto kWebsiteCheckLimit = std::chrono::seconds(8);

// Only {property}, {code} and {limit} are marks to fill; the other braces are SPARQL's own. The
// state is sought two administrative levels above the city and is optional, as is the population.
// Descending population puts the biggest places first, which `read_places` relies on.
constexpr std::string_view kPlaceQuery =
    "SELECT ?city ?cityLabel ?pop ?coord ?stateLabel WHERE { ?city wdt:{property} \"{code}\" ; wdt:P17 wd:Q30 ; "
    "wdt:P625 ?coord . OPTIONAL { ?city wdt:P1082 ?pop } OPTIONAL { ?city wdt:P131 ?county . ?county wdt:P131 "
    "?state . ?state wdt:P31 wd:Q35657 } SERVICE wikibase:label { bd:serviceParam wikibase:language \"en\". } } "
    "ORDER BY DESC(?pop) LIMIT {limit}";
// The website (P856) is required here while the call sign (P2317) is optional, since a station is
// later keyed and checked by its website. A point in this literal is longitude first, then
// latitude.
constexpr std::string_view kStationQuery =
    "SELECT ?s ?sLabel ?call ?site ?dist WHERE { SERVICE wikibase:around { ?s wdt:P625 ?coord . "
    "bd:serviceParam wikibase:center \"Point({lon} {lat})\"^^geo:wktLiteral ; wikibase:radius \"{radius}\" ; "
    "wikibase:distance ?dist . } ?s wdt:P31/wdt:P279* wd:Q1616075 . OPTIONAL { ?s wdt:P2317 ?call } ?s wdt:P856 "
    "?site . SERVICE wikibase:label { bd:serviceParam wikibase:language \"en\". } } ORDER BY ?dist LIMIT 80";

// Replaces the first occurrence only and returns the text unchanged when the mark is absent, so
// each mark may stand just once in a template.
std::string replaced(std::string text, std::string_view mark, std::string_view value) {
  const auto at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the machine's language: under Turkish rules
  // "I" would become a dotless i and names would stop matching.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The whole text must be a number: "12km", "+3" and "" are all absent. "nan" and "inf" do parse,
// so callers have to do their own range checks.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Null for a missing key and also for a value that is not an object, which lets callers walk an
// unexpected document without checking its shape first.
const bj::value* member(const bj::value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.as_object().if_contains(key) : nullptr;
  return found;
}

std::optional<std::string_view> string_member(const bj::value& object, std::string_view key) {
  const auto* found = member(object, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->as_string());
}

// A SPARQL binding's `value` of one variable.
std::optional<std::string_view> binding_value(const bj::value& binding, std::string_view variable) {
  const auto* found = member(binding, variable);
  return found ? string_member(*found, "value") : std::nullopt;
}

// Null when the document lacks an array at results.bindings. The callers treat that as no rows
// rather than as an error.
const bj::array* bindings_of(const bj::value& document) {
  const auto* results = member(document, "results");
  const auto* bindings = results ? member(*results, "bindings") : nullptr;
  return bindings && bindings->is_array() ? &bindings->as_array() : nullptr;
}

std::optional<double> json_number(const bj::value* value) {
  if (!value) return std::nullopt;
  if (value->is_double()) return value->as_double();
  if (value->is_int64()) return static_cast<double>(value->as_int64());
  if (value->is_uint64()) return static_cast<double>(value->as_uint64());
  return std::nullopt;
}

// One JSON GET of a lookup: the health client's 45-second form, plain codes.
Result<bj::value> lookup_json(const std::string& url, std::stop_token stop, const NetworkAccess& network) {
  auto response = budgeted_get(url, std::nullopt, kLookupBudgetMs, false, stop, network);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(http_status_failure(response->status(), std::nullopt, false, url));
  }
  std::string body;
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) {
      if (chunk.error().canceled) return fail("canceled");
      return fail("local-streams-unavailable", chunk.error().error.detail);
    }
    if (!*chunk) break;
    // Tested before appending, so the body never grows beyond the limit, whatever length the
    // server announced.
    if (body.size() + (*chunk)->size() > kLookupBodyLimit) return fail("local-streams-too-large", url);
    body += **chunk;
  }
  boost::system::error_code failure;
  auto document = bj::parse(body, failure);
  if (failure) return fail("local-streams-invalid", url);
  return document;
}

std::string sparql_address(const LocalStreamsSettings& settings, std::string_view query) {
  return settings.knowledge_base + "/sparql?format=json&query=" + form_encode(query);
}

// The label service falls back to the item's id, such as "Q65", when there is no English label.
// Such an id must not be shown as a name.
bool unlabelled_item(std::string_view name) {
  return name.starts_with('Q') &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::pair<double, double>> point_of(std::string_view text) {  // (lat, lon)
  if (!text.starts_with("Point(") || !text.ends_with(')')) return std::nullopt;
  // Drops the 6 characters of "Point(" and the closing bracket, 7 in all: "Point(-118.24 34.05)"
  // leaves "-118.24 34.05".
  auto inner = text.substr(6, text.size() - 7);
  std::vector<std::string_view> pieces;
  while (!(inner = trim_leading_white_space(inner)).empty()) {
    std::size_t end = 0;
    while (end < inner.size() && white_space_length(inner.substr(end)) == 0) ++end;
    pieces.push_back(inner.substr(0, end));
    inner.remove_prefix(end);
  }
  if (pieces.size() < 2) return std::nullopt;
  const auto lon = parse_double(pieces[0]), lat = parse_double(pieces[1]);
  // Written as a negated "<=" so that NaN, which fails every comparison, is refused too.
  if (!lon || !lat || !(std::abs(*lat) <= 90) || !(std::abs(*lon) <= 180)) return std::nullopt;
  // The text holds longitude first; the pair is swapped to (lat, lon), the order the rest of the
  // code expects.
  return std::pair(*lat, *lon);
}

std::optional<std::uint64_t> population_of(std::optional<std::string_view> text) {
  const auto value = text ? parse_double(*text) : std::nullopt;
  if (!value) return std::nullopt;
  if (std::isnan(*value) || *value < 0) return 0;
  // The literal rounds to 2^64 as a double, one more than the type can hold. Casting a value that
  // large would be undefined, so it is capped first.
  if (*value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*value);
}

// Keeps the first usable row for each place. Rows arrive by falling population, so of two places
// within 15 km the more populous one stays. The optional parts of the query can also yield several
// rows for one city, and the name comparison folds those together.
std::vector<LocalPlace> read_places(const bj::value& document) {
  std::vector<LocalPlace> places;
  const auto* bindings = bindings_of(document);
  if (!bindings) return places;
  for (const auto& binding : *bindings) {
    const auto label = binding_value(binding, "cityLabel");
    const auto name = label ? clean_text(*label, 120) : std::nullopt;
    const auto coord = binding_value(binding, "coord");
    const auto point = coord ? point_of(*coord) : std::nullopt;
    if (!name || !point || unlabelled_item(*name)) continue;
    const bool near_taken = std::any_of(places.begin(), places.end(), [&](const LocalPlace& place) {
      return place.name == *name || haversine_km(place.lat, place.lon, point->first, point->second) < kSamePlaceKm;
    });
    if (near_taken) continue;
    const auto state = binding_value(binding, "stateLabel");
    places.push_back({*name, state ? clean_text(*state, 60) : std::nullopt, point->first, point->second,
                      population_of(binding_value(binding, "pop"))});
    if (places.size() == kMaxPlaces) break;
  }
  return places;
}

std::uint32_t distance_of(std::optional<std::string_view> text) {
  const auto value = text ? parse_double(*text) : std::nullopt;
  // An absent or unusable distance counts as 0, so that station sorts among the nearest. Otherwise
  // "12.6" becomes 13.
  if (!value || !std::isfinite(*value) || *value < 0) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(*value), 4294967295.0));
}

std::string station_key(const std::string& website) {
  const auto url = parse_url(website);
  std::string_view host = url && url->host ? std::string_view(url->host->text) : std::string_view(website);
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

void merge_station(std::vector<FavoriteTv>& list, FavoriteTv station) {
  const auto key = station_key(station.website);
  for (auto& listed : list) {
    if (station_key(listed.website) != key) continue;
    // The nearer sighting replaces the whole entry, its place name included; on a tie the earlier
    // one stays. Replacing in place keeps the list at one entry per key.
    if (station.distance_km < listed.distance_km) listed = std::move(station);
    return;
  }
  list.push_back(std::move(station));
}

// Adds to a list shared by all places of the scan, so a station in reach of two places is listed
// once, under the nearer.
void read_stations(const bj::value& document, const LocalPlace& place, std::vector<FavoriteTv>& list) {
  const auto* bindings = bindings_of(document);
  if (!bindings) return;
  for (const auto& binding : *bindings) {
    const auto label = binding_value(binding, "sLabel");
    const auto site = binding_value(binding, "site");
    auto name = label ? clean_text(*label, 120) : std::nullopt;
    auto website = site ? clean_station_url(*site) : std::nullopt;
    if (!name || !website) continue;
    if (const auto at = website->find("http://"); at != std::string::npos) website->replace(at, 7, "https://");
    const auto call = binding_value(binding, "call");
    merge_station(list, {std::move(*name), call ? clean_text(*call, 16) : std::nullopt, std::move(*website),
                         place.name, distance_of(binding_value(binding, "dist"))});
  }
}

// Keep unless the site answered 404 or 410 or could not be reached before the 8 seconds.
bool website_answers(const std::string& website, std::stop_token stop, const NetworkAccess& network) {
  const DeadlineStop deadline(std::move(stop), DeadlineStop::Clock::now() + kWebsiteCheckLimit);
  const auto response = discovery_get_default(website, std::nullopt, false, deadline.token(), network);
  // A failure after the time limit keeps the station, as a slow site may still be alive; a failure
  // before it, such as a refused connection, drops the station.
  if (!response) return deadline.expired();
  return response->status() != 404 && response->status() != 410;
}

void check_websites(std::vector<FavoriteTv>& list, std::stop_token stop, const NetworkAccess& network) {
  // One char per station rather than `std::vector<bool>`, whose packed bits would make threads
  // writing neighbouring entries race.
  std::vector<char> keep(list.size(), 1);
  {
    // Runs one thread per station. The vector sits in its own block because the destructors of
    // `std::jthread` join: after the brace every check has finished, and only then are `keep` read
    // and `list` changed. The same join keeps the captured references valid.
    std::vector<std::jthread> checks;
    checks.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      checks.emplace_back([&, i, website = list[i].website] {
        // An exception leaving a thread function would terminate the whole program.
        try {
          keep[i] = website_answers(website, stop, network);
        } catch (const std::exception&) {
          keep[i] = 1;  // a check that broke keeps its station
        }
      });
    }
  }
  std::vector<FavoriteTv> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
}

// A station in its final form plus the evidence `is_local` needs, its position and searchable
// text, which does not go into the result.
struct RadioCandidate {
  FavoriteRadio station;
  std::optional<std::pair<double, double>> point;  // (lat, lon)
  std::string search_text;
};

std::string raw_string(const bj::value& element, std::string_view key) {
  return std::string(string_member(element, key).value_or(""));
}

std::optional<std::string> cleaned_member(const bj::value& element, std::string_view key, std::size_t limit) {
  const auto text = string_member(element, key);
  return text ? clean_text(*text, limit) : std::nullopt;
}

std::optional<RadioCandidate> read_radio(const bj::value& element) {
  const auto* check = member(element, "lastcheckok");
  const bool checked = check && ((check->is_int64() && check->as_int64() == 1) ||
                                 (check->is_uint64() && check->as_uint64() == 1));
  // Only a station whose last check is recorded as the number 1 goes on; a missing field, true or
  // "1" does not count.
  if (!checked) return std::nullopt;
  auto id = cleaned_member(element, "stationuuid", 64);
  auto name = cleaned_member(element, "name", 120);
  const auto resolved = string_member(element, "url_resolved");
  auto stream = resolved ? clean_station_url(*resolved) : std::nullopt;
  if (!id || !name || !stream) return std::nullopt;
  RadioCandidate candidate;
  const auto lat = json_number(member(element, "geo_lat")), lon = json_number(member(element, "geo_long"));
  // A missing or impossible position does not drop the station. It can then only qualify through
  // its text.
  if (lat && lon && std::abs(*lat) <= 90 && std::abs(*lon) <= 180) candidate.point = std::pair(*lat, *lon);
  // Name, state, tags and homepage are joined with spaces and lower-cased once here, as `is_local`
  // searches the text for each place.
  candidate.search_text = unicode_lower(raw_string(element, "name") + " " + raw_string(element, "state") + " " +
                                        raw_string(element, "tags") + " " + raw_string(element, "homepage"));
  const auto* bitrate = member(element, "bitrate");
  std::uint32_t rate = 0;
  if (bitrate && bitrate->is_uint64()) rate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bitrate->as_uint64(), 10000));
  // Boost.JSON parses an ordinary non-negative integer as int64, so this is the usual branch;
  // uint64 appears only for larger numbers. A negative, fractional or missing bitrate stays 0.
  if (bitrate && bitrate->is_int64() && bitrate->as_int64() >= 0) {
    rate = static_cast<std::uint32_t>(std::min<std::int64_t>(bitrate->as_int64(), 10000));
  }
  const auto homepage = string_member(element, "homepage");
  candidate.station = {std::move(*id), std::move(*name), std::move(*stream),
                       cleaned_member(element, "codec", 16).value_or(""), rate,
                       homepage ? clean_station_url(*homepage) : std::nullopt,
                       cleaned_member(element, "state", 80).value_or("")};
  return candidate;
}

// Gives one search by position for each place, then up to two by state, for the first places that
// have one. The state searches bring in stations without a position, which `is_local` then filters
// by name. With four places that is at most six requests.
std::vector<std::string> radio_paths(const std::vector<LocalPlace>& places) {
  std::vector<std::string> paths;
  for (const auto& place : places) {
    paths.push_back("/json/stations/search?geo_lat=" + fixed(place.lat, 4) + "&geo_long=" + fixed(place.lon, 4) +
                    "&geo_distance=70000&hidebroken=true&limit=200");
  }
  std::size_t states = 0;
  for (const auto& place : places) {
    if (!place.state || states == 2) continue;
    paths.push_back("/json/stations/search?countrycode=US&state=" + form_encode(*place.state) +
                    "&hidebroken=true&limit=1000");
    ++states;
  }
  return paths;
}

// Local means within 70 km of any place, or naming one in its text. The second test is a plain
// substring search, so a station far away still qualifies when its tags mention the city.
bool is_local(const RadioCandidate& candidate, const std::vector<LocalPlace>& places) {
  return std::any_of(places.begin(), places.end(), [&](const LocalPlace& place) {
    if (candidate.point &&
        haversine_km(candidate.point->first, candidate.point->second, place.lat, place.lon) <= kLocalKm) {
      return true;
    }
    return candidate.search_text.find(unicode_lower(place.name)) != std::string::npos;
  });
}

std::vector<FavoriteRadio> select_radio(std::vector<RadioCandidate> candidates, const std::vector<LocalPlace>& places) {
  std::vector<std::pair<std::string, FavoriteRadio>> selected;  // lower-cased name, station
  for (auto& candidate : candidates) {
    auto lower = unicode_lower(candidate.station.name);
    // Compares only with stations already selected, so an entry turned down as not local does not
    // block a later one with the same name. Among local duplicates the first candidate wins.
    const bool duplicate = std::any_of(selected.begin(), selected.end(), [&](const auto& chosen) {
      return chosen.second.id == candidate.station.id || chosen.second.stream == candidate.station.stream ||
             chosen.first == lower;
    });
    if (!duplicate && is_local(candidate, places)) selected.emplace_back(std::move(lower), std::move(candidate.station));
  }
  // Sorting comes before the cut at `kMaxRadio`, so a full list loses the end of the alphabet and
  // not whatever arrived last.
  std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FavoriteRadio> radio;
  for (auto& [lower, station] : selected) {
    if (radio.size() == kMaxRadio) break;
    radio.push_back(std::move(station));
  }
  return radio;
}

}  // namespace

// Control characters are removed, not replaced by a space, so "A\tB" becomes "AB". This happens
// before trimming, so that blanks hidden behind a control character go too. The limit counts code
// points, not bytes, and never splits a character. Text with nothing left is absent.
std::optional<std::string> clean_text(std::string_view text, std::size_t limit) {
  std::string kept;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [c, length] = next_code_point(rest);
    if (!(c < 0x20 || (c >= 0x7f && c <= 0x9f))) kept += rest.substr(0, length);
    rest.remove_prefix(length);
  }
  std::string_view trimmed = trim_white_space(kept);
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < limit; ++count) {
    end += next_code_point(trimmed.substr(end)).second;
  }
  if (end == 0) return std::nullopt;
  return std::string(trimmed.substr(0, end));
}

// Accepts http and https addresses with a host and without user name or password, and returns the
// parsed form, not the input. The length limit applies to the text as received, before trimming.
std::optional<std::string> clean_station_url(std::string_view text) {
  if (text.size() > kStationUrlLimit) return std::nullopt;
  const auto url = parse_url(trim_white_space(text));
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || !url->username.empty() ||
      !url->password.empty()) {
    return std::nullopt;
  }
  return url->href();
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRadians = 0.017453292519943295;
  const double phi1 = lat1 * kRadians, phi2 = lat2 * kRadians;
  const double dphi = (lat2 - lat1) * kRadians, dlambda = (lon2 - lon1) * kRadians;
  const double a = std::pow(std::sin(dphi / 2), 2) + std::cos(phi1) * std::cos(phi2) * std::pow(std::sin(dlambda / 2), 2);
  // 12742 is twice the Earth's mean radius of 6371 km, so the result is in kilometres: one degree
  // of latitude gives about 111.2.
  return 12742 * std::asin(std::sqrt(a));
}

std::string form_encode(std::string_view text) {
  // The space is passed along with the kept characters so that it is still there for the next
  // step, which turns it into the "+" of form encoding.
  std::string out = percent_encode(text, "*-._ ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

Result<LocalArea> scan_local_streams(std::string_view area_code, const LocalStreamsSettings& settings,
                                     std::stop_token stop, const NetworkAccess& network) {
  const auto code = trim_white_space(area_code);
  const bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool postal = digits && code.size() == 5;
  // An empty code also passes the digit test, as there is no character to fail it; the size checks
  // are what refuse it. Area codes cannot begin with 0 or 1.
  if (!postal && !(digits && code.size() == 3 && code[0] >= '2')) {
    return fail("local-streams-invalid-area-code");
  }
  // The code can go into the query unescaped because it is known to be digits only. P281 is
  // Wikidata's postal code property and P473 its dialling code. Asking for more rows than are kept
  // leaves room for those `read_places` skips.
  auto query = replaced(replaced(replaced(std::string(kPlaceQuery), "{property}", postal ? "P281" : "P473"), "{code}", code),
                        "{limit}", postal ? "5" : "40");
  auto places_document = lookup_json(sparql_address(settings, query), stop, network);
  if (!places_document) return std::unexpected(std::move(places_document.error()));
  LocalArea area{.area_code = std::string(code), .places = read_places(*places_document)};
  if (postal && area.places.size() > 1) area.places.resize(1);
  // From here on there is at least one place, so the "all failed" comparisons at the end can never
  // be true merely because both counts are zero.
  if (area.places.empty()) return fail("local-streams-area-code-unknown");

  std::size_t failed_tv = 0;
  for (const auto& place : area.places) {
    const auto station_query = replaced(
        replaced(replaced(std::string(kStationQuery), "{lon}", fixed(place.lon, 5)), "{lat}", fixed(place.lat, 5)),
        "{radius}", "70");
    const auto stations = lookup_json(sparql_address(settings, station_query), stop, network);
    if (!stations) {
      ++failed_tv;
      continue;
    }
    read_stations(*stations, place, area.tv);
  }
  // Nearest first, so the cut below drops the farthest stations.
  std::stable_sort(area.tv.begin(), area.tv.end(),
                   [](const FavoriteTv& a, const FavoriteTv& b) { return a.distance_km < b.distance_km; });
  if (area.tv.size() > kMaxTv) area.tv.resize(kMaxTv);
  // Runs after the cut, which bounds the number of threads at `kMaxTv`. Stations dropped here are
  // not replaced by ones that were cut.
  check_websites(area.tv, stop, network);

  const auto paths = radio_paths(area.places);
  std::size_t failed_radio = 0;
  std::vector<RadioCandidate> candidates;
  for (const auto& path : paths) {
    // Starts as a failure so that an empty mirror list counts as a failed path. Mirrors are tried
    // in order until one answers, and the last error remains if none does.
    Result<bj::value> answer = fail("local-streams-unavailable");
    for (const auto& mirror : settings.mirrors) {
      if ((answer = lookup_json(mirror + path, stop, network))) break;
    }
    if (!answer) {
      ++failed_radio;
      continue;
    }
    // An answer of another shape adds no stations but is not counted as a failure, because the
    // mirror did respond.
    if (!answer->is_array()) continue;
    for (const auto& element : answer->as_array()) {
      if (auto candidate = read_radio(element)) candidates.push_back(std::move(*candidate));
    }
  }
  // A half is unavailable only when every one of its lookups failed; a partial failure just
  // shortens its list.
  const bool tv_unavailable = failed_tv == area.places.size();
  const bool radio_unavailable = failed_radio == paths.size();
  if (tv_unavailable && radio_unavailable) return fail("local-streams-unavailable");
  if (tv_unavailable) area.tv_unavailable = true;
  if (radio_unavailable) area.radio_unavailable = true;
  area.radio = select_radio(std::move(candidates), area.places);
  return area;
}

std::string write_local_area(const LocalArea& area) { return record::write_text(area); }

}  // namespace zorvex::discovery
