/*
 * Checks the extension members of a preferences object one after another and stops at the first
 * failure, whose code is the answer. Teams, region and the simple members are only checked and
 * stay as given; the two provider lists are rebuilt entry by entry and put back in place of the
 * originals. Teams and providers share one URL rule, which answers a normal form: the team checks
 * throw it away, while the provider checks store it and use it to find duplicates. What was seen
 * so far is remembered for one list at a time. The table probe stands apart and reads the
 * database.
 */
#include "catalog/preference_extensions.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/bounded_text.h"
#include "catalog/channel_categories.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::catalog {

using database::Connection;

namespace {

namespace bj = boost::json;

constexpr std::string_view kTeamsInvalid = "record-invalid-favorite-teams";
constexpr std::string_view kRegionInvalid = "record-invalid-preferred-region";
constexpr std::string_view kProviderInvalid = "record-invalid-provider";
constexpr std::string_view kProviderUrl = "record-invalid-provider-url";

constexpr std::size_t kProviderLocationBytes = 16384;
constexpr std::size_t kProviderProvenanceBytes = 2048;
constexpr std::size_t kTeamIdBytes = 128;
constexpr std::size_t kTeamTextBytes = 160;
constexpr std::size_t kTeamUrlBytes = 2048;

// Looks for unknown names only: a missing key, or an empty object, passes here, so required
// members need their own test afterwards.
bool has_only_keys(const bj::object& object, std::span<const std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const bj::key_value_pair& member) {
    return std::find(allowed.begin(), allowed.end(), member.key()) != allowed.end();
  });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (discovery::white_space_length(text.substr(i)) != 0) return true;
  }
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_bad_percent(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text. With "%4" at the end, i + 2 equals the size and the
    // text is refused; with "%4a" it is the last index and the digits are tested.
    if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) {
      return true;
    }
  }
  return false;
}

// ---- favourite teams --------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kTeamKeys = {
    "id", "name", "sport", "location", "level", "league", "scheduleUrl", "broadcasterUrl"};

bool is_team_id(std::string_view id) {
  return is_bounded_text(id, kTeamIdBytes) && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

bool optional_team_text(const bj::object& team, std::string_view key) {
  return !team.contains(key) || bounded_text_member(team, key, kTeamTextBytes) != nullptr;
}

bool optional_team_url(const bj::object& team, std::string_view key) {
  if (!team.contains(key)) return true;
  const auto* text = bounded_text_member(team, key, kTeamUrlBytes);
  return text != nullptr && validate_provider_url(*text, false).has_value();
}

// `ids` is shared by the teams of one list and holds views into their JSON strings, so the array
// must stay unchanged while the set is in use.
bool is_valid_team(const bj::value& element, std::set<std::string_view>& ids) {
  const auto* team = element.if_object();
  if (team == nullptr || !has_only_keys(*team, kTeamKeys)) return false;
  const auto* id = team->if_contains("id");
  if (id == nullptr || !id->is_string() || !is_team_id(id->get_string())) return false;
  // insert reports false for an id already in the set, which refuses the second of two teams with
  // one id.
  if (!ids.insert(id->get_string()).second) return false;
  for (const auto key : {"name", "sport", "location"}) {
    if (bounded_text_member(*team, key, kTeamTextBytes) == nullptr) return false;
  }
  return optional_team_text(*team, "level") && optional_team_text(*team, "league") &&
         optional_team_url(*team, "scheduleUrl") && optional_team_url(*team, "broadcasterUrl");
}

Result<void> check_favorite_teams(const bj::value& value) {
  const auto* teams = value.if_array();
  if (teams == nullptr || teams->size() > kFavoriteTeamLimit)
    return fail(std::string(kTeamsInvalid));
  std::set<std::string_view> ids;
  for (const auto& element : *teams) {
    if (!is_valid_team(element, ids)) return fail(std::string(kTeamsInvalid));
  }
  return {};
}

// ---- providers ----------------------------------------------------------------------------

enum class ProviderKind { Channel, Guide };

constexpr std::array<std::string_view, 5> kChannelProviderKeys = {"id", "name", "allowHttp",
                                                                  "location", "provenance"};
constexpr std::array<std::string_view, 5> kGuideProviderKeys = {"id", "name", "location",
                                                                "provenance", "limitations"};

// Ids and normalised locations of the entries accepted so far in one list. A new one is made for
// each list, so a channel and a guide provider may share an id. std::less<> allows lookup by
// string_view without building a string.
struct ProviderSeen {
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> locations;
};

// The normal form; its length is checked by the caller, once both URLs have passed.
Result<std::string> checked_url_member(const bj::object& provider, std::string_view key,
                                       std::size_t max_bytes, bool allow_http) {
  const auto* text = bounded_text_member(provider, key, max_bytes);
  if (text == nullptr) return fail(std::string(kProviderInvalid));
  return validate_provider_url(*text, allow_http);
}

// Builds a fresh object instead of editing the given one. The order of the checks decides which
// code a provider with several faults gets.
Result<bj::object> normal_provider(const bj::value& element, ProviderKind kind,
                                     ProviderSeen& seen) {
  const auto* provider = element.if_object();
  if (provider == nullptr) return fail(std::string(kProviderInvalid));
  const bool channel = kind == ProviderKind::Channel;
  if (!has_only_keys(*provider, channel ? std::span<const std::string_view>(kChannelProviderKeys)
                                        : std::span<const std::string_view>(kGuideProviderKeys))) {
    return fail("record-invalid-provider-field");
  }
  const auto* id = bounded_text_member(*provider, "id", 256);
  const auto* name = bounded_text_member(*provider, "name", 512);
  if (id == nullptr || name == nullptr) return fail(std::string(kProviderInvalid));
  const auto* allow_http = provider->if_contains("allowHttp");
  if (allow_http != nullptr && !allow_http->is_bool()) return fail("record-invalid-provider-http");
  // No allowHttp means no grant. For a guide provider this is false by necessity, as the key check
  // has already refused that member.
  const bool http_allowed = allow_http != nullptr && allow_http->get_bool();
  // The byte limits of the normal forms are those of the given texts.
  auto location = checked_url_member(*provider, "location", kProviderLocationBytes, http_allowed);
  if (!location) return std::unexpected(location.error());
  // The http grant covers the location alone; provenance must be https even when allowHttp is
  // true.
  auto provenance = checked_url_member(*provider, "provenance", kProviderProvenanceBytes, false);
  if (!provenance) return std::unexpected(provenance.error());
  // The normal form can be longer than the text it came from: an empty path becomes "/", so a
  // 14-byte address without a path comes back with 15 bytes. Checking only the input would let a
  // text at the limit grow past it.
  if (location->size() > kProviderLocationBytes || provenance->size() > kProviderProvenanceBytes) {
    return fail(std::string(kProviderUrl));
  }
  // Locations are compared in normal form, so two that differ only in the letter case of the host
  // count as one. Provenance may repeat.
  if (seen.ids.contains(std::string_view(*id)) || seen.locations.contains(*location)) {
    return fail("record-duplicate-provider");
  }
  bj::object normal{
      {"id", *id}, {"name", *name}, {"location", *location}, {"provenance", *provenance}};
  if (channel) {
    // Written even when the input had no allowHttp, so both ways of withholding http give the same
    // stored object.
    normal["allowHttp"] = http_allowed;
  } else {
    const auto* limitations = bounded_text_member(*provider, "limitations", 2048);
    if (limitations == nullptr) return fail(std::string(kProviderInvalid));
    normal["limitations"] = *limitations;
  }
  seen.ids.emplace(*id);
  seen.locations.insert(std::move(*location));
  return normal;
}

Result<void> normalise_providers(bj::object& preferences, std::string_view key,
                                 ProviderKind kind) {
  auto* member = preferences.if_contains(key);
  if (member == nullptr) return {};
  const auto* list = member->if_array();
  if (list == nullptr) return fail("record-invalid-provider-array");
  const std::size_t limit =
      kind == ProviderKind::Channel ? kReviewedChannelProviderLimit : kReviewedGuideProviderLimit;
  if (list->size() > limit) return fail("record-provider-limit");
  ProviderSeen seen;
  bj::array normal;
  normal.reserve(list->size());
  // `list` points into the member being replaced, so the new entries collect in a separate array
  // and the member is assigned after the loop. A failing entry therefore leaves this list as it
  // was.
  for (const auto& element : *list) {
    auto provider = normal_provider(element, kind, seen);
    if (!provider) return std::unexpected(provider.error());
    normal.push_back(std::move(*provider));
  }
  *member = std::move(normal);
  return {};
}

// ---- preferred region -----------------------------------------------------------------------

bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Checks the form only: any two capital letters pass as a country. `code` stays in use below,
// because the state must begin with the same letters.
bool is_valid_region(const bj::value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"country", "origin", "postal", "state"};
  const auto* region = value.if_object();
  if (region == nullptr || !has_only_keys(*region, kKeys)) return false;
  const auto* country = region->if_contains("country");
  if (country == nullptr || !country->is_string()) return false;
  const std::string_view code = country->get_string();
  if (code.size() != 2 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  const auto* origin = region->if_contains("origin");
  if (origin == nullptr || !origin->is_string() ||
      (origin->get_string() != "ip" && origin->get_string() != "manual")) {
    return false;
  }
  if (region->contains("postal") && bounded_text_member(*region, "postal", 32) == nullptr) {
    return false;
  }
  const auto* state = region->if_contains("state");
  if (state == nullptr) return true;
  if (!state->is_string()) return false;
  const std::string_view text = state->get_string();
  // The size test comes first, so index 2 and the tail from index 3 exist. The range 4 to 11 is
  // the two country letters, a hyphen and one to eight capitals or digits: "CA-ON" passes with 5,
  // "CA-ABCDEFGHI" fails with 12.
  return text.size() >= 4 && text.size() <= 11 && text.starts_with(code) && text[2] == '-' &&
         std::all_of(text.begin() + 3, text.end(), is_upper_or_digit);
}

// ---- the simple members ---------------------------------------------------------------------

Result<void> check_boolean(const bj::object& preferences, std::string_view key,
                           std::string_view code) {
  const auto* member = preferences.if_contains(key);
  if (member != nullptr && !member->is_bool()) return fail(std::string(code));
  return {};
}

Result<void> check_content_library(const bj::object& preferences) {
  const auto* member = preferences.if_contains("contentLibrary");
  if (member == nullptr) return {};
  if (!member->is_string() ||
      (member->get_string() != "live" && member->get_string() != "zorvtra")) {
    return fail("record-invalid-content-library");
  }
  return {};
}

}  // namespace

// The raw text is tested before parsing because the answer is a new serialisation in which the
// given spelling may be gone.
Result<std::string> validate_provider_url(std::string_view text, bool allow_http) {
  const bool https = starts_with_ignoring_case(text, "https://");
  const bool http = starts_with_ignoring_case(text, "http://");
  if ((!https && !http) || has_white_space(text) ||
      text.find_first_of("#\\") != std::string_view::npos || has_bad_percent(text)) {
    return fail(std::string(kProviderUrl));
  }
  auto url = discovery::parse_url(text);
  // User name and password are tested apart, since an address can carry a password with an empty
  // user name.
  if (!url || !url->host || !url->username.empty() || !url->password.empty()) {
    return fail(std::string(kProviderUrl));
  }
  if (url->scheme != "https" && !(allow_http && url->scheme == "http")) {
    return fail(std::string(kProviderUrl));
  }
  return url->href();
}

Result<void> check_and_normalize_preference_extensions(bj::object& preferences) {
  if (const auto* teams = preferences.if_contains("favoriteTeams")) {
    if (auto checked = check_favorite_teams(*teams); !checked) return checked;
  }
  if (auto checked = check_content_library(preferences); !checked) return checked;
  if (auto checked = check_boolean(preferences, "automaticGuideUpdates",
                                   "record-invalid-automatic-guide-updates");
      !checked) {
    return checked;
  }
  if (const auto* overrides = preferences.if_contains("channelCategoryOverrides")) {
    // Encoding serves as the check here: its result is dropped and the overrides stay as given. A
    // null member is passed on as a value, not treated as absent.
    if (auto encoded = encode_category_overrides(overrides); !encoded) {
      return std::unexpected(encoded.error());
    }
  }
  if (auto checked =
          check_boolean(preferences, "voiceSearchConsent", "record-invalid-voice-consent");
      !checked) {
    return checked;
  }
  if (auto channel =
          normalise_providers(preferences, "reviewedChannelProviders", ProviderKind::Channel);
      !channel) {
    return channel;
  }
  // The object changes as the checks proceed: when the guide list fails, the channel list has
  // already been replaced.
  if (auto guide = normalise_providers(preferences, "reviewedGuideProviders", ProviderKind::Guide);
      !guide) {
    return guide;
  }
  if (const auto* region = preferences.if_contains("preferredRegion")) {
    if (!is_valid_region(*region)) return fail(std::string(kRegionInvalid));
  }
  return {};
}

// Asks the schema table, so the query works whether or not the table exists, and a failed query
// comes back as an error, not as false.
Result<bool> favorite_teams_table_exists(Connection& connection) {
  auto exists = query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='favorite_teams_v1')");
  if (!exists) return storage_failure(exists.error());
  return *exists;
}

}  // namespace zorvex::catalog
