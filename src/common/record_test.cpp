// The record rules on JSON text (stored and fetched documents): writing, and reading with the
// messages and positions that callers see.
#include "common/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/record_test_types.h"

namespace zorvex::record {
namespace {

using namespace testing;

// Folds a read into one string so that a table row can hold either outcome: "<read>" for success,
// otherwise the error with its position. text() ends in "at line L column C"; the tests that
// compare message instead leave the position out.
std::string read_error(std::string_view text) {
  const auto result = read_text<Sample>(text);
  return result ? "<read>" : result.error().text();
}

TEST(RecordWriting, MembersInDeclarationOrderWithTheirPresenceRules) {
  // note and ratio are both empty here, yet the expected text has "note":null and no ratio, so the
  // two members follow different presence rules. In the name, quote, tab and 0x1f must come out
  // escaped, while the slash and the é pass through unchanged.
  Sample sample{"Nordic \"News\"\t\x1f/é", 3, std::nullopt, std::nullopt, {0, 255}, true};
  EXPECT_EQ(write_text(sample),
            R"({"name":"Nordic \"News\"\t\u001f/é","count":3,"note":null,"bytes":[0,255],"flag":true})");
  sample.note = "kept";
  sample.ratio = 1.0;
  EXPECT_EQ(write_text(sample),
            R"({"name":"Nordic \"News\"\t\u001f/é","count":3,"note":"kept","ratio":1.0,"bytes":[0,255],"flag":true})");
  // JSON has no infinity, so a ratio that is present is still written as null. Since a null ratio
  // reads back as an empty one, such a value does not survive a round trip.
  sample.ratio = std::numeric_limits<double>::infinity();
  EXPECT_NE(write_text(sample).find(R"("ratio":null)"), std::string::npos);
  EXPECT_EQ(write_text(AllOptional{}), "{}");
  EXPECT_EQ(write_text(AllOptional{std::nullopt, -42}), R"({"b":-42})");
  // Presence depends on the optional and not on the number in it: a zero is written, an empty
  // optional is left out.
  EXPECT_EQ(write_text(AllOptional{std::nullopt, 0}), R"({"b":0})");
}

TEST(RecordWriting, ContainersEnumerationsTaggedAndCounters) {
  Container container;
  container.samples.push_back({"a", 1, std::nullopt, 0.5, {}, false});
  container.counts = {{"zeta", 1}, {"alpha", 2}};
  container.rgb = {1, 2, 3};
  container.speed = Speed::Balanced;
  boost::json::object extra;
  // boost::json::object keeps insertion order, so b comes first in memory. The expected text has a
  // first, which means the writer itself orders the keys of generic values.
  extra["b"] = 1;
  extra["a"] = 2;
  container.extra = extra;
  // The largest 64-bit value, 2^64 - 1. It is written as a quoted string because readers that hold
  // JSON numbers as doubles lose exactness above 2^53.
  container.revision = {18446744073709551615u};
  EXPECT_EQ(write_text(container),
            R"({"samples":[{"name":"a","count":1,"note":null,"ratio":0.5,"bytes":[],"flag":false}],)"
            R"("counts":{"alpha":2,"zeta":1},"rgb":[1,2,3],"speed":"balanced","extra":{"a":2,"b":1},)"
            R"("revision":"18446744073709551615"})");
  EXPECT_EQ(write_text(BufferPreference{Manual{30}}), R"({"mode":"manual","targetSeconds":30})");
  EXPECT_EQ(write_text(BufferPreference{Auto{}}), R"({"mode":"auto"})");
}

TEST(RecordReading, WhatWasWrittenReadsBackTheSame) {
  Container container;
  // 0.1 has no exact binary form, so the equality check below holds only if the writer emits
  // enough digits to recover the same double.
  container.samples.push_back({"a", 1, "n", 0.1, {9}, true});
  container.counts = {{"k", 7}};
  container.rgb = {4, 5, 6};
  container.speed = Speed::Smooth;
  container.extra = boost::json::array{1, "x", nullptr};
  container.revision = {42};
  const auto read = read_text<Container>(write_text(container));
  // The streamed operand is evaluated only when the assertion fails, so error() is not called on a
  // successful read. ASSERT also leaves the test before read is dereferenced below.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->samples, container.samples);
  EXPECT_EQ(read->counts, container.counts);
  EXPECT_EQ(read->rgb, container.rgb);
  EXPECT_EQ(read->speed, container.speed);
  EXPECT_EQ(read->extra, container.extra);
  EXPECT_EQ(read->revision, container.revision);
}

TEST(RecordReading, ObjectFormRules) {
  struct Case {
    std::string_view text;
    std::string error;  // "<read>" when the text reads
  };
  // Columns count from 1, and what they point at depends on the error. A refused member name is
  // reported at the colon after it: the second "name" fills columns 13 to 18, so the error says
  // 19. A bad value is reported at its first character, a missing member at the closing brace, and
  // empty input at column 0. A newline raises the line and restarts the column.
  const std::vector<Case> cases = {
      {R"({"name":"a","count":1})", "<read>"},
      {" \t\r\n{\"name\":\"a\",\"count\":1}\n ", "<read>"},
      {R"({"n\u0061me":"a","count":1})", "<read>"},  // keys match after escapes are decoded
      {R"({"name":"a","count":1,"note":null})", "<read>"},
      {R"({"name":"a","name":"a","count":1})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"name":"a","count":1,"zzz":1})",
       "unknown field `zzz`, expected one of `name`, `count`, `note`, `ratio`, `bytes`, `flag` at line 1 column 28"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {"{\"name\":\"a\",\n\"count\":true}", "invalid type: boolean `true`, expected u64 at line 2 column 9"},
      {R"({"name":"a","count":1,"bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(RecordReading, OptionalNullAndMissingAreTheSame) {
  const auto with_null = read_text<Sample>(R"({"name":"a","count":1,"note":null,"ratio":null})");
  const auto missing = read_text<Sample>(R"({"name":"a","count":1})");
  ASSERT_TRUE(with_null && missing);
  EXPECT_EQ(*with_null, *missing);
  EXPECT_FALSE(missing->note.has_value());
  // bytes is not optional but has a default, so its absence gives an empty list, whereas a missing
  // name is an error.
  EXPECT_TRUE(missing->bytes.empty());
}

TEST(RecordReading, UnknownMembersAreSkippedOnlyByRecordsThatSaySo) {
  const auto lenient = read_text<Lenient>(R"({"extra":{"deep":[1,{"x":null}]},"name":"a"})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(lenient->name, "a");
  // The skipped value must still be well-formed JSON.
  const auto malformed = read_text<Lenient>(R"({"extra":[1,],"name":"a"})");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().text(), "trailing comma at line 1 column 13");
}

TEST(RecordReading, PositionalFormRules) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Position replaces the name here, so a nullable member can no longer be dropped: ["a",1] fails
  // for want of note, though the object with only name and count reads. The length in the message
  // is where reading stopped, and the column is that of the closing bracket. A seventh element is
  // reported at the comma before it, column 26.
  const std::vector<Case> cases = {
      {R"(["a",1,null,null])", "<read>"},  // bytes and flag take their defaults
      {R"(["a",1,"n",0.5,[1],true])", "<read>"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 7"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
      {R"(["a",1,null,null,[],false,7])", "trailing characters at line 1 column 26"},
      {R"(["a",1,null,null,])", "trailing comma at line 1 column 18"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // The text holds one element but the message says length 2, so that number must not be taken as
  // a count of the elements present.
  const auto mixed = read_text<Mixed>("[1]");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, "invalid length 2, expected struct Mixed with 3 elements");
}

TEST(RecordReading, EnumerationsTakeAStringOrASingleKeyObjectWithNull) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // The object form needs exactly one key, so an empty object and one with two keys give the same
  // error. Names match by exact case. The other Container members may be absent, which lets each
  // row carry speed alone.
  const std::vector<Case> cases = {
      {R"({"speed":"fast"})", "<read>"},
      {R"({"speed":{"fast":null}})", "<read>"},
      {R"({"speed":null})", "<read>"},
      {R"({"speed":{"fast":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"speed":{}})", "invalid value: map, expected map with a single key"},
      {R"({"speed":{"fast":null,"smooth":null}})", "invalid value: map, expected map with a single key"},
      {R"({"speed":"Fast"})", "unknown variant `Fast`, expected one of `fast`, `balanced`, `smooth`"},
      {R"({"speed":3})", "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    const auto result = read_text<Container>(c.text);
    EXPECT_EQ(result ? "<read>" : result.error().message, c.error) << c.text;
  }
}

TEST(RecordReading, TaggedEnumerationsFromTextRefuseARepeatedMember) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // The tag may come after the members it governs, as in the first row, so the reader cannot rely
  // on meeting mode first in an object. In the positional form the tag leads. A repeated mode is
  // refused even where the later one would fit the remaining members.
  const std::vector<Case> cases = {
      {R"({"targetSeconds":30,"mode":"manual"})", "<read>"},
      {R"( ["manual",30])", "<read>"},
      // The generic value would keep only the last occurrence; the text still shows both.
      {R"({"mode":"manual","targetSeconds":1,"targetSeconds":2})",
       "duplicate field `targetSeconds` at line 1 column 51"},
      {R"({"mode":"auto","mode":"manual","targetSeconds":1})", "duplicate field `mode` at line 1 column 22"},
      // Inside a member, any-value objects keep their JSON meaning.
      {R"({"mode":"plain","extra":{"a":1,"a":2}})", "<read>"},
  };
  for (const Case& c : cases) {
    const auto result = read_text<BufferPreference>(c.text);
    EXPECT_EQ(result ? "<read>" : result.error().text(), c.error) << c.text;
  }
}

// Long lists are sized from the text before they are read; what they read, and where an element
// deep in the list fails, must not depend on it.
TEST(RecordReading, LongListsReadOnceSizedWithTheSameResultsAndErrors) {
  Container container;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    // The comma, bracket and escaped quote inside each name, and the byte lists of 0 to 39
    // elements, would throw off a count that did not skip strings and nested lists.
    container.samples.push_back({"s," + std::to_string(i) + "]\"", i, std::nullopt, std::nullopt,
                                 std::vector<std::uint8_t>(i % 40, 7), i % 2 == 0});
  }
  const std::string text = write_text(container);
  const auto read = read_text<Container>(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->samples, container.samples);
  // Growth by doubling from one would end at 1024, and a miscounted size would also show here.
  EXPECT_EQ(read->samples.capacity(), 1000u);  // one allocation, not a doubling per growth

  for (const std::size_t bad : {std::size_t{3}, std::size_t{16}, std::size_t{17}, std::size_t{999}}) {
    std::string broken = text;
    // The trailing comma keeps the search for 3 from matching 30 or 300. Each count equals its
    // element's index, so the match lies in the intended element.
    const std::string count = R"("count":)" + std::to_string(bad) + ",";
    const std::size_t at = broken.find(count);
    ASSERT_NE(at, std::string::npos);
    broken.replace(at, count.size(), R"("count":-1,)");
    // at is a zero-based offset and the written text is a single line, so the column is at plus
    // the 8 characters of the key and colon, plus 1. The replacement changes the length only after
    // this point.
    const std::size_t column = at + std::string_view(R"("count":)").size() + 1;  // at the "-"
    EXPECT_EQ(read_text<Container>(broken).error().text(),
              "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(column))
        << bad;
  }
}

TEST(RecordReading, NestingBudgetCoversGenericMembers) {
  // Builds depth arrays inside one another, the innermost empty. With the record's object that
  // makes 1 + 126 = 127 levels, which read, and 1 + 127 = 128, which are refused.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The record's own object is one level: 126 more fit, 127 more do not.
  EXPECT_TRUE(read_text<Container>(R"({"extra":)" + nested(126) + "}").has_value());
  const auto too_deep = read_text<Container>(R"({"extra":)" + nested(127) + "}");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(RecordReading, CountersAsDecimalTextAreStrict) {
  // In turn: a leading zero, no digits, one more than the 64-bit maximum, an exponent, and a bare
  // number where a string is required.
  for (const char* bad : {R"({"revision":"01"})", R"({"revision":""})", R"({"revision":"18446744073709551616"})",
                          R"({"revision":"1e3"})", R"({"revision":5})"}) {
    EXPECT_FALSE(read_text<Container>(bad).has_value()) << bad;
  }
  // A lone zero is valid; only a zero in front of further digits is refused.
  EXPECT_EQ(read_text<Container>(R"({"revision":"0"})")->revision.value, 0u);
}

}  // namespace
}  // namespace zorvex::record
