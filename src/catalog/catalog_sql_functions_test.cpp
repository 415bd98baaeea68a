// The catalog's SQL functions, registered on an in-memory connection and called through SQL,
// and the checks of a query's inputs.
#include "catalog/catalog_sql_functions.h"

#include <gtest/gtest.h>

#include "catalog/geography_filter.h"
#include "catalog/sports_matching.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::Param;
using database::Value;

// Each call opens a private in-memory database, so functions and tables made in one test are
// unknown in another.
Connection memory_connection() {
  auto connection = Connection::open(":memory:", Connection::Mode::ReadWrite);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// The single value of a one-row, one-column query.
Value select_one(Connection& connection, std::string_view sql, const std::vector<Param>& params = {}) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << (statement ? "" : statement.error().message);
  // Ends the helper with a NULL value, since there is no statement to step. The expectation above
  // has already failed the test, so a caller that expects NULL does not pass by accident.
  if (!statement) return nullptr;
  EXPECT_TRUE(statement->bind_all(params).has_value());
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  auto value = statement->column_value(0);
  EXPECT_TRUE(value.has_value());
  return value ? *value : Value(nullptr);
}

Value blob(std::initializer_list<std::uint8_t> bytes) { return database::Blob{std::vector<std::uint8_t>(bytes)}; }

// Whether a one-value query fails when stepped (its statement prepares).
bool step_fails(Connection& connection, std::string_view sql, const std::vector<Param>& params) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  // A statement that does not prepare or bind gives false. That way an unknown function or a bad
  // parameter cannot pass for the call error that the caller wants to see.
  if (!statement || !statement->bind_all(params)) return false;
  return !statement->step().has_value();
}

// One row of a call table. An `expected` of Value(nullptr) asks for an SQL NULL as the answer,
// while std::nullopt asks for the statement to fail.
struct Call {
  std::string sql;
  std::vector<Param> params;
  std::optional<Value> expected;  // none: the call fails the statement
};

void expect_calls(Connection& connection, const std::vector<Call>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // Names the row by its 0-based index in the table. The checks do not stop at a failure, so one
    // run reports all the wrong rows.
    SCOPED_TRACE("row " + std::to_string(i) + ": " + c.sql);
    if (c.expected) {
      EXPECT_EQ(select_one(connection, c.sql, c.params), *c.expected);
    } else {
      EXPECT_TRUE(step_fails(connection, c.sql, c.params));
    }
  }
}

// The functions answer yes and no through result_int, so SQL gives back the integers 1 and 0.
const Value kYes = Value(std::int64_t{1});
const Value kNo = Value(std::int64_t{0});

// Texts or NULL only: a number or a blob fails the call, except where the name alone decides.
TEST(CatalogSqlFunctions, PayPerView) {
  auto connection = memory_connection();
  ASSERT_TRUE(register_ppv_functions(connection).has_value());
  // Only the second record names a pay-per-view event, so a yes needs the whole list to be looked
  // at. That record also has no language, which must be accepted.
  const std::string ppv_category = R"([{"text":"Sports","language":"en"},{"text":"Pay Per View"}])";
  // Empty lists of 32,769 bytes (one past the bound) and of 32,768 bytes.
  const std::string long_categories = "[" + std::string(32767, ' ') + "]";
  const std::string longest_read = "[" + std::string(32766, ' ') + "]";
  // Some rows work as pairs. The number 5 as category fails after "Sports" but not after "PPV 1",
  // which shows when the second argument is read; and "UFC 300" is no event by itself, so its yes
  // comes from the category list.
  expect_calls(connection, {
      {"SELECT zorv_ppv(?1, ?2)", {"Boxing PPV 2", "Sports"}, kYes},
      {"SELECT zorv_ppv(?1, ?2)", {"Main Event", "Pay-Per-View"}, kYes},
      {"SELECT zorv_ppv(?1, ?2)", {"Happy View", "pay view"}, kNo},
      {"SELECT zorv_ppv(?1, ?2)", {nullptr, nullptr}, kNo},
      {"SELECT zorv_ppv(?1, ?2)", {"Sports", std::int64_t{5}}, std::nullopt},
      {"SELECT zorv_ppv(?1, ?2)", {"PPV 1", std::int64_t{5}}, kYes},  // the category is never read
      {"SELECT zorv_ppv(?1, ?2)", {std::int64_t{5}, "PPV"}, std::nullopt},
      {"SELECT zorv_ppv(?1, ?2)", {database::Blob{{'P', 'P', 'V'}}, nullptr}, std::nullopt},
      {"SELECT zorv_ppv(?1, ?2)", {"PPV\xff", nullptr}, std::nullopt},
      {"SELECT zorv_ppv_program(?1, ?2)", {"News", nullptr}, kNo},
      {"SELECT zorv_ppv_program(?1, ?2)", {nullptr, nullptr}, kNo},
      {"SELECT zorv_ppv_program(?1, ?2)", {"UFC 300", ppv_category}, kYes},
      {"SELECT zorv_ppv_program(?1, ?2)", {"P.P.V. Night", "[]"}, kYes},
      {"SELECT zorv_ppv_program(?1, ?2)", {"UFC 300", "oops"}, std::nullopt},
      {"SELECT zorv_ppv_program(?1, ?2)", {"PPV 1", "oops"}, std::nullopt},  // read before the title
      {"SELECT zorv_ppv_program(?1, ?2)", {"UFC 300", R"(["Sports","PPV"])"}, std::nullopt},
      {"SELECT zorv_ppv_program(?1, ?2)", {"UFC 300", long_categories}, std::nullopt},
      {"SELECT zorv_ppv_program(?1, ?2)", {"UFC 300", longest_read}, kNo},
      {"SELECT zorv_ppv_program(?1, ?2)", {std::int64_t{1}, "[]"}, std::nullopt},
      {"SELECT zorv_ppv_program(?1, ?2)", {"News", std::int64_t{1}}, std::nullopt},
  });
  // Usable in a WHERE clause over rows.
  ASSERT_TRUE(connection
                  .execute_batch("CREATE TABLE c(name TEXT, category TEXT);"
                                 "INSERT INTO c VALUES ('PPV1','x'),('News','y'),('Fight','PayPerView')")
                  .has_value());
  // PPV1 is kept for its name and Fight for its category, while News matches in neither column.
  EXPECT_EQ(select_one(connection, "SELECT group_concat(name, ',') FROM c WHERE zorv_ppv(name, category)"),
            Value(std::string("PPV1,Fight")));
}

TEST(CatalogSqlFunctions, WatchHistory) {
  auto connection = memory_connection();
  // The quote inside the second id checks that the list is built as JSON and not by joining texts.
  ASSERT_TRUE(register_watch_functions(connection, {"b", "a\"quote", "c"}).has_value());
  EXPECT_EQ(select_one(connection, "SELECT zorv_watch_ids()"), Value(std::string(R"(["b","a\"quote","c"])")));
  // SQLite's own JSON reader must get the ids back unescaped and in the order given, since that is
  // how a query can join against them.
  EXPECT_EQ(select_one(connection, "SELECT group_concat(value, '|') FROM json_each(zorv_watch_ids())"),
            Value(std::string("b|a\"quote|c")));
  // "c" is the third id and so has rank 2. In the full-width row the string literal is split after
  // the escape, because the "d" that follows would otherwise be read as another hexadecimal digit.
  expect_calls(connection, {
      {"SELECT zorv_watched(?1)", {"a\"quote"}, kYes},
      {"SELECT zorv_watched(?1)", {"d"}, kNo},
      {"SELECT zorv_watched(?1)", {"B"}, kNo},
      {"SELECT zorv_watched(?1)", {nullptr}, std::nullopt},
      {"SELECT zorv_watched(?1)", {std::int64_t{1}}, std::nullopt},
      {"SELECT zorv_watch_rank(?1)", {"b"}, blob({0x00, 0x00})},
      {"SELECT zorv_watch_rank(?1)", {"c"}, blob({0x00, 0x02})},
      {"SELECT zorv_watch_rank(?1)", {"d"}, blob({0xFF, 0xFF})},
      {"SELECT zorv_watch_rank(?1)", {nullptr}, std::nullopt},
      {"SELECT zorv_watch_rank(?1)", {database::Blob{{'b'}}}, std::nullopt},
      {"SELECT zorv_watch_adult(?1)", {"XXX Movies"}, kYes},
      {"SELECT zorv_watch_adult(?1)", {"\xEF\xBC\xA1" "dult"}, kYes},  // full-width A
      {"SELECT zorv_watch_adult(?1)", {"Adult Swim"}, kYes},
      {"SELECT zorv_watch_adult(?1)", {"For Adults"}, kYes},  // contains, not a whole word
      {"SELECT zorv_watch_adult(?1)", {"Redxxxl"}, kYes},
      {"SELECT zorv_watch_adult(?1)", {"Kids"}, kNo},
      {"SELECT zorv_watch_adult(?1)", {"a-d-u-l-t"}, kNo},
      {"SELECT zorv_watch_adult(?1)", {nullptr}, std::nullopt},
      {"SELECT zorv_watch_adult(?1)", {2.5}, std::nullopt},
      {"SELECT zorv_watch_adult(?1)", {"adult\xc3"}, std::nullopt},
  });

  // Sorting by rank puts watched ids in history order, the rest last.
  ASSERT_TRUE(connection
                  .execute_batch("CREATE TABLE ch(id TEXT); INSERT INTO ch VALUES ('x'),('c'),('b'),('a\"quote')")
                  .has_value());
  // The ranks are 0 for b, 1 for the quoted id, 2 for c and FF FF for x. The inner ORDER BY falls
  // back to the id for channels of equal rank, as all unwatched ones are.
  EXPECT_EQ(select_one(connection,
                       "SELECT group_concat(id, ',') FROM (SELECT id FROM ch ORDER BY zorv_watch_rank(id), id)"),
            Value(std::string("b,a\"quote,c,x")));

  // A new registration replaces the captured ids (and frees the old ones).
  ASSERT_TRUE(register_watch_functions(connection, {}).has_value());
  // An empty history still registers all the functions: the list is an empty JSON array, and "b",
  // watched a moment ago, no longer is.
  EXPECT_EQ(select_one(connection, "SELECT zorv_watch_ids()"), Value(std::string("[]")));
  EXPECT_EQ(select_one(connection, "SELECT zorv_watched('b')"), Value(std::int64_t{0}));
}

TEST(CatalogSqlFunctions, WatchRankOfALongHistory) {
  auto connection = memory_connection();
  std::vector<std::string> ids;
  // 300 ids push the last position past one byte, which a short history cannot do. It is also more
  // than valid_history_ids lets through, as the registrar has only the 16-bit bound.
  for (int i = 0; i < 300; ++i) ids.push_back("id" + std::to_string(i));
  ASSERT_TRUE(register_watch_functions(connection, ids).has_value());
  // 299 is 0x012B, so a blob written low byte first would show up here as 2B 01.
  EXPECT_EQ(select_one(connection, "SELECT zorv_watch_rank('id299')"), blob({0x01, 0x2B}));
}

TEST(CatalogSqlFunctions, Countries) {
  auto connection = memory_connection();
  ASSERT_TRUE(register_country_functions(connection).has_value());
  // "GB" and "UK | Sports" lead to the same code, and the name functions look the name up by that
  // code. A text that names no country answers NULL, whereas a NULL argument fails the strict
  // zorv_group_country.
  expect_calls(connection, {
      {"SELECT zorv_group_country(?1)", {"UK | Sports"}, Value(std::string("UK"))},
      {"SELECT zorv_group_country(?1)", {"GB"}, Value(std::string("UK"))},
      {"SELECT zorv_group_country(?1)", {"Deutschland"}, Value(std::string("DE"))},
      {"SELECT zorv_group_country(?1)", {"Sports"}, Value(nullptr)},
      {"SELECT zorv_group_country(?1)", {nullptr}, std::nullopt},
      {"SELECT zorv_group_country(?1)", {std::int64_t{44}}, std::nullopt},
      {"SELECT zorv_group_country_name(?1)", {"GB"}, Value(std::string("United Kingdom"))},
      {"SELECT zorv_group_country_name(?1)", {"Saint Barth\xC3\xA9lemy"}, Value(std::string("Saint Barth\xC3\xA9lemy"))},
      {"SELECT zorv_sports_country(?1)", {"USA: NFL"}, Value(std::string("United States"))},
      {"SELECT zorv_sports_country(?1)", {"Movies"}, Value(nullptr)},
  });
}

// Builds a filter through validate_sports_filter, as a plain SportsFilter would skip its checks.
// The vocabulary version is read from the vocabulary itself, so the helper need not change along
// with it.
SportsFilter sports_filter(std::string_view query, std::optional<std::string> sport = {}) {
  const Scope scope{std::move(sport), std::nullopt, false, 0, 3'600'000, sports_vocabulary().vocabulary_version};
  auto filter = validate_sports_filter(scope, query);
  EXPECT_TRUE(filter.has_value()) << query;
  return filter ? *filter : SportsFilter{};
}


TEST(CatalogSqlFunctions, SportsFunctionsAnswerForTheirFilter) {
  auto connection = memory_connection();
  ASSERT_TRUE(register_sports_evidence_function(connection).has_value());
  ASSERT_TRUE(register_sports_functions(connection, sports_filter("")).has_value());
  SportsChannelSets sets;
  ASSERT_TRUE(register_sports_cached_functions(connection, sets).has_value());
  // At 40,002 bytes this is a well-formed empty list, so only the size bound of
  // parse_category_texts can refuse it.
  const std::string too_long = "[" + std::string(40000, ' ') + "]";
  // The rows with three NULL texts give 1 for the plain function and 0 for the pay-per-view one,
  // under the same filter. Only the flag in the captured state differs between the two, so the
  // pair shows that it reaches the body.
  const std::vector<Call> cases = {
      {"SELECT zorv_sports_evidence(?1,?2,?3)", {"NBA TV", nullptr, ""}, Value(std::int64_t{1})},
      {"SELECT zorv_sports_evidence(?1,?2,?3)", {"BBC One", "General", "General"}, Value(std::int64_t{0})},
      {"SELECT zorv_sports_evidence(?1,?2,?3)", {std::int64_t{7}, "", ""}, std::nullopt},
      {"SELECT zorv_sports_channel(?1,?2,?3)", {nullptr, nullptr, nullptr}, Value(std::int64_t{1})},
      {"SELECT zorv_sports_ppv_channel(?1,?2,?3)", {nullptr, nullptr, nullptr}, Value(std::int64_t{0})},
      {"SELECT zorv_sports_channel(?1,?2,?3)", {"a", 1.5, "c"}, std::nullopt},
      {"SELECT zorv_sports_channel(?1,?2,?3)", {"a\xff", "", ""}, std::nullopt},
      {"SELECT zorv_sports_list_channel(?1,?2,?3,?4)", {"NBA TV", "", "", nullptr}, Value(std::int64_t{1})},
      {"SELECT zorv_sports_program(?1,?2,?3,?4,?5,?6,?7)", {"c", "", "", "t", "", "[]", ""}, Value(std::int64_t{1})},
      {"SELECT zorv_sports_program(?1,?2,?3,?4,?5,?6,?7)",
       {"c", "", "", "t", "", R"([{"text":"Sports","language":"en"},{"text":"NBA"}])", ""}, Value(std::int64_t{1})},
      {"SELECT zorv_sports_program(?1,?2,?3,?4,?5,?6,?7)", {"c", "", "", "t", "", "[", ""}, std::nullopt},
      {"SELECT zorv_sports_program(?1,?2,?3,?4,?5,?6,?7)", {"c", "", "", "t", "", nullptr, ""}, std::nullopt},
      {"SELECT zorv_sports_program(?1,?2,?3,?4,?5,?6,?7)",
       {"c", "", "", "t", "", too_long, ""}, std::nullopt},
      {"SELECT zorv_sports_cached(?1)", {"any"}, Value(std::int64_t{0})},
      {"SELECT zorv_sports_cached(?1)", {nullptr}, std::nullopt},
      {"SELECT zorv_sports_country(?1)", {"Movies"}, Value(nullptr)},
      {"SELECT zorv_sports_country(?1)", {nullptr}, std::nullopt},
  };
  // The last two rows meet the strict zorv_sports_country, where a NULL argument fails the call;
  // the function of that name from register_country_functions would answer NULL.
  expect_calls(connection, cases);
  // The football functions exist only for the query "football" without sport or league.
  EXPECT_FALSE(connection.prepare("SELECT zorv_football_coverage('','','')").has_value());
  // With a sport in the scope the query "football" is not football-only, so this registration must
  // not add the two functions.
  ASSERT_TRUE(register_sports_functions(connection, sports_filter("football", "soccer")).has_value());
  EXPECT_FALSE(connection.prepare("SELECT zorv_football_entertainment('','')").has_value());
  // Has to come after both checks for absence: once registered, the football functions stay on the
  // connection and those statements would prepare.
  ASSERT_TRUE(register_sports_functions(connection, sports_filter("football")).has_value());
  EXPECT_EQ(select_one(connection, "SELECT zorv_football_coverage('Sky Sports 1','','')"), Value(std::int64_t{1}));
  EXPECT_EQ(select_one(connection, "SELECT zorv_football_entertainment('Kids',NULL)"), Value(std::int64_t{1}));
}

TEST(CatalogSqlFunctions, SportsRegistrationsReplaceTheirPredecessors) {
  auto connection = memory_connection();
  ASSERT_TRUE(register_sports_functions(connection, sports_filter("", "basketball")).has_value());
  EXPECT_EQ(select_one(connection, "SELECT zorv_sports_channel('NHL Live','','')"), Value(std::int64_t{0}));
  // The same connection and SQL text now answer for the hockey filter, so the new closure has
  // taken the place of the basketball one.
  ASSERT_TRUE(register_sports_functions(connection, sports_filter("", "hockey")).has_value());
  EXPECT_EQ(select_one(connection, "SELECT zorv_sports_channel('NHL Live','','')"), Value(std::int64_t{1}));
  SportsChannelSets sets;
  sets.sports_channels = {"a", "b"};
  sets.sports_ppv_channels = {"b"};
  ASSERT_TRUE(register_sports_cached_functions(connection, sets).has_value());
  // Packs two answers into one number: 1 for the sports set plus 2 for the pay-per-view set. "a"
  // is only in the first and gives 1 + 0.
  EXPECT_EQ(select_one(connection, "SELECT zorv_sports_cached('a')+2*zorv_sports_ppv_cached('a')"),
            Value(std::int64_t{1}));
  // "b" is in both sets and gives 1 + 2 = 3.
  EXPECT_EQ(select_one(connection, "SELECT zorv_sports_cached('b')+2*zorv_sports_ppv_cached('b')"),
            Value(std::int64_t{3}));
}

TEST(CatalogSqlFunctions, CategoryTextsReadTheRecordsText) {
  // std::nullopt marks a text that must be refused. White space around the array is fine, but a
  // second value after it is not, and the last two rows sit one byte past the 32,768-byte bound
  // and exactly on it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[]", ""},
      {R"([{"text":"Sports","language":"en"},{"text":"Live"}])", "Sports Live"},
      {R"( [{"text":"A","language":null}] )", "A"},
      {R"(["Sports"])", std::nullopt},
      {R"([{"language":"en"}])", std::nullopt},
      {R"([{"text":"A","more":1}])", std::nullopt},
      {R"({"text":"A"})", std::nullopt},
      {"[] []", std::nullopt},
      {"[" + std::string(32767, ' ') + "]", std::nullopt},
      {"[" + std::string(32766, ' ') + "]", ""},
  };
  for (const auto& [text, expected] : cases) {
    // Cut to 40 characters, as two of the cases are over 32,000 bytes long.
    SCOPED_TRACE(text.substr(0, 40));
    const auto joined = categories_text(text);
    EXPECT_EQ(joined.has_value(), expected.has_value());
    // A mismatch between the two has been reported by the line above; the texts can be compared
    // only when both exist.
    if (joined && expected) {
      EXPECT_EQ(*joined, *expected);
    }
  }
}

TEST(CatalogSqlFunctions, UnregisteredFunctionsAreUnknown) {
  auto connection = memory_connection();
  // SQLite resolves function names while preparing, so an unregistered function is noticed here
  // and not at the first step.
  EXPECT_FALSE(connection.prepare("SELECT zorv_ppv('a','b')").has_value());
  EXPECT_FALSE(connection.prepare("SELECT zorv_watch_ids()").has_value());
}

TEST(CatalogSqlFunctions, ReplacingFunctionsUnderARunningStatementFailsWithTheStorageCode) {
  auto connection = memory_connection();
  // Both sets must exist beforehand, because SQLite reports busy only for replacing a function,
  // not for adding a new name.
  ASSERT_TRUE(register_ppv_functions(connection).has_value());
  ASSERT_TRUE(register_watch_functions(connection, {"a"}).has_value());
  // The statement calls none of the registered functions; that it is running is enough to block
  // the replacement.
  auto running = connection.prepare("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(running.has_value());
  // Stops on the first of two rows, which keeps the statement active.
  ASSERT_TRUE(running->step().value());
  // SQLite will not replace a function while a statement runs: that is a busy database.
  const auto ppv = register_ppv_functions(connection);
  ASSERT_FALSE(ppv.has_value());
  // SQLite's own code wins over the fallback "ppv-query-storage-failed", which a caller could not
  // tell apart from other faults.
  EXPECT_EQ(ppv.error().code, "sqlite-busy");
  // zorv_watch_ids is the first function this registrar creates, so the call fails before anything
  // has been replaced.
  const auto watch = register_watch_functions(connection, {"b"});
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().code, "sqlite-busy");
  ASSERT_TRUE(running->reset().has_value());
  // The earlier registration is still in place.
  EXPECT_EQ(select_one(connection, "SELECT zorv_watch_ids()"), Value(std::string(R"(["a"])")));
}

TEST(CatalogQueryInputs, HistoryIds) {
  using Ids = std::optional<std::vector<std::string>>;
  std::vector<std::string> many;
  // Numbered names keep the 256 ids distinct, so that the list tests the count and does not trip
  // the rule against duplicates.
  for (int i = 0; i < 256; ++i) many.push_back("ch" + std::to_string(i));
  // The fields are a label, the ids, whether the filter needs them and whether they are valid.
  // "file:" is refused only at the start, after trimming and in any case, whereas "my-file:x"
  // passes; "://" is refused anywhere.
  const std::tuple<std::string_view, Ids, bool, bool> cases[] = {
      {"watched without ids", std::nullopt, true, false},
      {"other filter with ids", Ids{{"a"}}, false, false},
      {"other filter without ids", std::nullopt, false, true},
      {"watched with an empty list", Ids{std::vector<std::string>{}}, true, true},
      {"plain ids", Ids{{"a", "b c", "id:1"}}, true, true},
      {"a tab", Ids{{"a\tb"}}, true, false},
      {"only spaces", Ids{{"   "}}, true, false},
      {"only U+0085", Ids{{"\xC2\x85"}}, true, false},
      {"empty", Ids{{""}}, true, false},
      {"FILE: prefix", Ids{{"FILE:x"}}, true, false},
      {"Data: prefix", Ids{{"Data:x"}}, true, false},
      {"spaced file: prefix", Ids{{" fIlE:x"}}, true, false},
      {"file: later", Ids{{"my-file:x"}}, true, true},
      {"a scheme", Ids{{"http://x"}}, true, false},
      {"twice", Ids{{"a", "b", "a"}}, true, false},
      {"C1 control", Ids{{"a\xC2\x9F"}}, true, false},
      {"256 ids", Ids{many}, true, true},
      {"16384 bytes", Ids{{std::string(16384, 'a')}}, true, true},
      {"16385 bytes", Ids{{std::string(16385, 'a')}}, true, false},
  };
  for (const auto& [name, ids, needs, valid] : cases) EXPECT_EQ(valid_history_ids(ids, needs), valid) << name;
  // The list was valid at 256 ids, so this one id more is the sole reason for the refusal.
  many.push_back("one more");
  EXPECT_FALSE(valid_history_ids(many, true));
}

TEST(CatalogQueryInputs, Revisions) {
  // The largest value and the one just above it both have 19 digits, so only the range check can
  // separate them. The 20-digit text is refused by its length.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0}, {"1", 1}, {"9223372036854775807", INT64_MAX}, {"01", std::nullopt}, {"+5", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt},
  };
  // A cursor's revisions and the request's expected guide revision share the rules, not the code.
  for (const auto& [text, value] : cases) {
    const auto parsed = parse_catalog_revision(text);
    const auto expected = parse_expected_guide_revision(text);
    if (value) {
      EXPECT_EQ(parsed.value(), *value) << text;
      EXPECT_EQ(expected.value(), *value) << text;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which exists only when
      // parsing failed.
      ASSERT_FALSE(parsed.has_value()) << text;
      EXPECT_EQ(parsed.error().code, "catalog-query-invalid-revision");
      ASSERT_FALSE(expected.has_value()) << text;
      EXPECT_EQ(expected.error().code, "catalog-query-invalid");
    }
  }
  // The last text is U+0661, a digit in Unicode but not in ASCII, and must not count as one.
  for (const std::string_view text : {"00", "07", " 1", "1 ", "-1", "+1", "\xd9\xa1"}) {
    EXPECT_FALSE(parse_expected_guide_revision(text).has_value()) << text;
  }
  EXPECT_EQ(parse_expected_guide_revision("42").value(), 42);
}

TEST(CatalogQueryInputs, GeographyCodes) {
  // The length bound lies between 32 and 33 characters. Lower case, spaces and letters outside
  // ASCII are refused.
  const std::pair<std::string, bool> codes[] = {
      {"US", true},  {"US-CA", true},  {"US_CA", true},         {"9", true},   {std::string(32, 'Q'), true},
      {"", false},   {std::string(33, 'Q'), false}, {"us", false}, {"U S", false}, {"\xc3\x84T", false},  // Ä
  };
  for (const auto& [code, accepted] : codes) EXPECT_EQ(check_geography_code(code), accepted) << code;

  // Gives n different codes, C0, C1 and so on, so that the lists below differ only in length.
  const auto distinct = [](std::size_t n) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back("C" + std::to_string(i));
    return list;
  };
  // A list needs 2 to 64 codes. The repeated "US" stands apart from its twin, so comparing
  // neighbours alone would miss it, and one bad code in the middle spoils the whole list.
  const std::pair<std::vector<std::string>, bool> lists[] = {
      {{"US"}, false},
      {{"US", "CA"}, true},
      {distinct(64), true},
      {distinct(65), false},
      {{"US", "CA", "US"}, false},
      {{"US", "", "CA"}, false},
      {{"US", "ca", "MX"}, false},
  };
  for (const auto& [list, accepted] : lists) EXPECT_EQ(check_geography_codes(list), accepted) << list.size();
}

TEST(CatalogQueryInputs, AnchorText) {
  // Two bytes per character, so the loop ends at exactly 16,384 bytes with 8,192 characters: the
  // byte bound filled with multi-byte text.
  std::string umlauts;
  while (umlauts.size() < 16'384) umlauts += "\xc3\xa4";
  // U+0085 and U+009F are control characters, while U+00A0 and U+00AD just above that range are
  // allowed. The explicit length 3 keeps the NUL inside the string, since a plain literal would
  // end at it.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"", false},
      {std::string(16'384, 'a'), true},
      {std::string(16'385, 'a'), false},
      {umlauts, true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085
      {"a\xc2\x9f", false},   // U+009F
      {"a\xc2\xa0" "b", true},   // U+00A0
      {"a\xc2\xad" "b", true},   // U+00AD
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(check_anchor_text(text), accepted) << text.size();
}

TEST(CatalogQueryInputs, Cursors) {
  // No digits is an even number of digits, so an empty cursor decodes to no bytes and is not an
  // error.
  EXPECT_EQ(decode_catalog_cursor("").value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_catalog_cursor("00ff7a").value(), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
  // The longest cursor allowed: 262,144 digits make 131,072 bytes.
  EXPECT_EQ(decode_catalog_cursor(std::string(262144, 'a')).value().size(), 131072u);
  // Each text breaks one rule: odd length, upper-case digits, a letter past f, too many digits, a
  // space. The long one is two over the bound, not one, so that its length stays even and the
  // parity check cannot be what refuses it.
  for (const std::string& text : {std::string("abc"), std::string("00FF"), std::string("0g"), std::string(262146, 'a'),
                                  std::string("0 ")}) {
    const auto decoded = decode_catalog_cursor(text);
    ASSERT_FALSE(decoded.has_value()) << text.substr(0, 8);
    EXPECT_EQ(decoded.error().code, "catalog-query-invalid-cursor");
  }
}

}  // namespace
}  // namespace zorvex::catalog
