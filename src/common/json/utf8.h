// Byte-level string helpers shared by the reader (which refuses invalid text) and the writer
// (which replaces it): UTF-8 validation, and the search for the end of plain string text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvex::json {

// Length of the valid UTF-8 sequence that starts at `text[at]` (a byte of 0x80 or more), or 0
// when it is not one: overlong forms, surrogates and code points above U+10FFFF are invalid.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The number of Unicode scalar values in valid UTF-8 text (its bytes that start a character).
inline std::size_t utf8_character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Appends `code_point` (a Unicode scalar value) to `out` as UTF-8.
inline void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The first byte from `p` on that ends a run of plain string text, or `end`: a quote or a
// backslash, and with kChecked also a control character or a non-ASCII byte (which must be
// escaped or checked). Sixteen or eight bytes at a time where the machine allows: the text of a
// document is mostly strings.
template <bool kChecked>
inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
      // The comparison is signed: bytes of 0x80 and above count as below the space too.
      if constexpr (kChecked) stops = _mm_or_si128(stops, _mm_cmplt_epi8(bytes, space));
      const int mask = _mm_movemask_epi8(stops);
      if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    // High bits of the bytes below `n`: a borrow may mark bytes above the first one wrongly, so
    // only the lowest mark is used.
    const auto below = [](std::uint64_t word, std::uint64_t n) { return (word - kOnes * n) & ~word & kHigh; };
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      std::uint64_t stops = below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1);
      if constexpr (kChecked) stops |= below(word, 0x20) | (word & kHigh);
      if (stops != 0) return p + std::countr_zero(stops) / 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || (kChecked && (c < 0x20 || c >= 0x80))) return p;
  }
  return p;
}

}  // namespace zorvex::json
