// The sports scope: its exact text, and what its reader accepts and refuses, message for message.
#include "catalog/sports_scope.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::catalog {
namespace {

// The reader's message, or "<read>" when it read.
template <class Read>
std::string message_of(const Read& read) {
  // error() is read only when the result is empty, so a successful read yields the marker and a
  // test that expected a refusal shows "<read>" in its failure text.
  return read ? "<read>" : read.error().message;
}

// An empty optional keeps its key and is written as null, so the text holds the same six keys
// whatever is set. The comparison is on the exact text: a change in key order or spacing fails
// here too.
TEST(SportsScope, AnAbsentSportOrLeagueIsWrittenAsNull) {
  EXPECT_EQ(record::write_text(Scope{std::nullopt, "nfl", true, 0, 604800000, "v3"}),
            R"({"sport":null,"league":"nfl","includePpv":true,"windowStartMs":0,"windowEndMs":604800000,)"
            R"("vocabularyVersion":"v3"})");
}

TEST(SportsScope, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v","team":"x"})",
       "unknown field `team`, expected one of `sport`, `league`, `includePpv`, `windowStartMs`, `windowEndMs`, "
       "`vocabularyVersion`"},
      // Array forms: defaulted fields are skipped when counting the missing position.
      {R"(["football",null,true])", "invalid length 3, expected struct Scope with 6 elements"},
      {R"([null,null,false,0,1,"v",0])", "invalid length 7, expected fewer elements in array"},
  };
  // The whole message is compared here, including the list of known fields, so adding or renaming
  // a field of Scope means changing these texts.
  for (const auto& [json, message] : cases) {
    // The JSON is parsed before the reader sees it, so only refusals of well-formed values can
    // appear; malformed text would throw from boost::json::parse instead.
    EXPECT_EQ(message_of(record::read_value<Scope>(boost::json::parse(json))), message) << json;
  }
}

// Every key by its type: the object and the array forms read the same record, and each wrong
// value is refused naming what was expected.
TEST(SportsScope, EveryKeyIsReadByItsType) {
  const Scope full{"basketball", "nba", true, 0, 604800000, "2026-11-07.1"};
  const std::pair<std::string_view, std::optional<Scope>> read_cases[] = {
      {R"({"sport":"basketball","league":"nba","includePpv":true,"windowStartMs":0,"windowEndMs":604800000,)"
       R"("vocabularyVersion":"2026-11-07.1"})",
       full},
      {R"(["basketball","nba",true,0,604800000,"2026-11-07.1"])", full},
      // Sport, league and includePpv may be left out or null; the rest is required.
      {R"({"windowStartMs":-5,"windowEndMs":9223372036854775807,"vocabularyVersion":""})",
       Scope{std::nullopt, std::nullopt, false, -5, INT64_MAX, ""}},
      {R"({"sport":null,"league":null,"windowStartMs":1,"windowEndMs":2,"vocabularyVersion":"v"})",
       Scope{std::nullopt, std::nullopt, false, 1, 2, "v"}},
  };
  // Reading checks types, not ranges: a start of -5 and an empty version are read as they stand,
  // and refusing them is left to check_sports_scope.
  for (const auto& [json, scope] : read_cases) {
    const auto read = record::read_value<Scope>(boost::json::parse(json));
    // ASSERT leaves the test before the dereference below could touch a result that holds no
    // value; the streamed error() is evaluated only on failure.
    ASSERT_TRUE(read.has_value()) << json << ": " << read.error().message;
    EXPECT_EQ(*read, *scope) << json;
  }
  // Nothing is converted to fit: 1.5 is not truncated, "0" is not parsed, and 9223372036854775808,
  // one above INT64_MAX, does not wrap. includePpv may be left out, which gives false, but an
  // explicit null is refused, unlike for sport and league.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"sport":1,"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})", "expected a string"},
      {R"({"league":false,"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})", "expected a string"},
      {R"({"includePpv":"yes","windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})", "expected a boolean"},
      {R"({"includePpv":null,"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})", "expected a boolean"},
      {R"({"windowStartMs":1.5,"windowEndMs":2,"vocabularyVersion":"v"})", "expected i64"},
      {R"({"windowStartMs":"0","windowEndMs":2,"vocabularyVersion":"v"})", "expected i64"},
      {R"({"windowStartMs":0,"windowEndMs":9223372036854775808,"vocabularyVersion":"v"})", "expected i64"},
      {R"({"windowStartMs":0,"windowEndMs":null,"vocabularyVersion":"v"})", "expected i64"},
      {R"({"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":7})", "expected a string"},
      {R"({"windowEndMs":1,"vocabularyVersion":"v"})", "missing field `windowStartMs`"},
      {R"({"windowStartMs":0,"vocabularyVersion":"v"})", "missing field `windowEndMs`"},
      {R"({"windowStartMs":0,"windowEndMs":1})", "missing field `vocabularyVersion`"},
      {R"({"windowStartMs":0,"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})",
       "duplicate field `windowStartMs`"},
      {R"({"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v","Sport":null})", "unknown field `Sport`"},
      {R"(["basketball","nba",true,0,"1","v"])", "expected i64"},
      {R"("basketball")", "expected struct Scope"},
  };
  // Only a fragment is looked for, so the rest of the message may vary. These cases go through
  // read_text, which takes the raw text rather than a parsed value.
  for (const auto& [json, fragment] : refused) {
    const std::string message = message_of(record::read_text<Scope>(json));
    EXPECT_NE(message.find(fragment), std::string::npos) << json << " -> " << message;
  }
}

TEST(SportsScope, AnAbsentScopeIsNullAfterAnyWhiteSpace) {
  for (std::string_view text : {"null", "   null", "\n\t null "}) {
    // Two layers: the result says whether the text could be read, the optional inside it whether a
    // scope was given.
    const auto scope = record::read_text<std::optional<Scope>>(text);
    ASSERT_TRUE(scope.has_value()) << text;
    EXPECT_FALSE(scope->has_value()) << text;
  }
  const auto present =
      record::read_text<std::optional<Scope>>(R"(  {"windowStartMs":1,"windowEndMs":2,"vocabularyVersion":"v"})");
  // Both layers are tested before the member access below, which needs a result that was read and
  // a scope that is present.
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->window_end_ms, 2);
  // A cut-off "nul" is an error, not an absent scope.
  EXPECT_EQ(message_of(record::read_text<std::optional<Scope>>("  nul")), "EOF while parsing a value");
  // Any other value that is not null is judged as a Scope, so the message names the struct.
  EXPECT_EQ(message_of(record::read_text<std::optional<Scope>>("  false")),
            "invalid type: boolean `false`, expected struct Scope");
}

}  // namespace
}  // namespace zorvex::catalog
