/*
 * Runs one table of texts through the parser and compares each outcome with an exact instant or an
 * exact error sentence. The accepted rows cover both stamp lengths, offsets up to the 14-hour
 * limit, and times before 1970. The refused rows are grouped by the sentence they must give, so a
 * change in the order of the parser's checks can show up here as a different sentence.
 */
#include "discovery/xml/xmltv_time.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zorvex::discovery::xml {
namespace {

struct TimeCase {
  std::string input;
  // The alternative held decides what is expected: a number means success, a string means that
  // error.
  std::variant<std::int64_t, std::string> expected;
};

TEST(XmltvTimestamp, ReadsCompleteTimesAndRefusesEverythingElse) {
  const std::string calendar = "Guide timestamp calendar is invalid.";
  const std::string layout = "Guide timestamp requires a complete date and numeric timezone.";
  const std::string offset = "Guide timezone offset is invalid.";
  const std::string named = "Guide named or malformed timezone is unsupported.";
  const std::string incomplete = "Guide timestamp is incomplete.";
  // The offset rows can be checked against the first one: +0100 is 3'600'000 ms less, and -0130 is
  // 5'400'000 ms more.
  const TimeCase cases[] = {
      {"20240101000000 +0000", std::int64_t{1'704'067'200'000}},
      {"202401010000", std::int64_t{1'704'067'200'000}},
      {"20240101000000 +0100", std::int64_t{1'704'063'600'000}},
      {"20240101000000 -0130", std::int64_t{1'704'072'600'000}},
      {"20240101000000 +1400", std::int64_t{1'704'016'800'000}},
      {"20240101000000 -1400", std::int64_t{1'704'117'600'000}},
      {"20240229123015 +0000", std::int64_t{1'709'209'815'000}},
      {"19691231235959 +0000", std::int64_t{-1'000}},
      {"00010101000000", std::int64_t{-62'135'596'800'000}},
      {"99991231235959 -1400", std::int64_t{253'402'351'199'000}},
      // Any Unicode white space around and between the words (a tab, U+3000, U+00A0).
      {" \t20240101000000\xe3\x80\x80\xc2\xa0+0100\n", std::int64_t{1'704'063'600'000}},
      {"20230229000000 +0000", calendar},
      {"21000229000000 +0000", calendar},
      {"20241301000000 +0000", calendar},
      {"20240100000000 +0000", calendar},
      {"20241231235960 +0000", calendar},
      {"20240101240000 +0000", calendar},
      {"20240101006000", calendar},
      {"00000101000000 +0000", calendar},
      {"20240101000000 +1401", offset},
      {"20240101000000 +1500", offset},
      {"20240101000000 -0060", offset},
      {"20240101000000 UTC", named},
      {"20240101000000 Z", named},
      {"20240101000000 +01:00", named},
      {"20240101000000 +100", named},
      {"20240101000000 +01000", named},
      {"2024010100 +0000", layout},
      {"2024010100000 +0000", layout},
      {"2024-01-01T00:00:00Z", layout},
      {"20240101000000 +0000 x", layout},
      {"2024010100000\xd9\xa0", layout},  // an Arabic-Indic digit is no ASCII digit
      {"", incomplete},
      {"   ", incomplete},
      {"\xe3\x80\x80", incomplete},
  };
  for (const auto& c : cases) {
    const auto result = parse_xmltv_timestamp(c.input);
    if (const auto* instant = std::get_if<std::int64_t>(&c.expected)) {
      // ASSERT leaves the test at once, because reading the value of a failed result would be
      // undefined. The EXPECT below lets later rows run.
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
      EXPECT_EQ(*result, *instant) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.input;
    }
  }
}

}  // namespace
}  // namespace zorvex::discovery::xml
