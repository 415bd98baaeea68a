// The sports scope: its exact text, and what its reader accepts and refuses, message for message.
#include "catalog/sports_scope.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::catalog {
namespace {

// The reader's message, or "<read>" when it read.
template <class Read>
std::string message_of(const Read& read) {
  return read ? "<read>" : read.error().message;
}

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
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(message_of(record::read_value<Scope>(boost::json::parse(json))), message) << json;
  }
}

TEST(SportsScope, AnAbsentScopeIsNullAfterAnyWhiteSpace) {
  for (std::string_view text : {"null", "   null", "\n\t null "}) {
    const auto scope = record::read_text<std::optional<Scope>>(text);
    ASSERT_TRUE(scope.has_value()) << text;
    EXPECT_FALSE(scope->has_value()) << text;
  }
  const auto present =
      record::read_text<std::optional<Scope>>(R"(  {"windowStartMs":1,"windowEndMs":2,"vocabularyVersion":"v"})");
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->window_end_ms, 2);
  EXPECT_EQ(message_of(record::read_text<std::optional<Scope>>("  nul")), "EOF while parsing a value");
  EXPECT_EQ(message_of(record::read_text<std::optional<Scope>>("  false")),
            "invalid type: boolean `false`, expected struct Scope");
}

}  // namespace
}  // namespace zorvex::catalog
