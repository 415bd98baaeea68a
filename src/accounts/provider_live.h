// The live catalog of a player_api account: the category reply ("get_live_categories") read
// into a map from category id to name, and the stream reply ("get_live_streams") read into
// acquired channels, each with its stream address built from the server base and the sign-in's
// output formats unless the provider names a direct source. Both readers run in one job on the
// blocking pool and ask the request's admission and the deadline once per element. An unusable
// stream is skipped and counted; only framing errors, limits, missing prerequisites,
// cancellation and time-out fail the reading, which then answers no partial result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/account_channels.h"
#include "accounts/account_http.h"
#include "accounts/secret_fragments.h"
#include "common/error.h"
#include "database/storage_cell.h"
#include "discovery/url.h"

namespace zorvex::accounts {

inline constexpr std::size_t kCategoryLimit = 10000;
inline constexpr std::size_t kLiveStreamLimit = 100000;

// Canonical category id text to its checked name.
using CategoryMap = std::unordered_map<std::string, std::string>;

// What the stream reader needs besides the reply; every view must outlive the call.
struct XtreamLiveContext {
  std::string_view account_id;
  std::string_view expected_origin;
  std::string_view server_base;
  std::string_view username;
  std::string_view password;
  const std::vector<std::string>& output_formats;  // of the sign-in, "ts" before "m3u8"
  const CategoryMap& categories;
  const SecretFragments& fragments;
};

struct XtreamLiveCatalog {
  std::vector<AcquiredChannel> channels;  // at least one, in reply order
  std::uint64_t skipped = 0;
};

// Errors: "account-categories-invalid" (not an array of at most 10,000 elements, an element
// without "category_id", a name that is not a string, an id given twice in any form),
// "account-provider-id-invalid", "account-display-metadata-invalid" (a refused name), and the
// progress codes (`check_account_progress`).
Result<CategoryMap> parse_xtream_categories(std::string_view body, const SecretFragments& fragments,
                                            database::RequestAdmission& context, AccountClock::time_point deadline);

// Errors: "account-catalog-invalid" (not an array of 1 to 100,000 elements, or nothing left
// after skipping), "account-live-format-required" (a stream needs a built address and the
// sign-in offered no format), "account-login-path-invalid" (a user name or password of "." or
// "..", which a path would drop), the codes of a built address that fails, and the progress codes.
Result<XtreamLiveCatalog> parse_xtream_streams(const XtreamLiveContext& live, std::string_view body,
                                               database::RequestAdmission& context, AccountClock::time_point deadline);

// "<base path without query and trailing slashes>/live/<username>/<password>/<stream id>.<format>",
// each segment percent-encoded ("/" in a password becomes "%2F"); base and result checked by
// `check_account_address` against `expected_origin` (its codes).
Result<discovery::Url> xtream_live_stream_url(std::string_view server_base, std::string_view expected_origin,
                                              std::string_view username, std::string_view password,
                                              std::string_view stream_id, std::string_view format);

// "<base path without query and trailing slashes>/<kind>/<username>/<password>/<file name>",
// the last three segments percent-encoded as above ("live", "movie" and "series" streams);
// base and result checked by `check_account_address` against `expected_origin` (its codes).
Result<discovery::Url> xtream_path_stream_url(std::string_view server_base, std::string_view expected_origin,
                                              std::string_view kind, std::string_view username,
                                              std::string_view password, std::string_view file_name);

}  // namespace zorvex::accounts
