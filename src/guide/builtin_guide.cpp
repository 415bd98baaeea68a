/*
 * Supplies the built-in knowledge used to match provider channel ids with guide channels. A
 * compressed feed catalogue is verified, unpacked and parsed once, then serves both the search for
 * alternative ids and the ranking of guide packs. Reviewed aliases take a separate path, where a
 * document is accepted whole or refused with a short error code. The reviewed crosswalk is the
 * mutable state shared between calls; it sits behind a mutex and must be stored before either
 * reader returns it. The remaining helpers supply the clock, schedule dates, a time pattern and
 * query text.
 */
#include "guide/builtin_guide.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/json/parse.hpp>

#include "catalog/text_folding.h"
#include "common/hex.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

// Bounds on what a catalogue may cost in memory and work. kMaxIdentities also limits the provider
// ids read from the database.
constexpr std::size_t kMaxInflatedBytes = 8'388'608;
constexpr std::size_t kMaxFeeds = 256;
constexpr std::size_t kMaxFeedEntries = 50'000;
constexpr std::size_t kMaxIdentities = 100'000;

// The limit counts bytes, not characters, and empty text fails.
bool within(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !catalog::has_control_character(text);
}

bool has_at(std::string_view text) { return text.find('@') != std::string_view::npos; }

// Solidus-separated segments of ASCII letters, digits and low line, none empty.
bool feed_segments(std::string_view name) {
  if (name.empty()) return false;
  // Starts true so that a leading solidus is refused like a doubled one: "/a" and "a//b" both fail
  // inside the loop.
  bool segment_empty = true;
  for (char c : name) {
    if (c == '/') {
      if (segment_empty) return false;
      segment_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      segment_empty = false;
    } else {
      return false;
    }
  }
  // Catches a trailing solidus, as in "a/", which the loop alone lets through.
  return !segment_empty;
}

std::optional<std::string> inflate_gzip(std::span<const std::uint8_t> packed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, so a bare zlib stream is
  // refused.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  unsigned char buffer[32'768];
  int status = Z_OK;
  // Runs until zlib reports the end or an error. Truncated input ends it too, since inflate
  // returns Z_BUF_ERROR once it can make no progress.
  while (status == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    // Checked after the append, so the text may pass the limit by up to one buffer before it is
    // refused. This also overrides a stream that has just ended; exactly 8'388'608 bytes still
    // pass.
    if (out.size() > kMaxInflatedBytes) status = Z_BUF_ERROR;
  }
  // The break and the normal end of the loop both arrive here, so zlib's memory is released before
  // success is decided.
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// On false the catalogue may be partly filled, and the caller must drop it. The entry count runs
// across the feeds together, not per feed.
bool read_feeds(const boost::json::object& feeds, FeedCatalog& catalog) {
  if (feeds.size() > kMaxFeeds) return false;
  std::size_t entries = 0;
  for (const auto& [name, value] : feeds) {
    if (!within(name, 128) || !feed_segments(name) || !value.is_object()) return false;
    auto& channels = catalog.feeds[std::string(name)];
    for (const auto& [key, id] : value.get_object()) {
      if (++entries > kMaxFeedEntries || !id.is_string()) return false;
      // Keys must contain '@' while the ids they map to need not. The lookups rely on this: a bare
      // provider id has to gain its main feed before it can match a key.
      if (!within(key, 256) || !has_at(key) || !within(id.get_string(), 512)) return false;
      channels[std::string(key)] = std::string(id.get_string());
    }
  }
  return true;
}

// Turns the document's lists around, from feed name to identities into identity to feed name, so
// that a lookup needs one search.
bool read_main_feeds(const boost::json::object& main_feeds, FeedCatalog& catalog) {
  for (const auto& [name, identities] : main_feeds) {
    if (!within(name, 64) || has_at(name) || !identities.is_array()) return false;
    for (const auto& identity : identities.get_array()) {
      if (!identity.is_string() || !within(identity.get_string(), 256) || has_at(identity.get_string())) return false;
      // An identity listed twice, under one name or two, refuses the catalogue, so each identity
      // has a single main feed.
      if (!catalog.main_feed_of.emplace(std::string(identity.get_string()), std::string(name)).second) return false;
      if (catalog.main_feed_of.size() > kMaxIdentities) return false;
    }
  }
  return true;
}

// The feed name of a mirror address: after a base, without ".xml.gz" (or ".xml").
std::optional<std::string_view> mirror_feed_name(std::string_view location) {
  // The first base that matches settles the answer; a bad remainder is not tried against the other
  // base. After the base, "us/a.xml.gz" gives "us/a". The result is a view into the location and
  // must not outlive it.
  for (auto base : {settings::kGuideMirrorBase, settings::kGuideMirrorRawBase}) {
    if (!location.starts_with(base)) continue;
    auto rest = location.substr(base.size());
    if (rest.ends_with(".xml.gz")) {
      rest.remove_suffix(7);
    } else if (rest.ends_with(".xml")) {
      rest.remove_suffix(4);
    } else {
      return std::nullopt;
    }
    // Letting through nothing but plain segments refuses dots, query strings and doubled solidi
    // left in the remainder.
    if (!feed_segments(rest)) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

// The pointer and both counts belong to one store and are read and written under the lock. A null
// pointer means that nothing is held.
struct CrosswalkCache {
  std::mutex lock;  // one permit; the snapshot only tries it
  std::shared_ptr<const CrosswalkIdentities> identities;
  std::int64_t canonical = 0;
  std::int64_t ambiguous = 0;
};

// A function-local static is built on first use, and the language makes that safe between threads.
CrosswalkCache& crosswalk_cache() {
  static CrosswalkCache cache;
  return cache;
}

// The pairs an alias document may use. A document naming another pair is refused as a whole, so a
// new alias needs a row here as well.
constexpr std::pair<std::string_view, std::string_view> kReviewedAliasAuthority[] = {
    {"PGATour.us@SD", "5de94dacb394a300099fa22a"},
    {"CBSSportsGolazoNetwork.us@SD", "63a0e33a45264d000850ed7e"},
    {"WorldPokerTour.us@US", "5616f9c0ada51f8004c4b091"},
};

// Text made of white space alone counts as empty, though the byte limit applies to the untrimmed
// text.
bool alias_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !catalog::trim_white_space(text).empty() &&
         !catalog::has_control_character(text);
}

Result<void> check_alias_document(const ReviewedAliases& document, std::string_view location) {
  if (document.schema_version != 1 || document.pairs.empty() || document.pairs.size() > 1024) {
    return fail("guide-alias-limit-or-schema");
  }
  // Measures the document as written out again, not as it was received. The pair count is tested
  // first, which bounds the number of pairs written here.
  if (record::write_text(document).size() > 524'288) return fail("guide-alias-limit-or-schema");
  // The location given by the caller and the one stated inside the document must both equal the
  // configured address, and the provenance must match in address and digest.
  if (location != settings::kAliasGuideAddress || document.guide_location != settings::kAliasGuideAddress ||
      document.provenance_location != settings::kCrosswalkProvenanceAddress ||
      document.provenance_sha256 != settings::kCrosswalkProvenanceSha256) {
    return fail("guide-alias-source-refused");
  }
  return {};
}

}  // namespace

Result<std::int64_t> guide_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("guide-clock-unavailable");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What remains after the whole seconds is 0 to 999 ms. A clock at 12.3456 s gives 12 and 345, so
  // 12'345.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  // Taking off 999 first leaves room for the milliseconds, so neither the product nor the sum
  // below can overflow.
  if (seconds.count() > (std::numeric_limits<std::int64_t>::max() - 999) / 1000) {
    return fail("guide-clock-unavailable");
  }
  return static_cast<std::int64_t>(seconds.count()) * 1000 + static_cast<std::int64_t>(millis.count());
}

bool is_builtin_default_source(const GuideSource& source) {
  return source.kind == "url" && source.location == settings::kDefaultGuideSourceAddress;
}

std::optional<FeedCatalog> load_feed_catalog(std::span<const std::uint8_t> packed, std::string_view digest) {
  // The digest covers the packed bytes and is checked before they are inflated or parsed. It is
  // compared as text, so it must be given in lower-case hex.
  if (lower_hex(sha256(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()))) != digest) {
    return std::nullopt;
  }
  const auto text = inflate_gzip(packed);
  if (!text) return std::nullopt;
  boost::system::error_code error;
  // The error_code form reports malformed JSON through the variable instead of throwing.
  const auto document = boost::json::parse(*text, error);
  if (error || !document.is_object()) return std::nullopt;
  const auto& root = document.get_object();
  const auto* version = root.if_contains("schemaVersion");
  // The version must be a JSON integer; 1.0 is parsed as a double and refused.
  if (version == nullptr || !version->is_int64() || version->get_int64() != 1) return std::nullopt;
  const auto* feeds = root.if_contains("feeds");
  const auto* main_feeds = root.if_contains("mainFeeds");
  if (feeds == nullptr || !feeds->is_object() || main_feeds == nullptr || !main_feeds->is_object()) {
    return std::nullopt;
  }
  // Filled locally and returned only after both readers succeed, so callers never see half a
  // catalogue.
  FeedCatalog catalog;
  if (!read_feeds(feeds->get_object(), catalog) || !read_main_feeds(main_feeds->get_object(), catalog)) {
    return std::nullopt;
  }
  return catalog;
}

// The outcome is kept for the life of the program, failure included: a catalogue that did not load
// gives null on later calls without another try. The pointer stays valid, and callers do not own
// it.
const FeedCatalog* embedded_catalog() {
  static const std::optional<FeedCatalog> catalog =
      load_feed_catalog(embedded_feed_catalog(), embedded_feed_catalog_digest());
  return catalog ? &*catalog : nullptr;
}

// Returns other ids under which the channel may be listed, best first: the one named by the mirror
// feed, then the form with or without its main feed. An empty list means no suggestion, and a null
// catalogue gives one.
std::vector<std::string> find_catalog_feed(const FeedCatalog* catalog, std::optional<std::string_view> location,
                                           std::string_view provider_id) {
  std::vector<std::string> found;
  if (catalog == nullptr) return found;
  const auto main_feed = [&](std::string_view identity) -> const std::string* {
    const auto at = catalog->main_feed_of.find(std::string(identity));
    return at == catalog->main_feed_of.end() ? nullptr : &at->second;
  };
  const auto feed_name = location ? mirror_feed_name(*location) : std::nullopt;
  if (feed_name) {
    if (const auto feed = catalog->feeds.find(std::string(*feed_name)); feed != catalog->feeds.end()) {
      if (const auto id = feed->second.find(std::string(provider_id)); id != feed->second.end()) {
        found.push_back(id->second);
      } else if (const auto* main = main_feed(provider_id); main != nullptr && !has_at(provider_id)) {
        // With "SD" as the main feed of "A.us", the bare id "A.us" is looked up as "A.us@SD".
        if (const auto keyed = feed->second.find(std::string(provider_id) + "@" + *main);
            keyed != feed->second.end()) {
          found.push_back(keyed->second);
        }
      }
    }
  }
  // The two branches are each other's reverse. If "SD" is the main feed of "A.us", then "A.us@SD"
  // yields "A.us" and "A.us" yields "A.us@SD". An id with another feed, such as "A.us@HD", yields
  // nothing here.
  if (const auto at = provider_id.find('@'); at != std::string_view::npos) {
    const auto identity = provider_id.substr(0, at);
    if (const auto* main = main_feed(identity); main != nullptr && *main == provider_id.substr(at + 1)) {
      found.emplace_back(identity);
    }
  } else if (const auto* main = main_feed(provider_id)) {
    found.push_back(std::string(provider_id) + "@" + *main);
  }
  std::vector<std::string> unique;
  for (auto& id : found) {
    // Drops the id asked about and repeats while keeping the order. At most two candidates exist,
    // so a linear search is enough.
    if (id != provider_id && std::find(unique.begin(), unique.end(), id) == unique.end()) {
      unique.push_back(std::move(id));
    }
  }
  return unique;
}

std::vector<std::string> find_catalog_feed(std::optional<std::string_view> location, std::string_view provider_id) {
  return find_catalog_feed(embedded_catalog(), location, provider_id);
}

std::optional<std::string> crosswalk_canonical_id(const CrosswalkIdentities& identities,
                                                  std::string_view provider_id) {
  const auto found = identities.find(provider_id);
  if (found == identities.end()) return std::nullopt;
  return found->second;
}

// Waits for the lock and replaces the three values together, so a reader cannot pair a new map
// with old counts. Readers holding the earlier pointer keep that map alive.
void store_reviewed_crosswalk(std::shared_ptr<const CrosswalkIdentities> identities, std::int64_t canonical,
                              std::int64_t ambiguous) {
  auto& cache = crosswalk_cache();
  const std::lock_guard held(cache.lock);
  cache.identities = std::move(identities);
  cache.canonical = canonical;
  cache.ambiguous = ambiguous;
}

// Never waits. A busy lock gives the same default snapshot as an empty cache, so that answer does
// not prove that nothing is stored.
ReviewedCrosswalkSnapshot reviewed_crosswalk_snapshot() {
  auto& cache = crosswalk_cache();
  std::unique_lock held(cache.lock, std::try_to_lock);
  if (!held.owns_lock() || !cache.identities) return {};
  return {{"available", std::nullopt, cache.canonical, cache.ambiguous, true}, cache.identities};
}

// Waits for the lock, so nullopt here does mean that no crosswalk is held.
std::optional<ReviewedCrosswalkSnapshot> held_reviewed_crosswalk() {
  auto& cache = crosswalk_cache();
  const std::lock_guard held(cache.lock);
  if (!cache.identities) return std::nullopt;
  return ReviewedCrosswalkSnapshot{{"available", std::nullopt, cache.canonical, cache.ambiguous, true}, cache.identities};
}

bool reviewed_alias_pair(std::string_view provider_id, std::string_view xmltv_channel_id) {
  for (const auto& [provider, channel] : kReviewedAliasAuthority) {
    if (provider == provider_id && channel == xmltv_channel_id) return true;
  }
  return false;
}

// Stops at the first pair that fails and returns no partial result. Cancellation is looked at for
// each target and each pair, so a long list can be left early.
Result<AliasResolution> encode_guide_alias_document(const ReviewedAliases& document, std::string_view location,
                                                    const std::vector<AliasTarget>& targets,
                                                    const std::set<std::string, std::less<>>& existing_ids,
                                                    const std::atomic<bool>& cancel) {
  if (auto checked = check_alias_document(document, location); !checked) return std::unexpected(checked.error());
  // Holds pointers into targets, which stays unchanged during the call. Two targets for the same
  // source and channel would make the choice unclear, so they refuse the document.
  std::map<std::pair<std::string, std::string>, const AliasTarget*> by_channel;
  for (const auto& target : targets) {
    if (cancel.load(std::memory_order_acquire)) return fail("guide-cancelled");
    if (!by_channel.emplace(std::pair(target.catalog_source_id, target.app_channel_id), &target).second) {
      return fail("guide-alias-target-unavailable");
    }
  }
  AliasResolution resolved;
  for (const auto& pair : document.pairs) {
    if (!alias_text(pair.catalog_source_id, 256) || !alias_text(pair.app_channel_id, 16'384) ||
        !alias_text(pair.provider_id, 16'384) || !alias_text(pair.xmltv_channel_id, 16'384)) {
      return fail("guide-alias-invalid");
    }
    if (!reviewed_alias_pair(pair.provider_id, pair.xmltv_channel_id)) return fail("guide-alias-authority-refused");
    if (cancel.load(std::memory_order_acquire)) return fail("guide-cancelled");
    const auto target = by_channel.find(std::pair(pair.catalog_source_id, pair.app_channel_id));
    // The target must exist, still be unmapped, and carry the provider id the pair was written
    // for.
    if (target == by_channel.end() || target->second->mapped || target->second->provider_id != pair.provider_id) {
      return fail("guide-alias-target-unavailable");
    }
    if (!existing_ids.contains(pair.xmltv_channel_id)) return fail("guide-alias-channel-unavailable");
    // If the guide already has a channel under the provider id itself, an alias to a different
    // channel would compete with it.
    if (existing_ids.contains(pair.provider_id) && pair.provider_id != pair.xmltv_channel_id) {
      return fail("guide-alias-identity-conflict");
    }
    // A second pair for the same source and channel is an error even when it names the same guide
    // channel.
    if (!resolved.emplace(std::pair(pair.catalog_source_id, pair.app_channel_id), pair.xmltv_channel_id).second) {
      return fail("guide-alias-duplicate");
    }
  }
  return resolved;
}

Result<std::vector<std::string>> list_catalog_provider_ids(database::Connection& connection) {
  // The limit is one above kMaxIdentities: 100'000 ids pass, and one more row shows that the list
  // is too long, which gives an error instead of a silently shortened list.
  auto rows = connection.prepare(
      "SELECT DISTINCT provider_id FROM channel WHERE provider_id IS NOT NULL AND provider_id<>'' AND NOT "
      "EXISTS(SELECT 1 FROM removed r WHERE r.id=channel.id) LIMIT 100001");
  if (!rows) return fail(std::string(kGuideDatabaseFailed));
  std::vector<std::string> ids;
  for (;;) {
    auto more = rows->step();
    if (!more) return fail(std::string(kGuideDatabaseFailed));
    if (!*more) return ids;
    auto id = database::ColumnReader<std::optional<std::string>>::read(*rows, 0);
    if (!id) return fail(std::string(kGuideDatabaseFailed));
    if (!*id) continue;
    if (ids.size() >= kMaxIdentities) return fail("guide-catalog-channel-limit");
    ids.push_back(std::move(**id));
  }
}

// Scores each feed by how many distinct provider ids it lists, then puts the official rows in
// front. Without a catalogue the official rows stand alone.
std::vector<GuidePackSuggestion> pack_suggestions(const FeedCatalog* catalog,
                                                  const std::vector<std::string>& provider_ids,
                                                  const std::vector<GuidePackSuggestion>& official_rows) {
  constexpr std::size_t kMaxSuggestions = 16;
  std::vector<GuidePackSuggestion> suggestions;
  if (catalog != nullptr) {
    std::map<std::string, std::int64_t> counts;
    // Holds views into provider_ids, which does not change here. Without this set a repeated id
    // would be counted twice.
    std::set<std::string_view> seen;
    for (const auto& id : provider_ids) {
      if (!seen.insert(id).second) continue;
      std::optional<std::string> alias;
      if (!has_at(id)) {
        if (const auto main = catalog->main_feed_of.find(id); main != catalog->main_feed_of.end()) {
          alias = id + "@" + main->second;
        }
      }
      for (const auto& [name, channels] : catalog->feeds) {
        // An id counts once per feed, even if both its bare and its main-feed form are listed.
        // Feeds with no match get no entry and are not suggested.
        if (channels.contains(id) || (alias && channels.contains(*alias))) ++counts[name];
      }
    }
    for (const auto& [name, count] : counts) {
      suggestions.push_back({"Publisher guide \u00b7 " + name,
                             std::string(settings::kGuideMirrorRawBase) + name + ".xml.gz", count});
    }
    // The map gives name order, and the stable sort keeps it among equal counts: a=2, b=5, c=2
    // becomes b, a, c.
    std::stable_sort(suggestions.begin(), suggestions.end(),
                     [](const auto& a, const auto& b) { return a.channels > b.channels; });
    if (suggestions.size() > kMaxSuggestions) suggestions.resize(kMaxSuggestions);
  }
  for (const auto& row : official_rows) {
    // Each row goes to the very front, so the last official row ends up first. Beyond 16 entries
    // the list loses its tail, where the feeds with the fewest matches stand.
    suggestions.insert(suggestions.begin(), row);
    if (suggestions.size() > kMaxSuggestions) suggestions.resize(kMaxSuggestions);
  }
  return suggestions;
}

// A database error is passed on, whereas an unusable catalogue is no error and leaves just the
// official rows.
Result<std::vector<GuidePackSuggestion>> build_guide_pack_suggestions(
    database::Connection& connection, const std::vector<GuidePackSuggestion>& official_rows) {
  auto ids = list_catalog_provider_ids(connection);
  if (!ids) return std::unexpected(ids.error());
  return pack_suggestions(embedded_catalog(), *ids, official_rows);
}

// Compiled once and shared by reference. Only the first time is captured: "8 PM Eastern Pacific 7
// PM CT 6 PM MT" gives "8 PM". Hours have no leading zero, and the three times are not compared
// with each other.
const std::regex& comet_clock_pattern() {
  static const std::regex pattern = [] {
    try {
      return std::regex(
          "^((?:[1-9]|1[0-2])(?::[0-5][0-9])? (?:AM|PM)) Eastern Pacific (?:[1-9]|1[0-2])(?::[0-5][0-9])? "
          "(?:AM|PM) CT (?:[1-9]|1[0-2])(?::[0-5][0-9])? (?:AM|PM) MT$");
    } catch (const std::regex_error&) {
      // The pattern is a constant, so a failure to compile it cannot be mended at run time and
      // ends the program.
      std::fputs("fixed COMET clock pattern\n", stderr);
      std::abort();
    }
  }();
  return pattern;
}

// Lists the days at offsets from up to but not including to: from 2024-02-28, offsets 1 to 3 give
// 29 February and 1 March. An empty range gives an empty list, though an invalid first day still
// fails. Failures carry the caller's code.
Result<std::vector<std::chrono::year_month_day>> schedule_days(std::chrono::year_month_day first, std::uint64_t from,
                                                               std::uint64_t to, std::string_view code) {
  std::vector<std::chrono::year_month_day> days;
  if (!first.ok()) return fail(std::string(code));
  for (std::uint64_t i = from; i < to; ++i) {
    // Keeps the offset within int before the cast below.
    if (i > 2'147'483'647) return fail(std::string(code));
    const std::chrono::year_month_day day{std::chrono::sys_days(first) + std::chrono::days(static_cast<int>(i))};
    if (!day.ok() || day.year() > std::chrono::year::max() || day.year() < std::chrono::year::min()) {
      return fail(std::string(code));
    }
    days.push_back(day);
  }
  return days;
}

// Builds one selection per index in the half-open range. For 0 to 2 these are labelled day0 and
// day1 and use $d0 and $d1, so the surrounding query must declare those variables and $station.
// The labels keep the repeated field's results apart, and fields is inserted unchanged.
std::string pbs_day_selections(std::uint64_t from, std::uint64_t to, std::string_view fields) {
  std::string text;
  for (std::uint64_t i = from; i < to; ++i) {
    const auto index = std::to_string(i);
    text += "day" + index + ":tvSchedulesFeeds(station_callsign:$station,date:$d" + index + "){";
    text += fields;
    text += "}";
  }
  return text;
}

}  // namespace zorvex::guide
