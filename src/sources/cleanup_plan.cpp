/*
 * Turns the catalog record and the preferences record into the list of sources a cleanup covers,
 * plus a hash of the lists it was planned from. Catalog sources go in first, then the reviewed
 * providers that are neither placeholders nor already present, and a second pass drops redundant
 * aliases and repeats. Two entries are the same when both their normalized address and their
 * allowHttp grant agree, so one address may appear once for each grant. A location that cannot be
 * read fails the whole plan.
 */
#include <boost/json/array.hpp>

#include <set>
#include <utility>

#include "catalog/record_validation.h"
#include "discovery/url.h"
#include "sources/cleanup_round.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using SourceKey = std::pair<std::string, bool>;

// Only a boolean true is a grant. A missing member, null or the text "true" all count as false, so
// a source without the flag and a provider with false share one key.
bool grant_of(const bj::value& source) {
  const bj::value flag = member_or_null(source, "allowHttp");
  return flag.is_bool() && flag.get_bool();
}

Result<std::string> normalized(std::string_view text) {
  auto url = discovery::parse_url(text);
  if (!url) return cleanup_invalid();
  return url->href();
}

std::string public_playlist(std::string_view file) { return std::string(kPublicPlaylistBase) + std::string(file); }

}  // namespace

Result<std::string> read_cleanup_location(const bj::value& source) {
  const bj::value location = member_or_null(source, "location");
  if (!location.is_string()) return cleanup_invalid();
  return normalized(location.get_string());
}

// Hosts are compared whole, so a subdomain of a reserved host is not a placeholder.
Result<bool> is_placeholder_cleanup_location(std::string_view location) {
  auto url = discovery::parse_url(location);
  if (!url) return cleanup_invalid();
  if (url->host) {
    const std::string& host = url->host->text;
    if (host == "example.com" || host == "example.org" || host == "example.net") return true;
  }
  // For "/lists/FILENAME.m3u8" the last slash is at 6 and the rest is "FILENAME.m3u8"; without a
  // slash the whole path is compared. The view points into url->path, so it must not outlive url.
  const auto slash = url->path.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(url->path)
                                                           : std::string_view(url->path).substr(slash + 1);
  return last == "FILENAME.m3u" || last == "FILENAME.m3u8";
}

Result<CleanupPlan> plan_source_cleanup(const bj::value& catalog, const bj::value& preferences) {
  const bj::value catalog_sources = member_or_null(catalog, "sources");
  if (!catalog_sources.is_array()) return cleanup_invalid();
  // A provider list that is missing or not an array counts as empty, whereas the catalog's sources
  // have to be an array.
  const bj::value listed = member_or_null(preferences, "reviewedChannelProviders");
  const bj::array providers = listed.is_array() ? listed.get_array() : bj::array{};

  CleanupPlan plan;
  std::set<SourceKey> known;
  for (const auto& source : catalog_sources.get_array()) {
    const bj::value kind = member_or_null(source, "kind");
    // Such a source stays in the plan and still needs a readable location; the flag only records
    // that its coverage is not known.
    if (!kind.is_string() || kind.get_string() != "url") plan.unknown_coverage = true;
    auto location = read_cleanup_location(source);
    if (!location) return std::unexpected(location.error());
    known.emplace(std::move(*location), grant_of(source));
    plan.sources.push_back(source);
  }
  for (const auto& provider : providers) {
    auto location = read_cleanup_location(provider);
    if (!location) return std::unexpected(location.error());
    const bool grant = grant_of(provider);
    auto placeholder = is_placeholder_cleanup_location(*location);
    if (!placeholder) return std::unexpected(placeholder.error());
    // Tested before the limit, so a skipped provider never causes a limit error. Accepted
    // providers join the set too, which catches repeats among the providers themselves.
    if (*placeholder || known.contains({*location, grant})) continue;
    // With 99 sources one more provider is accepted, making 100; with 100 it fails. Catalog
    // sources alone are not limited here.
    if (plan.sources.size() > 99) return fail("source-cleanup-source-limit");
    // Built from named members only, so extras such as "provenance" do not reach the source. A
    // missing id becomes null and is left to the validation below.
    bj::value source = bj::object{{"allowHttp", grant},
                                      {"id", member_or_null(provider, "id")},
                                      {"kind", "url"},
                                      {"location", member_or_null(provider, "location")},
                                      {"name", member_or_null(provider, "name")}};
    if (auto valid = catalog::validate_record_source(source); !valid) return std::unexpected(valid.error());
    known.emplace(std::move(*location), grant);
    plan.sources.push_back(std::move(source));
  }

  // A reviewed provider at the best-of or online playlist is redundant beside the index playlist
  // with the same grant; any source repeating an earlier one's address and grant is redundant.
  const std::string index = public_playlist("index.m3u");
  const std::string best = public_playlist("best.m3u");
  const std::string online = public_playlist("online.m3u");
  // Collected before the filtering pass, because the index may stand after its aliases in the
  // list.
  std::set<bool> index_grants;
  for (const auto& source : plan.sources) {
    auto location = read_cleanup_location(source);
    if (location && *location == index) index_grants.insert(grant_of(source));
  }
  std::set<SourceKey> kept;
  std::vector<bj::value> sources;
  for (auto& source : plan.sources) {
    auto location = read_cleanup_location(source);
    SourceKey key{location ? *location : std::string(), grant_of(source)};
    const bool alias = key.first == best || key.first == online;
    // Catalog sources, recognized by id, are exempt from the alias rule.
    bool in_catalog = false;
    const bj::value id = member_or_null(source, "id");
    for (const auto& own : catalog_sources.get_array()) in_catalog = in_catalog || member_or_null(own, "id") == id;
    if (!in_catalog && alias && index_grants.contains(key.second)) continue;
    // The first entry with a key wins, and catalog sources come first.
    if (!kept.insert(std::move(key)).second) continue;
    sources.push_back(std::move(source));
  }
  plan.sources = std::move(sources);
  // Hashes the input lists and not the filtered plan, so even an edit to a skipped provider
  // changes it and makes an open round fail its check.
  plan.config_hash = snapshot_digest(bj::array{"source-cleanup-config-v1", catalog_sources, providers});
  return plan;
}

}  // namespace zorvex::sources
