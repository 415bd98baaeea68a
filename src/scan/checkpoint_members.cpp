#include "scan/checkpoint_members.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/hex.h"

namespace zorvex::scan {

namespace {

// The code point at `pos` and its length; invalid UTF-8 (which a parsed document never holds)
// reads as one byte of its own value.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                      : (lead >> 3) == 0x1E ? 4 : 1;
  if (pos + length > text.size()) length = 1;
  if (length == 1) return {lead, 1};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(pos + i) & 0x3F);
  return {code, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether all eight bytes at `at` are printable ASCII (0x20 to 0x7E): none below 0x20, none of
// 0x7F or above. Exact as to whether any byte fails, not which.
bool printable_ascii_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t delete_or_high = ((word + kOnes) | word) & kHigh;
  return (below_space | delete_or_high) == 0;
}

// How many leading bytes of `text` are printable ASCII as far as whole words show: the whole
// text when every word (the last one overlapping its predecessor) is, else the start of the
// first word that is not. Texts under eight bytes are left to the byte loop.
std::size_t printable_ascii_prefix(std::string_view text) {
  if (text.size() < 8) return 0;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    if (!printable_ascii_word(text.data() + pos)) return pos;
  }
  return pos == text.size() || printable_ascii_word(text.data() + text.size() - 8) ? text.size() : pos;
}

Result<std::string_view> checked_text(const boost::json::value& value, std::size_t byte_limit,
                                      bool blanks_allowed) {
  const auto* string = value.if_string();
  if (string == nullptr || string->size() > byte_limit) return checkpoint_invalid();
  const std::string_view text(*string);
  if (!blanks_allowed && is_blank_text(text)) return checkpoint_invalid();
  if (has_control_character(text)) return checkpoint_invalid();
  return text;
}

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Tables rather than comparisons: a checkpoint carries a few hundred thousand digests.
constexpr std::array<std::int8_t, 256> kBase64UrlValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Url.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Url[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

constexpr std::array<bool, 256> kLowerHexDigits = [] {
  std::array<bool, 256> digits{};
  for (char c : std::string_view("0123456789abcdef")) digits[static_cast<unsigned char>(c)] = true;
  return digits;
}();

bool is_lower_hex_digit(char c) { return kLowerHexDigits[static_cast<unsigned char>(c)]; }

}  // namespace

Result<void> run_step_or_cancel(const std::function<Result<void>()>& step,
                                const std::atomic<bool>& cancel_flag) {
  auto result = step();
  if (!result) return result;
  if (cancel_flag.load(std::memory_order_acquire)) return fail("canceled");
  return {};
}

const boost::json::value& member_or_null(const boost::json::value& object, std::string_view name) {
  static const boost::json::value null_value;
  const auto* members = object.if_object();
  if (members == nullptr) return null_value;
  const auto* found = members->if_contains(name);
  return found != nullptr ? *found : null_value;
}

bool has_member(const boost::json::value& object, std::string_view name) {
  const auto* members = object.if_object();
  return members != nullptr && members->contains(name);
}

bool is_text(const boost::json::value& value, std::string_view text) {
  const auto* string = value.if_string();
  return string != nullptr && std::string_view(*string) == text;
}

std::optional<std::uint64_t> non_negative_integer(const boost::json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

bool is_blank_text(std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto [code, length] = next_code_point(utf8, pos);
    if (!is_white_space(code)) return false;
    pos += length;
  }
  return true;
}

bool has_control_character(std::string_view utf8) {
  // Names and keys are mostly printable ASCII: skip that part a word at a time. What is skipped
  // is ASCII, so the byte loop starts on a character boundary.
  for (std::size_t pos = printable_ascii_prefix(utf8); pos < utf8.size();) {
    const auto [code, length] = next_code_point(utf8, pos);
    if (is_control(code)) return true;
    pos += length;
  }
  return false;
}

Result<std::string_view> checkpoint_string_field(const boost::json::value& object,
                                                 std::string_view name, std::size_t byte_limit,
                                                 bool blanks_allowed) {
  return checked_text(member_or_null(object, name), byte_limit, blanks_allowed);
}

Result<const boost::json::array*> checkpoint_array_field(const boost::json::value& object,
                                                         std::string_view name,
                                                         std::size_t max_count) {
  const auto* array = member_or_null(object, name).if_array();
  if (array == nullptr || array->size() > max_count) return checkpoint_invalid();
  return array;
}

Result<std::uint64_t> checkpoint_integer_field(const boost::json::value& object,
                                               std::string_view name, std::uint64_t limit) {
  const auto number = non_negative_integer(member_or_null(object, name));
  if (!number || *number > limit) return checkpoint_invalid();
  return *number;
}

Result<std::string_view> checkpoint_digest_field(const boost::json::value& object,
                                                 std::string_view name) {
  return digest_text(member_or_null(object, name));
}

Result<std::string_view> digest_text(const boost::json::value& value) {
  // 64 lower-case hex digits are neither blank nor a control character: the text checks are
  // implied.
  const auto* string = value.if_string();
  if (string == nullptr || string->size() != 64) return checkpoint_invalid();
  const std::string_view text(*string);
  if (!std::ranges::all_of(text, is_lower_hex_digit)) return checkpoint_invalid();
  return text;
}

Result<void> check_allowed_keys(const boost::json::value& value,
                                std::initializer_list<std::string_view> allowed) {
  const auto* object = value.if_object();
  if (object == nullptr) return checkpoint_invalid();
  for (const auto& member : *object) {
    bool known = false;
    for (std::string_view name : allowed) known = known || member.key() == name;
    if (!known) return checkpoint_invalid();
  }
  return {};
}

Result<std::string_view> packed_text(const boost::json::value& value, std::size_t byte_limit,
                                     bool blanks_allowed) {
  return checked_text(value, byte_limit, blanks_allowed);
}

Result<std::uint64_t> packed_index(const boost::json::value& value, std::uint64_t bound) {
  const auto number = non_negative_integer(value);
  if (!number || *number >= bound) return checkpoint_invalid();
  return *number;
}

Result<const boost::json::array*> packed_tuple(const boost::json::value& value,
                                               std::size_t count) {
  const auto* array = value.if_array();
  if (array == nullptr || array->size() != count) return checkpoint_invalid();
  return array;
}

Result<const boost::json::value*> packed_optional(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (array == nullptr || array->size() > 1) return checkpoint_invalid();
  return array->empty() ? nullptr : &array->front();
}

Result<std::string> decode_packed_digest(const boost::json::value& value) {
  auto bytes = decode_packed_digest_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  return lower_hex(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

Result<std::array<std::uint8_t, 32>> decode_packed_digest_bytes(const boost::json::value& value) {
  const auto* string = value.if_string();
  if (string == nullptr || string->size() != 43) return checkpoint_invalid();
  const auto* text = reinterpret_cast<const unsigned char*>(string->data());
  // Any character outside the alphabet leaves the sign bit set in `invalid`.
  int invalid = 0;
  const auto six = [&](std::size_t i) {
    const int v = kBase64UrlValues[text[i]];
    invalid |= v;
    return static_cast<std::uint32_t>(v & 0x3F);
  };
  std::array<std::uint8_t, 32> digest;
  for (std::size_t group = 0; group < 10; ++group) {
    const std::size_t at = 4 * group;
    const std::uint32_t bits = six(at) << 18 | six(at + 1) << 12 | six(at + 2) << 6 | six(at + 3);
    digest[3 * group] = static_cast<std::uint8_t>(bits >> 16);
    digest[3 * group + 1] = static_cast<std::uint8_t>(bits >> 8);
    digest[3 * group + 2] = static_cast<std::uint8_t>(bits);
  }
  // The last three characters carry 18 bits: two bytes, and two bits that must be zero, or the
  // text is not the one encoding of its 32 bytes.
  const std::uint32_t tail = six(40) << 12 | six(41) << 6 | six(42);
  if (invalid < 0 || (tail & 0x3) != 0) return checkpoint_invalid();
  digest[30] = static_cast<std::uint8_t>(tail >> 10);
  digest[31] = static_cast<std::uint8_t>(tail >> 2);
  return digest;
}

bool is_packed_digest(const boost::json::value& value) {
  const auto* string = value.if_string();
  if (string == nullptr || string->size() != 43) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(string->data());
  // The last character's two low bits are past the 32 bytes and must be zero.
  if ((kBase64UrlValues[text[42]] & 0x3) != 0) return false;
#if defined(__SSE2__)
  // Sixteen characters at a time, the last load overlapping the one before (43 = 16 + 16 + 11).
  const auto in_alphabet = [](const unsigned char* at) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed comparisons: bytes of 0x80 and above are negative and fall outside every range.
    const auto in_range = [&](char low, char high) {
      return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const __m128i letters = _mm_or_si128(in_range('A', 'Z'), in_range('a', 'z'));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('-')), _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
    return _mm_or_si128(_mm_or_si128(letters, in_range('0', '9')), marks);
  };
  const __m128i all = _mm_and_si128(_mm_and_si128(in_alphabet(text), in_alphabet(text + 16)), in_alphabet(text + 27));
  return _mm_movemask_epi8(all) == 0xFFFF;
#else
  // Any character outside the alphabet leaves the sign bit set.
  int invalid = 0;
  for (std::size_t i = 0; i < 43; ++i) invalid |= kBase64UrlValues[text[i]];
  return invalid >= 0;
#endif
}

std::string encode_packed_digest(std::string_view hex64) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(43);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i + 1 < hex64.size(); i += 2) {
    bits = (bits << 8) | static_cast<std::uint32_t>(nibble(hex64[i]) << 4 | nibble(hex64[i + 1]));
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kBase64Url[(bits >> held) & 0x3F]);
    }
  }
  if (held > 0) out.push_back(kBase64Url[(bits << (6 - held)) & 0x3F]);
  return out;
}

const boost::json::value* find_entry_by_id(const boost::json::array& entries,
                                           std::string_view id) {
  for (const auto& entry : entries) {
    const auto* entry_id = member_or_null(entry, "id").if_string();
    if (entry_id != nullptr && std::string_view(*entry_id) == id) return &entry;
  }
  return nullptr;
}

}  // namespace zorvex::scan
