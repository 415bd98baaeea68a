/*
 * Folds, trims, splits and checks catalog text. The loops that look at whole characters share
 * next_code_point, which moves a byte offset past the character it decodes, so a slice between two
 * such offsets never cuts a character in half. Case and normalization mappings come from the
 * discovery helpers, and the code here decides which characters stay, separate or vanish. Two
 * classes of space are kept apart: search separators include U+FEFF but not U+0085, white space
 * the other way round. The functions that return views point into the caller's bytes, so those
 * bytes must outlive the result.
 */
#include "catalog/text_folding.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "database/sqlite.h"
#include "discovery/unicode_case.h"

namespace zorvex::catalog {
namespace {

// Decodes the code point at `at` and advances past it; a broken sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // U8_NEXT is given signed 32-bit offsets, so both the offset and the text size must fit in an
  // int32_t.
  std::int32_t index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // A broken sequence makes c negative but still moves index forward, which is what lets the
  // callers' loops end. The caller must pass an offset below text.size().
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(index);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Combining marks are in neither mask, so a mark that normalization has not composed into its
// letter ends a run.
bool is_letter_or_number(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Splits `text` into the runs that `keep` accepts, each run one piece, in order; with
// `collapse`, every other run becomes one space between pieces.
template <class Keep>
std::string join_runs(std::string_view text, Keep keep, char separator) {
  std::string out;
  bool pending = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    if (!keep(c)) {
      // A separator becomes due only after something was kept, so leading runs leave nothing, and
      // one still due at the end is never written: " a  b " gives "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(separator);
    pending = false;
    // Copies the source bytes instead of encoding c again, so any mapping of characters has to be
    // done before the text gets here.
    out.append(text.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::string nfkc_normalize(std::string_view text) { return discovery::nfkc_lower_case(text); }

std::string unicode_lower_case(std::string_view text) { return discovery::unicode_lower_case(text); }

std::string fold_for_sort(std::string_view text) { return discovery::nfc_lower_case(text); }

bool is_search_separator(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

namespace {

// One forward pass: begin is fixed at the first kept character and end moves behind each kept one,
// so dropped characters count only at the edges. For " a b " begin is 1 and end goes to 2, then 4,
// which gives "a b".
template <class Drop>
std::string_view trim_ends(std::string_view text, Drop drop) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (drop(next_code_point(text, at))) continue;
    if (!seen) begin = start;
    seen = true;
    end = at;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

// ASCII answered here (the Unicode White_Space characters below U+0080 are U+0009..U+000D and
// U+0020): trimming runs over every text a guide is read from.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

}  // namespace

std::string_view trim_search_separators(std::string_view text) { return trim_ends(text, is_search_separator); }

std::string_view trim_white_space(std::string_view text) { return trim_ends(text, is_white_space); }

std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_white_space(text);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t start = at;
    // The text is already trimmed, so its first character is no white space and the word returned
    // here is never empty.
    if (is_white_space(next_code_point(rest, at))) return rest.substr(0, start);
  }
  return rest;
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    // Tests decoded characters because the bytes 0x80 to 0x9F also occur inside longer sequences:
    // U+00C0 is stored as C3 80 and is no control character.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_plain_text(std::string_view text, std::size_t max_bytes) {
  // The size tests come first, so an oversized text is never scanned. Validity needs its own test,
  // since has_control_character reads a broken sequence as U+FFFD and lets it pass.
  return !text.empty() && text.size() <= max_bytes && database::is_valid_utf8(text) && !has_control_character(text);
}

bool check_anchor_text(std::string_view text) { return is_plain_text(text, 16'384); }

std::string collapse_search_words(std::string_view text) {
  return join_runs(nfkc_normalize(text), [](char32_t c) { return !is_search_separator(c); }, ' ');
}

std::vector<std::string> letter_number_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next token is
    // collected.
    current.clear();
  };
  // NFKC leaves ASCII unchanged and lower-casing touches only A to Z there, so working byte by
  // byte gives the same tokens.
  if (is_ascii(text)) {
    for (char c : text) {
      if (is_ascii_alnum(c)) {
        current.push_back(ascii_lower(c));
      } else {
        flush();
      }
    }
    flush();
    return tokens;
  }
  const auto folded = nfkc_normalize(text);
  // The runs are views into folded, which has to stay alive until each one is copied into a token.
  for (auto run : letter_number_runs(folded)) tokens.emplace_back(run);
  return tokens;
}

std::vector<std::string_view> letter_number_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t run_start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const bool in_run = is_letter_or_number(static_cast<UChar32>(next_code_point(text, at)));
    if (in_run && run_start == std::string_view::npos) run_start = start;
    if (!in_run && run_start != std::string_view::npos) {
      // The run stops where the first character outside it starts: in "a-b" the hyphen is at 1, so
      // the piece is substr(0, 1).
      runs.push_back(text.substr(run_start, start - run_start));
      run_start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text meets no closing character and is added here.
  if (run_start != std::string_view::npos) runs.push_back(text.substr(run_start));
  return runs;
}

std::string fold_diacritics(std::string_view text) {
  // Base letters of U+00C0..U+00FF; 0 where the character is dropped.
  static constexpr char kLatin1[65] =
      "aaaaaa\0ceeeeiiii\0nooooo\0\0uuuu\0\0\0aaaaaa\0ceeeeiiii\0nooooo\0\0uuuu\0\0\0";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(ascii_lower(static_cast<char>(c)));
    } else if (c >= 0xC0 && c <= 0xFC && kLatin1[c - 0xC0] != '\0') {
      // Both halves of the table hold lower-case letters, so no further lowering is needed: U+00E9
      // has index 41 and U+00C9 index 9, and both give 'e'.
      out.push_back(kLatin1[c - 0xC0]);
    }
  }
  return out;
}

std::string normalize_spacing(std::string_view text) {
  const auto keep = [](char32_t c) { return !is_white_space(c); };
  if (is_ascii(text)) return join_runs(text, keep, ' ');
  return join_runs(discovery::nfkc_form(text), keep, ' ');
}

}  // namespace zorvex::catalog
