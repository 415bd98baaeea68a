#include "accounts/account_records.h"

#include "database/runners.h"

namespace zorvex::record::detail {

std::optional<std::int64_t> parse_account_revision(std::string_view text) {
  return database::parse_revision_text(text);
}

}  // namespace zorvex::record::detail
