/*
 * Checks the reference in an account request and turns its expected revision from text into a
 * number.
 */
#include "accounts/account_catalog_answers.h"

#include <charconv>

namespace zorvex::accounts {

Result<std::int64_t> check_account_reference(const InspectRequest& request) {
  const std::string& text = request.expected_revision;
  const bool digits = !text.empty() && text.size() <= 19 && text.front() != '0' &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (request.schema_version != 1 || !is_lower_hex_32(request.account_id) || !digits) {
    return fail("account-reference-invalid");
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);  // 19 digits always fit
  // Nineteen digits can reach 9999999999999999999, which fits the unsigned value but not the
  // signed one, so the range is judged before the cast.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return fail("account-revision-invalid");
  return static_cast<std::int64_t>(value);
}

}  // namespace zorvex::accounts
