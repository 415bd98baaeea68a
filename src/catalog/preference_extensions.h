// The extension members of the preferences record that the core itself relies on: favourite
// teams, the content library, the automatic guide update and voice search switches, the channel
// category overrides, the preferred region and the two lists of reviewed providers (channel and
// guide sources) that the scan pipeline takes as its authority. Every place where a preferences
// object enters or leaves storage runs check_and_normalize_preference_extensions on it: it checks
// the members and rewrites the provider lists into their normal form, so what is stored and
// trusted is always canonical.
// Pure functions, except favorite_teams_table_exists, which reads the caller's connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

inline constexpr std::size_t kFavoriteTeamLimit = 128;
inline constexpr std::size_t kReviewedChannelProviderLimit = 100;
inline constexpr std::size_t kReviewedGuideProviderLimit = 1000;

// Checks the extension members present in `preferences` (absent ones are not checked; a member
// present as null fails like any other wrong type), in the order favoriteTeams, contentLibrary,
// automaticGuideUpdates, channelCategoryOverrides, voiceSearchConsent, reviewedChannelProviders,
// reviewedGuideProviders, preferredRegion, and replaces each provider list with its normal form.
// On failure the object may be half rewritten: the caller discards it.
// Errors: "record-invalid-favorite-teams", "record-invalid-content-library",
// "record-invalid-automatic-guide-updates", the category override codes,
// "record-invalid-voice-consent", "record-invalid-provider-array", "record-provider-limit",
// "record-invalid-provider", "record-invalid-provider-field", "record-invalid-provider-http",
// "record-invalid-provider-url", "record-duplicate-provider", "record-invalid-preferred-region".
Result<void> check_and_normalize_preference_extensions(boost::json::object& preferences);

// The provider URL rule: an "https://" (or, when `allow_http`, "http://") address, prefix
// compared ignoring ASCII case, without white space, "#", "\" or a "%" not followed by two hex
// digits, that parses as an absolute URL with a host and without user name or password.
// Answers the parser's serialisation (lower-case scheme and host, default port dropped, "/"
// for an empty path). Errors: "record-invalid-provider-url".
Result<std::string> validate_provider_url(std::string_view text, bool allow_http);

// Whether the favourite teams table exists yet. Errors: the storage codes
// (fallback "sqlite-operation-failed").
Result<bool> favorite_teams_table_exists(database::Connection& connection);

}  // namespace zorvex::catalog
