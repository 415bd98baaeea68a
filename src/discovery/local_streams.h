// Local stations around a United States postal code or telephone area code: places from the
// public knowledge base's query service, television stations around each place (whose web sites
// must still answer), and radio stations near each place and in its state from the public radio
// directory (three mirrors, asked in order). Lists are capped, deduplicated and filtered for
// locality. Nothing is stored. Blocking; the website checks run on threads of their own, at most
// 60 at once; stops when `stop` fires. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "discovery/discovery_fetch.h"

namespace zorvex::discovery {

struct LocalStreamsSettings {
  std::string knowledge_base;            // scheme and host; queries go to "/sparql"
  std::array<std::string, 3> mirrors;    // radio directory base addresses, asked in this order
};

struct LocalPlace {
  std::string name;
  std::optional<std::string> state;  // written as null when absent
  double lat = 0;
  double lon = 0;
  std::optional<std::uint64_t> population;  // written as null when absent
};

struct FavoriteTv {
  std::string name;
  std::optional<std::string> call_sign;  // written as null when absent
  std::string website;
  std::string place;
  std::uint32_t distance_km = 0;
};

struct FavoriteRadio {
  std::string id;
  std::string name;
  std::string stream;
  std::string codec;
  std::uint32_t bitrate = 0;
  std::optional<std::string> homepage;  // written as null when absent
  std::string area;
};

struct LocalArea {
  std::uint8_t schema_version = 1;
  std::string area_code;
  std::vector<LocalPlace> places;
  std::vector<FavoriteTv> tv;
  std::vector<FavoriteRadio> radio;
  std::optional<bool> tv_unavailable;     // true or absent
  std::optional<bool> radio_unavailable;  // true or absent
};

// Control characters removed, white space trimmed, the first `limit` characters; empty: absent.
std::optional<std::string> clean_text(std::string_view text, std::size_t limit);
// An http or https address with a host and no user information, at most 2048 bytes, serialised;
// else absent.
std::optional<std::string> clean_station_url(std::string_view text);
// Great-circle distance in kilometres.
double haversine_km(double lat1, double lon1, double lat2, double lon2);
// application/x-www-form-urlencoded bytes of UTF-8 text.
std::string form_encode(std::string_view text);

// Errors: "local-streams-invalid-area-code", the place lookup's code ("invalid-url",
// "url-policy-refused", the classification codes, "http-" and the status,
// "local-streams-too-large", "local-streams-unavailable", "local-streams-invalid"),
// "local-streams-area-code-unknown", "local-streams-unavailable" (every later lookup failed).
Result<LocalArea> scan_local_streams(std::string_view area_code, const LocalStreamsSettings& settings,
                                     std::stop_token stop = {}, const NetworkAccess& network = {});

std::string write_local_area(const LocalArea& area);

}  // namespace zorvex::discovery

namespace zorvex::record {

template <>
struct RecordInfo<discovery::LocalPlace> {
  using R = discovery::LocalPlace;
  static constexpr std::string_view name = "LocalPlace";
  static constexpr auto members = std::make_tuple(
      field("name", &R::name), field("state", &R::state, Presence::Optional, Absent::Null), field("lat", &R::lat),
      field("lon", &R::lon), field("population", &R::population, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<discovery::FavoriteTv> {
  using R = discovery::FavoriteTv;
  static constexpr std::string_view name = "FavoriteTv";
  static constexpr auto members = std::make_tuple(
      field("name", &R::name), field("callSign", &R::call_sign, Presence::Optional, Absent::Null),
      field("website", &R::website), field("place", &R::place), field("distanceKm", &R::distance_km));
};

template <>
struct RecordInfo<discovery::FavoriteRadio> {
  using R = discovery::FavoriteRadio;
  static constexpr std::string_view name = "FavoriteRadio";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("stream", &R::stream), field("codec", &R::codec),
      field("bitrate", &R::bitrate), field("homepage", &R::homepage, Presence::Optional, Absent::Null),
      field("area", &R::area));
};

template <>
struct RecordInfo<discovery::LocalArea> {
  using R = discovery::LocalArea;
  static constexpr std::string_view name = "LocalArea";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("areaCode", &R::area_code), field("places", &R::places),
      field("tv", &R::tv), field("radio", &R::radio), field("tvUnavailable", &R::tv_unavailable),
      field("radioUnavailable", &R::radio_unavailable));
};

}  // namespace zorvex::record
