/*
 * Accepts or refuses HTTP validators by one shared test, non-empty, bounded in length and
 * printable. The two readers turn a header value that fails it into an absent one, while the
 * validating function reports it as an error.
 */
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

constexpr std::size_t kMaxValidatorBytes = 1024;

bool printable_ascii(std::string_view text) {
  for (char c : text) {
    // Unsigned comparison puts byte 0xE9 at 233, above 0x7E, so it is refused whether or not plain
    // char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

bool valid_validator(std::string_view text) {
  return !text.empty() && text.size() <= kMaxValidatorBytes && printable_ascii(text);
}

}  // namespace

std::optional<std::string> read_http_validator(std::optional<std::string_view> header_value) {
  if (!header_value || !valid_validator(*header_value)) return std::nullopt;
  return std::string(*header_value);
}

HttpValidators read_http_validators(std::optional<std::string_view> etag,
                                    std::optional<std::string_view> last_modified) {
  return {read_http_validator(etag), read_http_validator(last_modified)};
}

Result<void> validate_guide_validators(const std::optional<std::string>& etag,
                                       const std::optional<std::string>& last_modified) {
  // Absent validators are skipped, but a present empty string fails.
  for (const auto* validator : {&etag, &last_modified}) {
    if (*validator && !valid_validator(**validator)) return fail("guide-validator-invalid");
  }
  return {};
}

}  // namespace zorvex::guide
