// Text rules shared by the provider records, the address policy and the provider readers:
// contract texts (not blank, bounded, no Unicode Cc or Cf character), white-space collapsing,
// canonical decimals, form-encoded query pairs. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace zorvex::archives {

// True when the UTF-8 text holds a character of the general category Cc or Cf, or is not UTF-8.
bool has_control_or_format(std::string_view text);

// Not blank after trimming Unicode White_Space, at most `max_bytes` bytes (untrimmed), no Cc or
// Cf character.
bool valid_contract_text(std::string_view text, std::size_t max_bytes);

// Trimmed of Unicode White_Space, every inner run of it replaced by one space; absent when
// nothing is left.
std::optional<std::string> collapse_white_space(std::string_view text);

// `collapse_white_space` of a JSON string; absent for a missing value or any other kind.
std::optional<std::string> json_text_collapsed(const boost::json::value* value);

// The texts of a JSON string (one) or array (at most 256 elements), each collapsed, blank ones and
// repeats dropped, first-seen order; any other value gives none. An array of 257 or more, or a
// text over 65536 bytes, fails with `limit_code`.
Result<std::vector<std::string>> collapsed_text_list(const boost::json::value* value, std::string_view limit_code);

// The member `key` of `value` when it is an object holding it; else null.
const boost::json::value* json_member(const boost::json::value* value, std::string_view key);

bool contains_text(std::string_view text, std::string_view part);

// An unsigned 32-bit decimal: one optional leading "+", then digits only.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// application/x-www-form-urlencoded pairs of a query (no query: none): split on "&", empty
// pieces skipped, the first "=" separates name and value, "+" read as a space, valid
// percent-escapes decoded (others kept as written).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs form_pairs(const std::optional<std::string>& query);

// The form-urlencoded serialisation of the pairs ("a=b&c=d", space as "+").
std::string form_serialize(const QueryPairs& pairs);

// The lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

// The page number of a continuation link: exactly one "page_key" pair whose value is an unsigned
// 32-bit decimal from 2 to 100000 written canonically; absent otherwise.
std::optional<std::string> canonical_page_pair(const std::optional<std::string>& query, std::string_view page_key);

}  // namespace zorvex::archives
