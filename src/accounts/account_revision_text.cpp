/*
 * Turns decimal revision text into a signed 64-bit number through one shared check, to which the
 * two public parsers add their own rule about zero.
 */
#include "accounts/account_revision_text.h"

#include <limits>

namespace zorvex::accounts {

Result<std::int64_t> check_revision_text(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) {
    return fail("account-revision-invalid");
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("account-revision-invalid");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits never overflow 64 bits
  }
  // The length limit alone is not enough: 9223372036854775808 has 19 digits and fits the unsigned
  // value, but would not fit the signed result.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("account-revision-invalid");
  }
  return static_cast<std::int64_t>(value);
}

Result<std::int64_t> parse_account_revision(std::string_view text) {
  auto value = check_revision_text(text);
  if (value && *value == 0) return fail("account-revision-invalid");
  return value;
}

Result<std::int64_t> parse_revision_allowing_zero(std::string_view text) { return check_revision_text(text); }

}  // namespace zorvex::accounts
