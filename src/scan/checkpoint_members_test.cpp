// The bounded member and slot readers, the packed digest form and the cancel step.
#include "scan/checkpoint_members.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace zorvex::scan {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Both readers get the same text, limit and blank flag and must give the same verdict, so a slot
// in a packed tuple follows the rule of a named member. The limit counts bytes, not characters,
// and allowing blanks does not let a control character through.
TEST(CheckpointMembers, StringRule) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool blanks;
    bool ok;
    std::string name;
  };
  const std::string two_byte = "\xc3\xa9";  // é
  std::string hundred_two_byte;
  for (int i = 0; i < 100; ++i) hundred_two_byte += two_byte;
  const std::vector<Case> cases = {
      {std::string(256, 'a'), 256, false, true, "256 bytes at limit 256"},
      {std::string(257, 'a'), 256, false, false, "257 bytes"},
      {hundred_two_byte, 200, false, true, "100 two-byte characters are 200 bytes"},
      {hundred_two_byte, 199, false, false, "and not 199"},
      {"   ", 16, false, false, "three spaces"},
      {"   ", 16, true, true, "three spaces, blanks allowed"},
      {"", 16, true, true, "empty, blanks allowed"},
      {"", 16, false, false, "empty"},
      {"a\xc2\x85", 16, true, false, "U+0085 is a control"},
      {"a\x7f", 16, true, false, "U+007F"},
      {"a\xc2\xa0" "b", 16, false, true, "a NBSP b"},
      {"\xc2\xa0", 16, false, false, "NBSP alone is blank"},
      {"\xe3\x80\x80", 16, false, false, "ideographic space is blank"},
  };
  for (const auto& c : cases) {
    const value text(c.text);
    const value holder = object{{"m", text}};
    EXPECT_EQ(checkpoint_string_field(holder, "m", c.limit, c.blanks).has_value(), c.ok) << c.name;
    EXPECT_EQ(packed_text(text, c.limit, c.blanks).has_value(), c.ok) << c.name;
  }
  // Null, a number and an array are refused even with blanks allowed, so a member of the wrong
  // kind cannot pass as an empty text.
  for (const value& other : {value(nullptr), value(5), value(array{})}) {
    EXPECT_FALSE(checkpoint_string_field(object{{"m", other}}, "m", 16, true)) << other;
  }
  EXPECT_FALSE(checkpoint_string_field(object{}, "m", 16, true)) << "absent";
}

// Printable ASCII is passed over a word at a time: a control character must be found at every
// position, on either side of a word's edge and inside the last word, which overlaps the one
// before it; a non-ASCII letter there must still pass.
TEST(CheckpointMembers, ControlCharacterFoundAtEveryPosition) {
  struct Insert {
    std::string bytes;
    bool control;
  };
  // The list sits on the edges of the control ranges: U+001F and the space after it, "~" and
  // U+007F after it, U+0085 and U+009F inside the upper range, and U+00A0 just past it. The zero
  // byte needs the counted constructor, since a plain literal would end at it.
  const std::vector<Insert> inserts = {{std::string(1, '\0'), true}, {"\x1f", true}, {"\x7f", true},
                                       {"\xc2\x85", true},          {"\xc2\x9f", true}, {"\xc2\xa0", false},
                                       {"\xc3\xa9", false},          {" ", false},       {"~", false}};
  // Lengths 1 to 25 take in 8, 16 and 24 with a neighbour on either side of each.
  for (std::size_t length = 1; length <= 25; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& insert : inserts) {
        std::string text(length, 'k');
        // One byte gives way to one or two, so the text is at most 26 bytes long. That is well
        // under the limit of 64 used below, which leaves the control character as the sole cause
        // of a refusal.
        text.replace(at, 1, insert.bytes);
        EXPECT_EQ(has_control_character(text), insert.control) << length << " " << at << " " << insert.bytes;
        EXPECT_EQ(packed_text(value(text), 64, true).has_value(), !insert.control) << length << " " << at;
      }
    }
  }
}

// The two bounds differ at the edge: 5 passes as an integer with limit 5 but not as an index with
// bound 5, where 4 is the last. A whole number stored as a double, such as 5.0 or 1e3, is refused
// by both.
TEST(CheckpointMembers, IntegerIndexAndDigestRules) {
  struct Case {
    value v;
    bool integer_ok;  // limit 5
    bool index_ok;    // bound 5
  };
  const std::vector<Case> cases = {
      {0, true, true},          {5, true, false},         {4, true, true},
      {6, false, false},        {5.0, false, false},      {1e3, false, false},
      {-1, false, false},       {"5", false, false},      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    const value holder = object{{"m", c.v}};
    EXPECT_EQ(checkpoint_integer_field(holder, "m", 5).has_value(), c.integer_ok) << c.v;
    EXPECT_EQ(packed_index(c.v, 5).has_value(), c.index_ok) << c.v;
  }
  const std::string digest(64, 'a');
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {digest, true}, {std::string(64, 'A'), false}, {std::string(63, 'a'), false},
           {std::string(65, 'a'), false}, {std::string(63, 'a') + "g", false}}) {
    EXPECT_EQ(checkpoint_digest_field(object{{"d", text}}, "d").has_value(), ok) << text;
  }
}

TEST(CheckpointMembers, ShapesAndAllowedKeys) {
  // The list says which keys may appear, not which must: an empty object passes. Names are
  // compared with case, and a value that is not an object fails.
  EXPECT_TRUE(check_allowed_keys(object{}, {"a"}));
  EXPECT_TRUE(check_allowed_keys(object{{"a", 1}}, {"a", "b"}));
  EXPECT_FALSE(check_allowed_keys(object{{"A", 1}}, {"a"}));
  EXPECT_FALSE(check_allowed_keys(nullptr, {"a"}));
  EXPECT_FALSE(check_allowed_keys(array{}, {"a"}));
  // The array limit is inclusive, so two elements pass at limit 2 and three do not.
  EXPECT_TRUE(checkpoint_array_field(object{{"a", array{1, 2}}}, "a", 2));
  EXPECT_FALSE(checkpoint_array_field(object{{"a", array{1, 2, 3}}}, "a", 2));
  EXPECT_FALSE(checkpoint_array_field(object{{"a", nullptr}}, "a", 2));
  EXPECT_TRUE(packed_tuple(array{1, 2}, 2));
  EXPECT_FALSE(packed_tuple(array{1, 2, 3}, 2));
  // An empty array is a valid "no value": the result succeeds and holds a null pointer. One
  // element gives a pointer to it, hence the two stars in the next check, while two elements or a
  // bare null are errors.
  EXPECT_EQ(*packed_optional(array{}), nullptr);
  EXPECT_EQ(**packed_optional(array{7}), value(7));
  EXPECT_FALSE(packed_optional(array{1, 2}));
  EXPECT_FALSE(packed_optional(nullptr));
}

TEST(PackedDigest, CanonicalBase64UrlOf32BytesOnly) {
  // 32 bytes are 256 bits and 43 characters carry 258, so the last character has two spare low
  // bits. Here it holds the final 1111 followed by 00, which is 60, the character "8". The "x" put
  // there below is 49, or 110001, and its low bits are not zero.
  const std::string hex = "00ff10e0" + std::string(56, 'f');
  const std::string text = encode_packed_digest(hex);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(*decode_packed_digest(value(text)), hex);
  std::string last_bits = text;
  last_bits.back() = 'x';  // carries bits beyond the 32 bytes
  const std::vector<std::pair<std::string, std::string>> refused = {
      {text + "A", "44 characters"},
      {text.substr(0, 42) + "=", "padding"},
      {"+" + text.substr(1), "plus"},
      {"/" + text.substr(1), "slash"},
      {last_bits, "stray trailing bits"},
  };
  for (const auto& [candidate, name] : refused) {
    EXPECT_FALSE(decode_packed_digest(value(candidate))) << name;
  }
  EXPECT_FALSE(decode_packed_digest(value(7)));
}

// The decoding goes four characters at a time: every byte position and value must come back, a
// character outside the alphabet must be refused wherever it stands, and of the last character
// only the values whose two low bits are zero (bits past the 32 bytes) may pass.
TEST(PackedDigest, EveryPositionRoundTripsAndRefusesForeignCharacters) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (std::size_t seed = 0; seed < 32; ++seed) {
    std::string hex;
    for (std::size_t i = 0; i < 32; ++i) {
      // The factor on i makes neighbouring bytes differ, and the extra 0xA5 marks one position per
      // seed. With seed 3 and i 3 the sum is 111 + 33 + 165 = 309, which the mask cuts to 53,
      // written "35".
      const std::size_t byte = (seed * 37 + i * 11 + (i == seed ? 0xA5 : 0)) & 0xFF;
      hex += kHex[byte >> 4];
      hex += kHex[byte & 0xF];
    }
    const std::string text = encode_packed_digest(hex);
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(*decode_packed_digest(value(text)), hex) << text;
  }
  const std::string text = encode_packed_digest(std::string(64, '0'));
  for (std::size_t at = 0; at < text.size(); ++at) {
    // "+" and "/" belong to the standard Base64 alphabet but not to the URL form. "\x80" has its
    // top bit set, so it is negative where char is signed; the failure message prints it as a
    // number for that reason.
    for (const char foreign : {'=', '+', '/', '.', ' ', '\x80'}) {
      std::string bad = text;
      bad[at] = foreign;
      EXPECT_FALSE(decode_packed_digest(value(bad))) << at << " " << int(foreign);
    }
  }
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t v = 0; v < kAlphabet.size(); ++v) {
    std::string last = text;
    last.back() = kAlphabet[v];
    // The alphabet index is the six-bit value. "E" is 4, or 000100, and passes; "F" is 5 and sets
    // a spare bit, so 16 of the 64 letters are accepted.
    EXPECT_EQ(decode_packed_digest(value(last)).has_value(), v % 4 == 0) << kAlphabet[v];
  }
}

// The check without the bytes gives the decoder's verdict for every byte value at every
// position, and for other lengths and kinds.
TEST(PackedDigest, CheckAgreesWithTheDecoder) {
  const std::string text = encode_packed_digest("00ff10e0" + std::string(56, '7'));
  ASSERT_EQ(text.size(), 43u);
  std::size_t accepted = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = text;
      changed[at] = static_cast<char>(byte);
      const value v(changed);
      const bool decoded = decode_packed_digest_bytes(v).has_value();
      EXPECT_EQ(is_packed_digest(v), decoded) << at << " " << byte;
      accepted += decoded;
    }
  }
  // 64 letters at each of 42 positions, 16 at the last.
  EXPECT_EQ(accepted, 42u * 64 + 16);
  for (const value& other : {value(text + "A"), value(text.substr(0, 42)), value(""), value(7),
                             value(nullptr), value(array{text})}) {
    EXPECT_FALSE(is_packed_digest(other)) << other;
    EXPECT_FALSE(decode_packed_digest_bytes(other)) << other;
  }
}

// A set flag turns a successful step into "canceled", but a step that failed keeps its own code,
// so the real cause is not hidden by a cancel that arrives at the same time.
TEST(CheckpointCancel, StepFailureWinsOverTheFlag) {
  std::atomic<bool> flag{false};
  const auto ok = [] { return Result<void>(); };
  const auto failing = [] { return Result<void>(fail("storage-not-ready")); };
  EXPECT_TRUE(run_step_or_cancel(ok, flag));
  flag = true;
  EXPECT_EQ(run_step_or_cancel(ok, flag).error().code, "canceled");
  EXPECT_EQ(run_step_or_cancel(failing, flag).error().code, "storage-not-ready");
}

}  // namespace
}  // namespace zorvex::scan
