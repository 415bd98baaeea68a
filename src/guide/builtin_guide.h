// The guide knowledge the program carries itself: the embedded catalog of the public guide
// mirror's feeds (which channel identities each feed carries), the reviewed alias documents and
// their built-in authority, the snapshot of the reviewed crosswalk kept in memory, and the
// guide clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

// Unix milliseconds of the wall clock. Errors: "guide-clock-unavailable" before the epoch or
// beyond 64 bits.
Result<std::int64_t> guide_now_ms();

// The built-in default source: kind "url" at exactly the default guide source address.
bool is_builtin_default_source(const GuideSource& source);

// The feed catalog: feed name → (channel key → channel id), and identity → main feed name.
struct FeedCatalog {
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> feeds;
  std::unordered_map<std::string, std::string> main_feed_of;
};

std::span<const std::uint8_t> embedded_feed_catalog();
std::string_view embedded_feed_catalog_digest();

// Checks the compressed bytes against the digest, inflates (at most 8 MiB) and reads them under
// the catalog's rules; absent on any failure.
std::optional<FeedCatalog> load_feed_catalog(std::span<const std::uint8_t> packed, std::string_view digest);

// The embedded catalog, loaded once per process; null when it did not load.
const FeedCatalog* embedded_catalog();

// The guide channel ids a feed catalog names for a provider id, without repeats and never the
// provider id itself; with a location on the mirror, that feed's own id comes first.
std::vector<std::string> find_catalog_feed(const FeedCatalog* catalog, std::optional<std::string_view> location,
                                           std::string_view provider_id);
std::vector<std::string> find_catalog_feed(std::optional<std::string_view> location, std::string_view provider_id);

// The reviewed crosswalk: provider id → canonical guide channel id, read-only and shared.
using CrosswalkIdentities = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> crosswalk_canonical_id(const CrosswalkIdentities& identities,
                                                  std::string_view provider_id);

// What the cached matching reports of the crosswalk.
struct ReviewedCrosswalkOutcome {
  std::string status = "not-requested";  // "available", "unavailable" or "not-requested"
  std::optional<std::string> code;       // the crosswalk failure when "unavailable"
  std::int64_t canonical_identities = 0;
  std::int64_t ambiguous_identities = 0;
  bool cache_hit = false;
  friend bool operator==(const ReviewedCrosswalkOutcome&, const ReviewedCrosswalkOutcome&) = default;
};

struct ReviewedCrosswalkSnapshot {
  ReviewedCrosswalkOutcome outcome;
  std::shared_ptr<const CrosswalkIdentities> identities;
};

// What the process holds; the crosswalk download keeps it filled.
void store_reviewed_crosswalk(std::shared_ptr<const CrosswalkIdentities> identities, std::int64_t canonical,
                              std::int64_t ambiguous);
// The cached crosswalk, or "not-requested" when there is none or its lock is taken: never waits.
ReviewedCrosswalkSnapshot reviewed_crosswalk_snapshot();
// The cached crosswalk ("available", cacheHit) or nothing; waits for the lock's brief holders.
std::optional<ReviewedCrosswalkSnapshot> held_reviewed_crosswalk();

// The reviewed alias authority: the (provider id, guide channel id) pairs an alias may use.
bool reviewed_alias_pair(std::string_view provider_id, std::string_view xmltv_channel_id);

// A catalog channel an alias pair may name.
struct AliasTarget {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::optional<std::string> provider_id;
  bool mapped = false;
};

// (catalog source id, channel id) → guide channel id of every pair of a checked document.
// Errors: "guide-alias-limit-or-schema", "guide-alias-source-refused",
// "guide-alias-target-unavailable", "guide-alias-invalid", "guide-alias-authority-refused",
// "guide-alias-channel-unavailable", "guide-alias-identity-conflict", "guide-alias-duplicate",
// "guide-cancelled".
using AliasResolution = std::map<std::pair<std::string, std::string>, std::string>;
Result<AliasResolution> encode_guide_alias_document(const ReviewedAliases& document, std::string_view location,
                                                    const std::vector<AliasTarget>& targets,
                                                    const std::set<std::string, std::less<>>& existing_ids,
                                                    const std::atomic<bool>& cancel);

// One suggested feed of the public guide mirror and how many of the catalog's provider ids it
// carries.
struct GuidePackSuggestion {
  std::string name;
  std::string location;
  std::int64_t channels = 0;
  friend bool operator==(const GuidePackSuggestion&, const GuidePackSuggestion&) = default;
};

// The catalog's distinct provider ids of live channels. Errors: "guide-catalog-channel-limit"
// past 100,000, "guide-database-operation-failed".
Result<std::vector<std::string>> list_catalog_provider_ids(database::Connection& connection);

// At most 16 feeds by the catalog's provider ids they carry (most first, then by name), after
// the official schedules' rows, which the caller hands in (each given row goes first, in order).
Result<std::vector<GuidePackSuggestion>> build_guide_pack_suggestions(
    database::Connection& connection, const std::vector<GuidePackSuggestion>& official_rows);
std::vector<GuidePackSuggestion> pack_suggestions(const FeedCatalog* catalog,
                                                  const std::vector<std::string>& provider_ids,
                                                  const std::vector<GuidePackSuggestion>& official_rows);

// The Comet schedule's clock line: the Eastern and Pacific start, then the Central and Mountain
// times; group 1 is the Eastern time.
const std::regex& comet_clock_pattern();

// The dates first + i for i in [from, to). Errors: `code` for an offset beyond 2^31 - 1 or a date
// outside the calendar.
Result<std::vector<std::chrono::year_month_day>> schedule_days(std::chrono::year_month_day first, std::uint64_t from,
                                                               std::uint64_t to, std::string_view code);

// "day<i>:tvSchedulesFeeds(station_callsign:$station,date:$d<i>){<fields>}" for i in [from, to).
std::string pbs_day_selections(std::uint64_t from, std::uint64_t to, std::string_view fields);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::ReviewedCrosswalkOutcome> {
  using R = guide::ReviewedCrosswalkOutcome;
  static constexpr std::string_view name = "ReviewedCrosswalkOutcome";
  static constexpr auto members = std::make_tuple(
      field("status", &R::status), field("code", &R::code, Presence::Optional, Absent::Null),
      field("canonicalIdentities", &R::canonical_identities), field("ambiguousIdentities", &R::ambiguous_identities),
      field("cacheHit", &R::cache_hit));
};

template <>
struct RecordInfo<guide::GuidePackSuggestion> {
  using R = guide::GuidePackSuggestion;
  static constexpr std::string_view name = "GuidePackSuggestion";
  static constexpr auto members =
      std::make_tuple(field("name", &R::name), field("location", &R::location), field("channels", &R::channels));
};

}  // namespace zorvex::record
