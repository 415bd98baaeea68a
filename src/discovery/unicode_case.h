// The Unicode case folds that the catalog's search and the archives' search text share: one
// normal form, then the default full lower-case mapping of the whole text (final sigma included).
// Pure, never fail, accept any bytes: broken UTF-8 sequences read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zorvex::discovery {

// NFKC, then full lower case: full-width letters become ASCII, the ligature "ﬁ" becomes "fi".
std::string nfkc_lower_case(std::string_view text);

// NFC, then full lower case: no compatibility mapping, so "ﬁ" and full-width letters stay.
std::string nfc_lower_case(std::string_view text);

// NFKC alone, the case kept.
std::string nfkc_form(std::string_view text);

// Full lower case without any normalization.
std::string unicode_lower_case(std::string_view text);

}  // namespace zorvex::discovery
