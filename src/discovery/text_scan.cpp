/*
 * Scans UTF-8 text held in string views: white space and byte-order marks are trimmed by narrowing
 * the view, so results point into the caller's buffer and copy nothing. The trimming functions and
 * first_word() rest on two length helpers that return 0 when no white space is there, which is
 * also what ends their loops. is_valid_utf8() is the strict check, while next_code_point() decodes
 * without checking and relies on its input being valid.
 */
#include "discovery/text_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace zorvex::discovery {

namespace {

// The White_Space characters outside ASCII, in UTF-8: U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Bytes of the White_Space character that ends `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const char last = text.back();
  // The range from tab to carriage return is 0x09 to 0x0D, so it also takes in line feed, vertical
  // tab and form feed.
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  for (const auto space : kWideWhiteSpace) {
    // Each table entry starts with a lead byte, so in valid UTF-8 a match cannot begin in the
    // middle of another character.
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const char first = text.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  // The other ASCII bytes are not white space, so ordinary text leaves here without a walk through
  // the table.
  if (static_cast<unsigned char>(first) < 0x80) return 0;
  for (const auto space : kWideWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view skip_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::string_view trim_leading_white_space(std::string_view text) {
  while (const auto length = white_space_length(text)) text.remove_prefix(length);
  return text;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Rejects "", a lone "+", "++5" and "-1"; leading zeros pass, so "007" gives 7.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest value and gives
  // no result.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Whole playlists are checked: runs of ASCII go eight bytes at a time.
    std::uint64_t word = 0;
    // The copy avoids an unaligned read. The mask tests the top bit of all eight bytes at once; a
    // word with any non-ASCII byte, or a tail shorter than eight, falls through to the single-byte
    // path.
    if (i + sizeof word <= text.size() && (std::memcpy(&word, text.data() + i, sizeof word), true) &&
        (word & 0x8080808080808080ULL) == 0) {
      i += sizeof word;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they end up in the final else together
    // with stray continuation bytes.
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      if (byte == 0xe0) low = 0xa0;   // overlong
      if (byte == 0xed) high = 0x9f;  // surrogates
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      if (byte == 0xf0) low = 0x90;   // overlong
      if (byte == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below: it rejects a sequence cut off by the end of the text and
    // keeps text[i + 1] in range.
    if (i + length > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  while (const auto length = trailing_white_space_length(text)) text.remove_suffix(length);
  return text;
}

std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_leading_white_space(text);
  // Advances by whole characters so that each white-space test starts on a character boundary.
  for (std::size_t at = 0; at < rest.size();) {
    if (white_space_length(rest.substr(at)) > 0) return rest.substr(0, at);
    at += next_code_point(rest.substr(at)).second;
  }
  return rest;
}

// The text must not be empty. For E2 82 AC the length is 3, the mask 0x7f >> 3 keeps 2 from the
// lead byte, and two shifts by six bits give 0x20AC.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length && i < text.size(); ++i) value = (value << 6) | (text[i] & 0x3f);
  // Capped at the text's size, so a caller that advances by it cannot step past the end.
  return {value, std::min(length, text.size())};
}

}  // namespace zorvex::discovery
