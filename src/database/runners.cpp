/*
 * Reads revision text digit by digit into a 64-bit integer and gives nothing for text that breaks
 * the rule.
 */
#include "database/runners.h"

#include <limits>

namespace zorvex::database {

std::optional<std::int64_t> parse_revision_text(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying: 922337203685477580 followed by 8 exceeds the limit of
    // 922337203685477579, so nothing overflows.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zorvex::database
