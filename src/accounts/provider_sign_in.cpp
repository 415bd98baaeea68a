/*
 * Builds a panel's request addresses and turns its replies into either a small record or an error
 * code. An address is checked twice, once as the base and once complete, with the credentials
 * added in between. The sign-in reader goes through the reply's fields in a fixed order and stops
 * at the first one that fails, so the order decides which code a reply with several faults gets.
 * The film reader has no codes and answers only a usable extension or nothing.
 */
#include "accounts/provider_sign_in.h"

#include <boost/json.hpp>

#include <limits>

#include "accounts/account_address_policy.h"
#include "accounts/provider_json.h"
#include "discovery/local_streams.h"
#include "discovery/media_extension.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

// Folds only ASCII letters, so the result does not depend on the locale. The length is compared
// first, so "Active " with a trailing space does not match.
bool equals_active(std::string_view status) {
  static constexpr std::string_view kActive = "active";
  if (status.size() != kActive.size()) return false;
  for (std::size_t i = 0; i < status.size(); ++i) {
    const char c = status[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kActive[i]) return false;
  }
  return true;
}

// Milliseconds to whole seconds, rounded down (also before 1970).
std::int64_t whole_seconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// A missing or null field is an empty list, not an error. Unknown strings are ignored, but an
// element that is not a string refuses the whole list. Flags are collected instead of copying
// elements, which removes repeats and fixes the order: ["m3u8","ts","rtmp"] gives "ts", "m3u8".
Result<std::vector<std::string>> read_output_formats(const bj::value* field) {
  std::vector<std::string> formats;
  if (field == nullptr || field->is_null()) return formats;
  const auto* list = field->if_array();
  if (list == nullptr || list->size() > kOutputFormatLimit) return fail("account-output-formats-invalid");
  bool ts = false;
  bool m3u8 = false;
  for (const auto& element : *list) {
    if (!element.is_string()) return fail("account-output-formats-invalid");
    ts = ts || element.get_string() == "ts";
    m3u8 = m3u8 || element.get_string() == "m3u8";
  }
  if (ts) formats.emplace_back("ts");
  if (m3u8) formats.emplace_back("m3u8");
  return formats;
}

}  // namespace

Result<discovery::Url> xtream_login_form(std::string_view server_base, std::string_view endpoint,
                                         std::string_view username, std::string_view password,
                                         std::optional<std::string_view> action, std::string_view expected_origin) {
  auto base = check_account_address(server_base, expected_origin);
  if (!base) return std::unexpected(base.error());
  if (base->query) return fail("account-server-base-invalid", "base carries a query");
  // Without the final "/", resolving a relative endpoint would replace the last segment: "/panel"
  // with "player_api.php" would give "/player_api.php".
  if (base->path.empty() || base->path.back() != '/') base->path += '/';
  auto address = discovery::parse_url(endpoint, *base);
  if (!address) return fail("account-server-base-invalid", "endpoint");
  // Form encoding keeps "&" and "=" inside a credential from starting a new pair; "p&w" is sent as
  // "p%26w".
  std::string query = "username=" + discovery::form_encode(username) + "&password=" + discovery::form_encode(password);
  if (action) query += "&action=" + discovery::form_encode(*action);
  address->query = std::move(query);
  // The endpoint could itself have led to another origin, so the finished address is checked
  // again.
  return check_account_address(address->href(), expected_origin);
}

Result<XtreamSignIn> parse_xtream_auth(std::string_view body, std::int64_t now_ms) {
  const auto reply = parse_provider_json(body);
  if (!reply) return fail("account-auth-response-invalid", "not JSON");
  const auto* user = provider_member(*reply, "user_info");
  if (user == nullptr || !user->is_object()) return fail("account-auth-response-invalid", "user_info");
  auto auth = read_bounded_integer(provider_member(*user, "auth"), 1);
  if (!auth) return std::unexpected(auth.error());
  // A missing "auth" is an empty optional, which differs from 1 and is refused here. A value above
  // 1 has already failed the bound.
  if (*auth != std::optional<std::uint64_t>(1)) return fail("account-authentication-refused");
  const auto* status = provider_member(*user, "status");
  if (status == nullptr || !status->is_string()) return fail("account-status-invalid", "status");
  if (!equals_active(status->get_string())) return fail("account-inactive-or-expired", "status");
  // The bound is the largest signed 64-bit value, so the cast in the comparison below cannot
  // overflow.
  auto expiry = read_bounded_integer(provider_member(*user, "exp_date"),
                                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!expiry) return std::unexpected(expiry.error());
  // The expiry second itself counts as expired: at 1,700,000,000,999 ms the current second is
  // 1,700,000,000, and an expiry of that value is refused. Without an expiry the account does not
  // lapse.
  if (*expiry && whole_seconds(now_ms) >= static_cast<std::int64_t>(**expiry)) {
    return fail("account-inactive-or-expired", "expired");
  }
  auto formats = read_output_formats(provider_member(*user, "allowed_output_formats"));
  if (!formats) return std::unexpected(formats.error());
  // The number of active connections is only validated; its value is not part of the result.
  if (auto active = read_bounded_integer(provider_member(*user, "active_cons"), kMaxConnectionsBound); !active) {
    return std::unexpected(active.error());
  }
  auto connections = read_bounded_integer(provider_member(*user, "max_connections"), kMaxConnectionsBound);
  if (!connections) return std::unexpected(connections.error());
  return XtreamSignIn{std::move(*formats), *connections};
}

std::optional<std::string> read_vod_container_info(std::string_view body) {
  const auto reply = parse_provider_json(body);
  if (!reply) return std::nullopt;
  // "movie_data" is asked first, but a missing or unaccepted extension there does not end the
  // search: "divx" in it still lets "mp4" in "info" be returned.
  for (const char* object : {"movie_data", "info"}) {
    const auto* member = provider_member(*reply, object);
    if (member == nullptr) continue;
    if (auto extension = discovery::normalize_media_extension(vod_field_text(*member, "container_extension"))) {
      return extension;
    }
  }
  return std::nullopt;
}

}  // namespace zorvex::accounts
