// The JSON side shared by every reader of provider replies: replies are parsed into memory that
// is zeroed when it is released (a reply may echo the account's credentials), and the loose
// identifiers and numbers of provider JSON are read into one canonical form. Module-internal:
// include it only from the readers' .cpp files and their tests.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::accounts {

// The whole body as one JSON value whose memory is zeroed when it is freed; absent when the body
// is not JSON (trailing bytes included).
std::optional<boost::json::value> parse_provider_json(std::string_view body);

// Canonical id text: 1 to 19 ASCII digits without a leading zero (or exactly "0"), from an
// unsigned or non-negative integer, an integral floating value below 9e15, or a string taken as
// it is. Anything else is "account-provider-id-invalid".
Result<std::string> parse_provider_id(const boost::json::value& value);

// Absent for a missing field (null `value`), a JSON null and the empty string; otherwise
// `parse_provider_id`'s number, "account-status-invalid" above `bound`.
Result<std::optional<std::uint64_t>> read_bounded_integer(const boost::json::value* value, std::uint64_t bound);

// The member `key` of `value` when `value` is an object holding it; null otherwise.
const boost::json::value* provider_member(const boost::json::value& value, std::string_view key);

// A value read as text the way panels mix forms: a string trimmed of Unicode white space, an
// integer in decimal, a floating value in its shortest round-trip form with ".0" when integral
// (7.5, 8.0) and exponent form outside 1e-5 to 1e16 (1e16, 1.5e-7); absent for any other kind.
std::optional<std::string> provider_value_text(const boost::json::value& value);

// `provider_value_text` of the member `key` of `value`; absent when `value` is no object or
// lacks the member.
std::optional<std::string> vod_field_text(const boost::json::value& value, std::string_view key);

}  // namespace zorvex::accounts
