#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json/writer.h"
#include "common/record.h"

namespace zorvex::json {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The whole JSONTestSuite parsing corpus: y_ must be accepted, n_ refused; i_ may go either way
// but must not crash.
TEST(JsonReader, AcceptsEveryValidAndRefusesEveryInvalidSuiteFile) {
  const std::filesystem::path suite = ZORVEX_JSON_TEST_SUITE;
  if (!std::filesystem::is_directory(suite)) GTEST_SKIP() << "shared test data not found: " << suite;
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    const std::string name = entry.path().filename();
    const auto result = record::read_text<boost::json::value>(read_file(entry.path()));
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().text();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name << " was accepted";
      ++refused;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
}

TEST(JsonReader, ErrorsNameWhatWentWrongAndWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  2,]", "trailing comma at line 2 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1]\f", "trailing characters at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru e", "expected ident at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) {
    const auto result = record::read_text<boost::json::value>(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), message) << text;
  }
}

// Plain string text is searched many bytes at a time: every kind of stop must be found at every
// offset of those steps, with the same value or the same error as one byte at a time.
TEST(JsonReader, StringStopsAreFoundAtEveryOffset) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'x');
    const std::string after(at % 7, 'y');
    const auto read = [](const std::string& text) { return record::read_text<boost::json::value>(text); };
    const auto decoded = [&](const std::string& text, const std::string& expected) {
      const auto value = read(text);
      ASSERT_TRUE(value.has_value()) << at << ": " << value.error().text();
      EXPECT_EQ(value->get_string(), expected) << at;
    };
    const auto refused = [&](const std::string& text, const std::string& message) {
      const auto value = read(text);
      ASSERT_FALSE(value.has_value()) << at;
      EXPECT_EQ(value.error().text(), message) << at;
    };
    const std::string column = " at line 1 column " + std::to_string(at + 2);
    decoded("\"" + before + "\"", before);
    decoded("\"" + before + "\\n" + after + "\"", before + "\n" + after);
    decoded("\"" + before + "\\u00e9" + after + "\"", before + "\u00e9" + after);
    decoded("\"" + before + "\u00e9" + after + "\"", before + "\u00e9" + after);
    decoded("\"" + before + "\x7f" + after + "\"", before + "\x7f" + after);
    decoded("\"" + before + "\xf0\x9f\x98\x80" + after + "\"", before + "\xf0\x9f\x98\x80" + after);
    refused("\"" + before + "\x01" + after + "\"",
            "control character (\\u0000-\\u001F) found while parsing a string" + column);
    refused("\"" + before + "\xff" + after + "\"", "invalid unicode code point" + column);
    refused("\"" + before + "\xe9" + after + "\"", "invalid unicode code point" + column);
    refused("\"" + before, "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
    refused("\"" + before + "\\", "EOF while parsing a string at line 1 column " + std::to_string(at + 2));
  }
}

TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthOpenLevel) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(record::read_text<boost::json::value>(nested(127)).has_value());
  const auto too_deep = record::read_text<boost::json::value>(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // The budget is for open levels, not for the whole text.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += (i ? "," : "") + nested(100);
  EXPECT_TRUE(record::read_text<boost::json::value>("[" + wide + "]").has_value());
}

TEST(JsonReader, NumbersGetTheClassTheirTextGives) {
  struct Case {
    std::string text;
    boost::json::kind kind;
  };
  const std::vector<Case> cases = {
      {"0", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"18446744073709551616", boost::json::kind::double_},
      {"-1", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"-9223372036854775809", boost::json::kind::double_},
      {"-0", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"2e3", boost::json::kind::double_},
      {"1e-400", boost::json::kind::double_},
  };
  for (const Case& c : cases) {
    const auto value = record::read_text<boost::json::value>(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->kind(), c.kind) << c.text;
  }
  EXPECT_TRUE(std::signbit(record::read_text<boost::json::value>("-0")->get_double()));
}

// Plain integers of up to 19 digits are read apart from longer ones and from every other
// number: at and around that boundary, and beside other numbers in one array, each reads as the
// integer its text names; a leading zero before a digit is refused either way.
TEST(JsonReader, IntegersAroundNineteenDigitsReadExactly) {
  for (const std::string text : {"0", "7", "10", "1000000000000000000", "9999999999999999999",
                                 "10000000000000000000", "18446744073709551615"}) {
    const auto value = record::read_text<boost::json::value>(text);
    ASSERT_TRUE(value.has_value()) << text;
    ASSERT_TRUE(value->is_uint64()) << text;
    EXPECT_EQ(value->get_uint64(), std::stoull(text)) << text;
  }
  const auto mixed = record::read_text<boost::json::value>("[0,9,10,0.5,1e2,-3,12]");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(json_value_to_text(*mixed), "[0,9,10,0.5,100.0,-3,12]");
  for (const std::string text : {"01", "00", "[1,012]", "1.", "2e"}) {
    EXPECT_FALSE(record::read_text<boost::json::value>(text).has_value()) << text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  const auto value = record::read_text<boost::json::value>(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->get_string(), "a\"\\/\b\f\n\r\té😀");
  EXPECT_EQ(record::read_text<boost::json::value>(R"({"k":1,"k":2})")->at("k").as_uint64(), 2u);
}

// Keys in the order of their first occurrence, each with its last value: a member list in the
// order a generic object built by insertion would hold it.
std::vector<std::pair<std::string, boost::json::value>> members_in_order(const boost::json::object& object) {
  std::vector<std::pair<std::string, boost::json::value>> members;
  for (const auto& member : object) members.emplace_back(member.key(), member.value());
  return members;
}

// Containers are built whole when they close: sizes past the small-object and stack-buffer
// edges, repeated keys (first position, last value) and escaped keys next to escaped values
// (both pass through the same scratch text) must come out as insertion would build them.
TEST(JsonReader, ContainersKeepOrderAndTheLastOfRepeatedKeys) {
  struct Case {
    std::size_t keys;
    std::vector<std::size_t> repeated;  // indices written again at the end, with a new value
  };
  const std::vector<Case> cases = {{1, {0}}, {3, {0, 2, 0}}, {17, {16}}, {40, {5, 39, 5}}, {300, {0, 150}}};
  for (const Case& c : cases) {
    std::string text = "{";
    boost::json::object expected;
    const auto add = [&](std::size_t key, std::uint64_t number) {
      if (text.size() > 1) text += ",";
      const std::string name = "k\\\\" + std::to_string(key) + "\\n";  // k\<key> and a line feed, escaped
      text += "\"" + name + "\":[\"v\\t" + std::to_string(number) + "\"," + std::to_string(number) + "]";
      expected.insert_or_assign("k\\" + std::to_string(key) + "\n",
                                boost::json::array{"v\t" + std::to_string(number), number});
    };
    for (std::size_t k = 0; k < c.keys; ++k) add(k, k);
    for (std::size_t r = 0; r < c.repeated.size(); ++r) add(c.repeated[r], 1000 + r);
    text += "}";
    const auto value = record::read_text<boost::json::value>(text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    ASSERT_TRUE(value->is_object());
    EXPECT_EQ(members_in_order(value->get_object()), members_in_order(expected)) << c.keys;
    for (const auto& member : expected) EXPECT_EQ(value->get_object().at(member.key()), member.value());
  }
  // Long arrays of nested values, past the stack's first buffer.
  std::string text = "[";
  boost::json::array expected;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    text += (i ? "," : "") + std::string("[{\"a\":") + std::to_string(i) + "},-" + std::to_string(i + 1) + "]";
    expected.push_back(boost::json::array{boost::json::object{{"a", i}}, -static_cast<std::int64_t>(i + 1)});
  }
  text += "]";
  const auto value = record::read_text<boost::json::value>(text);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, boost::json::value(expected));
}

// The look-ahead that sizes long lists: from the first element, the elements up to the array's
// own closing bracket and the bytes to it. Commas, brackets and quotes inside strings and nested
// values must not count; invalid text only has to give some answer without reading past the end.
TEST(JsonReader, ElementsAheadCountsOnlyTheArraysOwnElements) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t bytes;
  };
  std::vector<Case> cases = {
      {"[1]", 1, 1},
      {"[1,2,3]", 3, 5},
      {"[ 1 , 2 ]", 2, 6},
      {R"([[1,2],{"a":1,"b":[3,4]},5])", 3, 25},
      {R"(["a,b","]","}{","[",1])", 5, 20},
      {R"(["\"",","])", 2, 8},
      {R"(["a\\",","])", 2, 9},
      {R"(["\\\"]",1])", 2, 9},
      {R"(["\u0022,",1],2)", 2, 11},
      {"[1,2", 2, 3},
      {R"([1,"a,])", 2, 6},
      {R"([1,"a\)", 2, 5},
  };
  // A quote or a backslash at every offset of the eight-byte steps of a long string.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string padding(at, 'x');
    cases.push_back({"[\"" + padding + "\\\",]\"," + padding + "]", 2, 2 * at + 7});
    cases.push_back({"[\"" + padding + "\\\\\",1]", 2, at + 6});
  }
  for (const Case& c : cases) {
    TextSource source(c.text);
    ASSERT_EQ(source.peek(), Kind::Array) << c.text;
    source.begin_array();
    ASSERT_TRUE(source.next_element(true)) << c.text;
    const TextSource::ElementsAhead ahead = source.elements_ahead();
    EXPECT_EQ(ahead.count, c.count) << c.text;
    EXPECT_EQ(ahead.bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace zorvex::json
