// The guide's location filter: which geography objects pass, and the exact condition and
// parameter order each one becomes.
#include "guide/location_filter.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace zorvex::guide {
namespace {

// Lets the cases below be written as JSON text. Text that is malformed or not an object throws, so
// it cannot pass for an empty filter.
LocationFilter filter_of(std::string_view json) {
  const auto parsed = boost::json::parse(json);
  LocationFilter filter;
  for (const auto& [key, value] : parsed.as_object()) filter.emplace(std::string(key), value);
  return filter;
}

std::string sixty_five_codes() {
  std::string list;
  // The comma goes before each code but the first. "C0" to "C64" are all different, so repetition
  // cannot be what gets the list refused.
  for (int i = 0; i < 65; ++i) list += (i ? ",\"C" : "\"C") + std::to_string(i) + "\"";
  return "{\"countries\":[" + list + "]}";
}

TEST(LocationFilter, RefusesFiltersAgainstTheGeographyRules) {
  // One code, a repeated code, 65 codes or a second member beside `countries` is each enough for a
  // refusal. The long `country` text has 33 characters.
  const std::vector<std::string> refused = {
      R"({"countries":["US"]})",
      R"({"countries":["US","US"]})",
      sixty_five_codes(),
      R"({"countries":["CA","US"],"state":null})",
      R"({"countries":"US"})",
      R"({"country":"us"})",
      R"({"country":""})",
      R"({"country":"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"})",
      R"({"country":"U S"})",
      R"({"country":7})",
      R"({"country":["US"]})",
      R"({"province":"ON"})",
      R"({"Country":"US"})",
  };
  for (const auto& json : refused) {
    const auto filter = filter_of(json);
    const auto checked = validate_location_filter(filter);
    ASSERT_FALSE(checked.has_value()) << json;
    EXPECT_EQ(checked.error().code, "guide-invalid-geography") << json;
    // The builder has to refuse by itself, so a caller that skips the validator still gets no SQL.
    const auto sql = location_filter_sql(filter, "c", 1);
    ASSERT_FALSE(sql.has_value()) << json;
    EXPECT_EQ(sql.error().code, "guide-invalid-geography") << json;
  }
}

TEST(LocationFilter, BuildsNumberedConditionsInMemberOrder) {
  struct Case {
    std::string_view json;
    std::string_view alias;
    unsigned first;
    std::string_view fragment;
    std::vector<std::string> parameters;
  };
  // Numbers follow the fragment's order, not the JSON's: from 6, country takes ?6 and region ?7,
  // while the null state becomes IS NULL and uses up neither a number nor a parameter.
  const Case cases[] = {
      {"{}", "c", 1, "", {}},
      {R"({"state":null,"country":"US","region":"CA"})", "c", 6,
       " AND c.country=?6 AND c.region=?7 AND c.state IS NULL", {"US", "CA"}},
      {R"({"countries":["CA","US"]})", "location", 8, " AND location.country IN (?8,?9)", {"CA", "US"}},
      {R"({"country":null})", "c", 1, " AND c.country IS NULL", {}},
      {R"({"state":"R_1","country":"GB-SCT"})", "c", 3, " AND c.country=?3 AND c.state=?4", {"GB-SCT", "R_1"}},
  };
  for (const auto& c : cases) {
    const auto sql = location_filter_sql(filter_of(c.json), c.alias, c.first);
    ASSERT_TRUE(sql.has_value()) << c.json << ": " << sql.error().code;
    EXPECT_EQ(sql->fragment, c.fragment) << c.json;
    EXPECT_EQ(sql->parameters, c.parameters) << c.json;
  }
}

TEST(LocationFilter, RefusesAnUnsafeAliasOrParameterNumberEvenForAnEmptyFilter) {
  // The alias becomes part of the SQL text and SQLite numbers parameters from 1, so both are
  // checked even when no condition would use them.
  for (const auto& [alias, first] : std::vector<std::pair<std::string, unsigned>>{
           {"c.x", 1}, {"c x", 1}, {"", 1}, {"c;DROP", 1}, {"c", 0}}) {
    const auto sql = location_filter_sql({}, alias, first);
    ASSERT_FALSE(sql.has_value()) << "'" << alias << "' " << first;
    EXPECT_EQ(sql.error().code, "guide-invalid-geography");
  }
  EXPECT_TRUE(location_filter_sql({}, "member_2", 1).has_value());
}

}  // namespace
}  // namespace zorvex::guide
