// Small text helpers shared by the discovery readers: byte-order marks and Unicode
// White_Space on UTF-8 text, without decoding whole buffers. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zorvex::discovery {

// Bytes of the Unicode White_Space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text);

// `text` without its leading U+FEFF characters (any number of them).
std::string_view skip_byte_order_marks(std::string_view text);

std::string_view trim_leading_white_space(std::string_view text);

// An unsigned decimal of at most 64 bits, one leading "+" allowed, nothing else around it.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The code point at the start of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text);

// Strict UTF-8: no overlong forms, surrogates, code points above U+10FFFF or cut sequences.
bool is_valid_utf8(std::string_view text);
std::string_view trim_white_space(std::string_view text);
// The text up to its first Unicode White_Space after any leading White_Space.
std::string_view first_word(std::string_view text);

}  // namespace zorvex::discovery
