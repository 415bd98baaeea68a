// Keeping an account's credentials out of the texts a provider supplies. A provider can echo a
// user name or password into a channel, group or guide name, and a playlist address often
// carries its credentials in its path or query; every provider display text is checked
// against the account's secret-bearing texts before it is stored or shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_records.h"
#include "common/error.h"
#include "common/sensitive_string.h"

namespace zorvex::accounts {

// The secret-bearing texts of one account, in a stable order; duplicates kept, empty entries
// ignored by every test. Credentials: wiped when dropped, never written anywhere.
using SecretFragments = std::vector<SensitiveString>;

// The category shown in place of a group text that failed validate_display_text.
inline constexpr std::string_view kFallbackCategory = "Uncategorised";

// The fragments of `secret`: the login (player_api: user name, then password) and the whole
// address as stored; then, when the address parses, the form-decoded value of every query pair
// whose key (ASCII lower-cased) is not "output", "format" or "type" (those name a stream
// format); then, for playlist accounts, each non-empty path segment as written and, when it
// differs and is valid UTF-8, percent-decoded. Never fails.
SecretFragments split_url_components(const Secret& secret);

// The form-decoded value of the last pair of a form-encoded `query` (without "?") whose decoded
// name is exactly `name`; empty when no such pair has a value.
SensitiveString last_query_value(std::string_view query, std::string_view name);

// Whether any non-empty fragment occurs in `text` (exact, case-sensitive).
bool contains_secret_fragment(const SecretFragments& fragments, std::string_view text);

// `text` trimmed of Unicode white space when it is at most `max_bytes` long, non-empty unless
// `allow_empty`, free of control characters (below U+0020, U+007F to U+009F), without "://"
// and without any fragment. Errors: "account-display-metadata-invalid".
Result<std::string> validate_display_text(const SecretFragments& fragments, std::string_view text,
                                          std::size_t max_bytes, bool allow_empty);

// validate_display_text with 1,024 bytes and empty refused, a refusal giving none (guide
// channel ids).
std::optional<std::string> optional_display_text(const SecretFragments& fragments, std::string_view text);

// Provider display texts (names, groups, guide ids) are bounded at this many bytes.
inline constexpr std::size_t kDisplayTextBytes = 1024;

// The group text trimmed when it passes validate_display_text (kDisplayTextBytes, empty
// allowed), else kFallbackCategory (playlist group titles).
std::string fallback_category(const SecretFragments& fragments, std::string_view text);

}  // namespace zorvex::accounts
