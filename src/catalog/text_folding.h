// The one folded form of the catalog's texts. Everything the catalog searches (names,
// categories, provider ids, geography words, the user's query) is compared only after one of
// these folds; the projection, the queries and the in-memory matchers all call them from here.
//
// All functions are pure, never fail and accept any bytes: a text that is not valid UTF-8 is
// folded with its broken sequences replaced by U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zorvex::catalog {

// NFKC, then the Unicode default full lower-case mapping of the whole text (final sigma
// included): full-width letters become ASCII, the ligature "ﬁ" becomes "fi".
std::string nfkc_normalize(std::string_view text);

// The Unicode default full lower-case mapping of the text, without any normalization.
std::string unicode_lower_case(std::string_view text);

// The fold of sort keys: the Unicode lower case of the NFC form. Unlike nfkc_normalize there is
// no compatibility mapping, so full-width letters and the ligature "ﬁ" stay as they are.
std::string fold_for_sort(std::string_view text);

// True for the characters that separate search words: U+0009..U+000D, U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
bool is_search_separator(char32_t c);

// `text` with search separators removed from both ends; inner runs stay as they are.
std::string_view trim_search_separators(std::string_view text);

// nfkc_normalize(text), trimmed of search separators, each inner run of them one space.
std::string collapse_search_words(std::string_view text);

// The tokens of the "nfkc-lowercase-ln-tokens" normalisation: NFKC, full lower case, then the
// maximal runs of letters (L) and numbers (N) in text order. An all-ASCII text takes a short path
// with the same result.
std::vector<std::string> letter_number_tokens(std::string_view text);

// The maximal runs of letters (L) and numbers (N) of a text as it stands, without folding.
std::vector<std::string_view> letter_number_runs(std::string_view text);

// The country-name key: ASCII letters lower-cased, the Latin-1 letters U+00C0..U+00FC with a
// diacritic replaced by their base letter, everything else (digits, spaces, punctuation, other
// scripts, Æ Ð × Ø Ý Þ ß and their lower-case forms) dropped. "Saint Barthélemy" gives
// "saintbarthelemy".
std::string fold_diacritics(std::string_view text);

// `text` without Unicode white space (U+0085 included) at either end.
std::string_view trim_white_space(std::string_view text);

// The first maximal run of characters that are not Unicode white space; empty when there is none.
std::string_view first_word(std::string_view text);

// The text unchanged (untrimmed) when it holds a character that is not Unicode white space;
// otherwise none.
std::optional<std::string> non_blank_text(std::optional<std::string> text);

// True when the text holds a control character (U+0000..U+001F or U+007F..U+009F).
bool has_control_character(std::string_view text);

// 1 to `max_bytes` bytes of valid UTF-8 without a control character.
bool is_plain_text(std::string_view text, std::size_t max_bytes);

// A page query's anchor id: 1 to 16,384 bytes of valid UTF-8 without a control character
// (the bound counts bytes, the test decoded characters).
bool check_anchor_text(std::string_view text);

// NFKC with every run of white space one space and the ends trimmed; letter case unchanged.
std::string normalize_spacing(std::string_view text);

}  // namespace zorvex::catalog
