/*
 * Pins the exact text the JSON writer gives for strings, doubles, integers and generic values,
 * then holds the counting sink to the same lengths. The writer cases compare against literal
 * expected text. The counter cases take the writer's own output as the reference, so a mistake
 * shared by both has to be caught by the literals.
 */
#include "common/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace zorvex::json {
namespace {

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
  // The explicit lengths keep embedded NUL bytes in the input; built from a plain literal,
  // "nul\0x" would end after three characters. A three-byte character cut after two bytes yields
  // two replacements, one per byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {std::string("\b\f\n\r\t", 5), R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"Ωmega 東京 😀", "\"Ωmega 東京 😀\""},
      // Not UTF-8: each bad byte becomes U+FFFD, so the output stays JSON.
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"cut\xE6\x9D", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    Writer writer;
    writer.string(text);
    EXPECT_EQ(writer.text(), expected) << text;
  }
}

TEST(JsonWriter, FloatsAreShortestAndKeepAPointWhenIntegral) {
  // Neighbouring rows mark where the notation changes: 0.00001 stays positional but 0.000001
  // becomes 1e-6, and a 16-digit integral value keeps ".0" while 1e16 takes an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {100.0, "100.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(float_text(value), expected) << value;
    // "null" is no number to read back. Since -0.0 == 0.0, the sign of zero is held by the text
    // comparison above alone.
    if (std::isfinite(value)) {
      // Shortest, and it reads back to the same value.
      EXPECT_EQ(std::strtod(expected.c_str(), nullptr), value) << expected;
    }
  }
}

TEST(JsonWriter, IntegersAreWrittenPlain) {
  Writer writer;
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  writer.integer(std::int64_t{-9223372036854775807 - 1});
  writer.raw(',');
  writer.integer(std::uint64_t{18446744073709551615u});
  writer.raw(',');
  writer.integer(std::int64_t{0});
  EXPECT_EQ(writer.text(), "-9223372036854775808,18446744073709551615,0");
}

TEST(JsonWriter, GenericObjectsAreWrittenInAscendingByteOrderOfTheirKeys) {
  boost::json::object inner;
  inner["b"] = 1;
  inner["a"] = boost::json::array{true, nullptr, 1.0, -2, "x"};
  boost::json::object outer;
  // Insertion order differs from the expected order on purpose: by first byte, Z (0x5A) < a (0x61)
  // < z (0x7A) < 0xC3.
  outer["zeta"] = inner;
  outer["Zeta"] = boost::json::object();
  outer["\xC3\xA9"] = "é sorts after z by bytes";
  outer["alpha"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_value_to_text(outer),
            R"({"Zeta":{},"alpha":null,"zeta":{"a":[true,null,1.0,-2,"x"],"b":1},"é":"é sorts after z by bytes"})");
  EXPECT_EQ(json_value_to_text(boost::json::value(nullptr)), "null");
  EXPECT_EQ(json_value_to_text(boost::json::array()), "[]");
}

// The counter must agree byte for byte with the writer, escapes and replaced bytes included.
TEST(JsonSizeCounter, CountsExactlyWhatTheWriterWrites) {
  // The second value mixes escape widths: 2 quotes, 2 plain bytes, 7 two-byte escapes and 3
  // six-byte ones make 36 bytes from 12.
  const std::vector<boost::json::value> values = {
      boost::json::value("plain"),
      boost::json::value(std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f\0", 12)),
      boost::json::value("\xCE\xA9mega \xF0\x9F\x98\x80 bad\xff cut\xE6\x9D \xED\xA0\x80"),
      boost::json::value(-9223372036854775807 - 1),
      boost::json::value(18446744073709551615u),
      boost::json::value(1.5e-7),
      boost::json::value(std::numeric_limits<double>::infinity()),
      boost::json::parse(R"({"b":[true,false,null,{"k\u0001":"v"}],"a":{},"c":[]})"),
  };
  for (const auto& value : values) {
    const auto text = json_value_to_text(value);
    // The budget is the exact length, which still counts as within it; one byte less, tried below,
    // must be refused.
    SizeCounter counter(text.size());
    write_value(counter, value);
    EXPECT_EQ(counter.size(), text.size()) << text;
    EXPECT_FALSE(counter.exceeded()) << text;
    EXPECT_TRUE(encodes_within(value, text.size())) << text;
    EXPECT_FALSE(encodes_within(value, text.size() - 1)) << text;
  }
}

TEST(JsonSizeCounter, StopsWalkingOnceOverBudget) {
  // Written whole this takes 1,300,001 bytes. The count passes 100 at the eighth element: 1
  // bracket, 8 * 12 bytes and 7 commas make 104.
  boost::json::array big(100000, boost::json::value("0123456789"));
  SizeCounter counter(100);
  write_value(counter, big);
  EXPECT_TRUE(counter.exceeded());
  EXPECT_LT(counter.size(), 200u);  // gave up after a few elements
}

}  // namespace
}  // namespace zorvex::json
