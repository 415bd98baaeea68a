// The reading of the series service's answers, without any network: query rules, show fields,
// the choice and order of suggestions and the person match, and the Retry-After pause.
#include "catalog/series_identity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zorvex::catalog {
namespace {

namespace bj = boost::json;

// value() is taken unconditionally, so a fixture must be readable JSON; a typing slip ends the
// test instead of reaching the function under test.
bj::value parse(std::string_view text) { return record::read_text<bj::value>(text).value(); }

// Puts a bar after each name, the last one included, so that a single comparison checks order,
// count and duplicates together.
std::string names(const std::vector<SeriesShow>& shows) {
  std::string text;
  for (const auto& show : shows) text += show.name + "|";
  return text;
}

// The lower bound is two characters, not two bytes: "é" takes two bytes in UTF-8 and is still
// refused. Length counts after trimming, so "   a " fails as one character. 128 characters pass
// and 129 do not, and control characters are refused in both the ASCII and the U+0080 range.
TEST(SeriesQuery, TrimmedAndBounded) {
  const struct {
    std::string query;
    const char* result;  // the trimmed query, or the error code
  } cases[] = {
      {"  Lost  ", "Lost"},
      {"ab", "ab"},
      {"é", "series-query-invalid"},
      {"   a ", "series-query-invalid"},
      {"     ", "series-query-invalid"},
      {std::string(128, 'x'), nullptr},
      {std::string(129, 'x'), "series-query-invalid"},
      {"Lo\x01st", "series-query-invalid"},
      {"Lo\u0090st", "series-query-invalid"},
      {"https://x", "series-query-invalid"},
  };
  for (const auto& row : cases) {
    auto checked = validate_series_query(row.query);
    // A null result stands for "returned unchanged", which suits the 128-character row built at
    // run time.
    const std::string expected = row.result ? row.result : row.query;
    EXPECT_EQ(checked ? *checked : checked.error().code, expected) << row.query;
  }
}

// Years count from 1900 or 1901 up to 2100, and "20140624" gives none although "2014" does. A
// network whose name is blank still hides the web channel, while a network object without a name
// lets the web channel through. The show's name is trimmed; the network's is kept with its spaces.
TEST(SeriesShowReading, NameNetworkAndYears) {
  const struct {
    const char* show;
    const char* written;  // the show's JSON form, or "none"
  } cases[] = {
      {R"({"name":"  Lost ","premiered":"2004-09-22","ended":"2010-05-23","network":{"name":"ABC"}})",
       R"({"name":"Lost","premieredYear":2004,"endedYear":2010,"network":"ABC"})"},
      {R"({"name":"Web","network":null,"webChannel":{"name":" Stream "}})", R"({"name":"Web","network":" Stream "})"},
      {R"({"name":"Both","network":{"name":"   "},"webChannel":{"name":"W"}})", R"({"name":"Both"})"},
      {R"({"name":"NoName","network":{"id":1},"webChannel":{"name":"W"}})", R"({"name":"NoName","network":"W"})"},
      {R"({"name":"Years","premiered":"1899-01-01","ended":"20140624"})", R"({"name":"Years"})"},
      {R"({"name":"Year only","premiered":"2014","ended":""})", R"({"name":"Year only","premieredYear":2014})"},
      {R"({"name":"Late","premiered":"2101-01-01","ended":"2100-12-31"})", R"({"name":"Late","endedYear":2100})"},
      {R"({"name":"   "})", "none"},
      {R"({"name":"a\u0007b"})", "none"},
      {R"({"name":7})", "none"},
      {R"([])", "none"},
  };
  for (const auto& row : cases) {
    const auto show = read_series_show(parse(row.show));
    // Comparing the written JSON also pins the absent fields, since a year or network that was
    // dropped must not appear in the text.
    EXPECT_EQ(show ? record::write_text(*show) : "none", row.written) << row.show;
  }
  // An overlong network name costs only the network, and the show is still returned; an overlong
  // show name, below, loses the whole show.
  const std::string long_network = R"({"name":"N","network":{"name":")" + std::string(129, 'n') + R"("}})";
  EXPECT_FALSE(read_series_show(parse(long_network))->network);
  const std::string long_name = R"({"name":")" + std::string(257, 'n') + R"("})";
  EXPECT_FALSE(read_series_show(parse(long_name)));
}

// A score of 0.5 is enough and 0.49 is not. "the  OFFICE" of 2005 repeats the name and year of an
// earlier entry and is dropped despite its higher score, while the 2001 show differs by year and
// stays. The service's order is kept, and the limit of five cuts off "Six".
TEST(SeriesSearchChoice, ScoresDuplicatesAndTheLimit) {
  const auto shows = choose_search_shows(parse(R"([
    {"score":0.49,"show":{"name":"Low"}},
    {"score":0.5,"show":{"name":"The Office","premiered":"2005-03-24"}},
    {"score":0.9,"show":{"name":"the  OFFICE","premiered":"2005-01-01"}},
    {"score":0.9,"show":{"name":"The Office","premiered":"2001-07-09"}},
    {"score":"0.9","show":{"name":"Text score"}},
    {"score":1,"show":{"name":""}},
    {"score":1,"show":{"name":"Three"}},
    {"score":1,"show":{"name":"Four"}},
    {"score":1,"show":{"name":"Five"}},
    {"score":1,"show":{"name":"Six"}}])"));
  ASSERT_TRUE(shows);
  EXPECT_EQ(names(*shows), "The Office|The Office|Three|Four|Five|");
  EXPECT_EQ(choose_search_shows(parse("{}")).error().code, "series-response-invalid");
  // The parentheses matter: braces would build an array of two elements, the number 50 and the
  // object. All fifty entries are the same show, so the refusal of the fifty-first proves that the
  // limit counts raw entries, not distinct shows.
  bj::array fifty(50, parse(R"({"score":1,"show":{"name":"Same"}})"));
  EXPECT_TRUE(choose_search_shows(fifty));
  fifty.push_back(fifty.back());
  EXPECT_EQ(choose_search_shows(fifty).error().code, "series-response-invalid");
}

// A score of 0.85 is enough and 0.84 is not. An unusable id, such as 0, skips that entry and the
// search goes on to the next. Names are compared with case, spacing and full-width letters folded,
// but the match returns the service's own spelling, trimmed only at the ends.
TEST(SeriesPersonChoice, ExactNameKeyScoreAndId) {
  const struct {
    const char* answer;
    const char* match;  // "id name", or "none"
  } cases[] = {
      {R"([{"score":0.9,"person":{"id":7,"name":" steve   CARELL "}}])", "7 steve   CARELL"},
      {R"([{"score":0.84,"person":{"id":7,"name":"Steve Carell"}}])", "none"},
      {R"([{"score":0.9,"person":{"id":7,"name":"Steve Carel"}}])", "none"},
      {R"([{"score":0.9,"person":{"id":0,"name":"Steve Carell"}},{"score":0.85,"person":{"id":9,"name":"Steve Carell"}}])",
       "9 Steve Carell"},
      {R"([{"score":0.9,"person":{"id":-1,"name":"Steve Carell"}}])", "none"},
      {R"([{"score":0.9,"person":{"id":"7","name":"Steve Carell"}}])", "none"},
      {R"([{"score":0.9,"person":{"id":7,"name":"Ｓｔｅｖｅ Carell"}}])", "7 Ｓｔｅｖｅ Carell"},
      {R"([])", "none"},
  };
  for (const auto& row : cases) {
    const auto person = choose_person(parse(row.answer), "Steve Carell");
    // This tests the outer result only. An answer without a match is a success holding an empty
    // optional, whereas an answer that is no array is an error.
    ASSERT_TRUE(person) << row.answer;
    EXPECT_EQ(*person ? std::to_string((*person)->id) + " " + (*person)->name : "none", row.match) << row.answer;
  }
  EXPECT_EQ(choose_person(parse("null"), "x").error().code, "series-response-invalid");
}

// Thirteen distinct names with a year and one without compete for twelve places. Z of 1901 comes
// first, then the ten "Old" shows, then A, which beats B by name because both are of 2005 and the
// month does not count. B and "No year" are cut off.
TEST(SeriesPersonShows, SortedByYearThenNameAndCutToTwelve) {
  bj::array credits;
  const auto credit = [&](std::string name, std::string premiered) {
    bj::object show{{"name", name}};
    if (!premiered.empty()) show["premiered"] = premiered;
    credits.push_back(bj::object{{"_embedded", bj::object{{"show", show}}}});
  };
  credit("No year", "");
  credit("B", "2005-01-01");
  credit("A", "2005-06-01");
  credit("a", "1999-01-01");  // the same name key as "A": dropped
  // A credit without an embedded show is skipped and does not fail the whole answer.
  credits.push_back(bj::object{{"_links", bj::object{}}});
  for (int i = 0; i < 10; ++i) credit("Old " + std::to_string(i), std::to_string(1990 + i) + "-01-01");
  credit("Z", "1901");
  const auto shows = choose_person_shows(credits);
  ASSERT_TRUE(shows);
  EXPECT_EQ(names(*shows), "Z|Old 0|Old 1|Old 2|Old 3|Old 4|Old 5|Old 6|Old 7|Old 8|Old 9|A|");
  // None of these entries holds a show, so the refusal comes from the raw length of the list.
  bj::array too_many(2001, bj::object{});
  EXPECT_EQ(choose_person_shows(too_many).error().code, "series-response-invalid");
}

// Anything that is not a whole number of seconds falls back to 10, be it absent, empty, negative,
// a fraction or a date. Numbers above 120 are cut to 120, even one too large for 64 bits, and an
// explicit 0 stays 0.
TEST(SeriesRetryAfter, SecondsDefaultAndCap) {
  const struct {
    std::optional<std::string_view> header;
    long long seconds;
  } cases[] = {
      {std::nullopt, 10}, {"30", 30},  {"+30", 30},  {"600", 120}, {"99999999999999999999999", 120},
      {"120", 120},       {"0", 0},    {"", 10},     {"3.5", 10},  {"Wed, 21 Oct 2015 07:28:00 GMT", 10},
      {"-5", 10},         {"1\x7f", 10},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(series_retry_after(row.header).count(), row.seconds) << row.header.value_or("<absent>");
  }
}

}  // namespace
}  // namespace zorvex::catalog
