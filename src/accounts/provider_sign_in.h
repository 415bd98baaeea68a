// Panels of the player_api kind: the request addresses built from an account's server base
// (`xtream_login_form`), the reader of the sign-in reply (`parse_xtream_auth`) and the reader of
// a film information reply's container (`read_vod_container_info`). The readers take the reply
// body and answer a record or a code; they keep nothing and log nothing, and run on the blocking
// pool. Provider JSON is loose: the forms each field accepts are listed with its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kMaxConnectionsBound = 1000;
inline constexpr std::size_t kOutputFormatLimit = 16;

// The accepted sign-in.
struct XtreamSignIn {
  std::vector<std::string> output_formats;       // a subset of "ts", "m3u8", in that order
  std::optional<std::uint64_t> max_connections;  // 0 to 1000

  friend bool operator==(const XtreamSignIn&, const XtreamSignIn&) = default;
};

// The address of `endpoint` ("player_api.php", "xmltv.php") inside the server base's path, with
// the form-encoded query "username", "password" and, when given, "action". The base and the
// result both pass `check_account_address` against `expected_origin` (its codes); a base with a
// query, even an empty one, or an endpoint that does not resolve is "account-server-base-invalid".
Result<discovery::Url> xtream_login_form(std::string_view server_base, std::string_view endpoint,
                                         std::string_view username, std::string_view password,
                                         std::optional<std::string_view> action, std::string_view expected_origin);

// The sign-in reply at `now_ms` (milliseconds since the Unix epoch). Errors, by the first rule
// that fails: "account-auth-response-invalid" (not JSON, no "user_info" object);
// "account-provider-id-invalid" or "account-status-invalid" ("auth" not a canonical number or
// above 1); "account-authentication-refused" ("auth" not 1); "account-status-invalid" ("status"
// not a string); "account-inactive-or-expired" (status other than "active" in any case, or
// "exp_date" reached); "account-output-formats-invalid" (not an array of at most 16 strings);
// the bounded-number codes for "exp_date", "active_cons" and "max_connections".
Result<XtreamSignIn> parse_xtream_auth(std::string_view body, std::int64_t now_ms);

// The container extension of a film information reply: "container_extension" of "movie_data",
// else of "info", normalised and accepted by `normalize_media_extension`; absent otherwise
// (a body that is not JSON included).
std::optional<std::string> read_vod_container_info(std::string_view body);

}  // namespace zorvex::accounts
