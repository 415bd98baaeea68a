// The tokens of the LAN share server: 32 random bytes as 64 lower-case hexadecimal digits (the
// pairing secret, invitation codes, cookie tokens, viewer ids, resource ids, command ids), and
// the check of that form.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::sharing::lan {

// Errors: "lan-entropy-unavailable" when the system random source fails.
Result<std::string> lan_random_token();

// Exactly 64 bytes of 0-9, A-F or a-f.
bool is_hex64(std::string_view text);

// Byte-equal in time that depends only on the lengths (secrets and tokens).
bool same_secret(std::string_view a, std::string_view b);

// Server-clock arithmetic: deadlines saturate at the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace zorvex::sharing::lan
