// The one text form of the account area's revisions (account, media, preferences, guide): they
// are signed 64-bit counters in storage and travel as decimal JSON strings, so that the front
// end's number type never rounds them. "7" is a revision everywhere; "07", "+7", "7.0" nowhere.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zorvex::accounts {

// 1 to 19 ASCII digits, no leading zero unless the text is "0", at most 9223372036854775807.
// Error: "account-revision-invalid".
Result<std::int64_t> check_revision_text(std::string_view text);

// check_revision_text without "0": account and media revisions. Error: "account-revision-invalid".
Result<std::int64_t> parse_account_revision(std::string_view text);

// check_revision_text: preferences and guide revisions, 0 while there are none.
// Error: "account-revision-invalid".
Result<std::int64_t> parse_revision_allowing_zero(std::string_view text);

}  // namespace zorvex::accounts
