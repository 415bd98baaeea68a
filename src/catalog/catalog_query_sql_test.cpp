// The SQL pieces of the paged catalog query as text: the n-gram tokens of a search, the order of
// the positional parameters, and which predicates each request shape adds. What the pieces find
// in a real catalog is catalog_query_test.cpp's.
#include "catalog/catalog_query_sql.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::catalog {
namespace {

// A value of another type becomes a marker text, so a wrong parameter type shows up as a plain
// mismatch in the comparison.
std::string text_of(const database::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return "<not text>";
}

// Keeps the order, so comparing the lists also checks that each value stands at the position of
// its mark.
std::vector<std::string> texts_of(const QueryParams& params) {
  std::vector<std::string> out;
  for (const auto& value : params) out.push_back(text_of(value));
  return out;
}

// The rows cross the limits between one, two and three characters and show that characters count,
// not bytes: two CJK characters take six bytes and still give a short token. A quote counts as one
// of the three characters, so a"bc loses its c.
TEST(NgramToken, TableAndTokenByCharacterCount) {
  struct Case {
    std::string text;
    std::string table;
    std::string token;
  } cases[] = {
      {"a", "catalog_shortgram", "u000061"},
      {"ab", "catalog_shortgram", "b000061000062"},
      {"\xC3\xA9", "catalog_shortgram", "u0000e9"},                      // é: one character, two bytes
      {"\xF0\x9F\x93\xBA", "catalog_shortgram", "u01f4fa"},              // a character above U+FFFF
      {"\xE6\x97\xA5\xE6\x9C\xAC", "catalog_shortgram", "b0065e500672c"},  // two CJK characters
      {"abc", "catalog_trigram", "\"abc\""},
      {"abcdef", "catalog_trigram", "\"abc\""},
      {"a\"bc", "catalog_trigram", "\"a\"\"b\""},
      {"\xC3\xA9t\xC3\xA9 news", "catalog_trigram", "\"\xC3\xA9t\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    const auto token = ngram_token(c.text);
    EXPECT_EQ(token.table, c.table) << c.text;
    EXPECT_EQ(token.token, c.token) << c.text;
  }
}

// Each expected list starts with the tokens, followed by the normalised text three times and the
// word form twice. That makes six values with one token and seven with two.
TEST(SearchPredicate, SecondMatchOnlyWhenTheWordFormNeedsAnotherToken) {
  struct Case {
    std::string normalized;
    std::string word_form;
    int matches;
    std::vector<std::string> params;
  } cases[] = {
      {"bbc", "bbc", 1, {"\"bbc\"", "bbc", "bbc", "bbc", "bbc", "bbc"}},
      // Collapsing the inner spaces changes the first three characters: a second candidate set.
      {"a  bc", "a bc", 2, {"\"a  \"", "\"a b\"", "a  bc", "a  bc", "a  bc", "a bc", "a bc"}},
      // Same token although the texts differ: one MATCH only.
      {"abc  d", "abc d", 1, {"\"abc\"", "abc  d", "abc  d", "abc  d", "abc d", "abc d"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> predicates;
    QueryParams params;
    append_search_predicate(c.normalized, c.word_form, predicates, params);
    // Everything has to arrive as one predicate; the assertion also guards the [0] below.
    ASSERT_EQ(predicates.size(), 1u);
    std::size_t matches = 0;
    // Moving on by one character after each hit counts every MATCH, and the number of hits equals
    // the number of index lookups.
    for (auto at = predicates[0].find(" MATCH ?"); at != std::string::npos; at = predicates[0].find(" MATCH ?", at + 1)) {
      ++matches;
    }
    EXPECT_EQ(matches, static_cast<std::size_t>(c.matches)) << c.normalized;
    EXPECT_EQ(texts_of(params), c.params) << c.normalized;
  }
}

// The default geography is an empty object and adds no predicate. The text must be a JSON object,
// otherwise parsing or as_object throws and the test fails.
CatalogPageQuery query_of(CatalogFilter filter, std::string geography = "{}") {
  CatalogPageQuery query;
  query.filter = filter;
  // The local keeps the parsed document alive while the loop reads references into it.
  const boost::json::value parsed = boost::json::parse(geography);
  // The map sorts the keys, so the order written in the JSON is lost: state before country still
  // yields the country predicate first.
  for (const auto& [key, value] : parsed.as_object()) query.geography[key] = value;
  return query;
}

// Whole lists are compared, so the order of the predicates is fixed along with their text.
// Grouping is off by default in the shape, which leaves the predicates in the list instead of the
// WITH prefix.
TEST(QueryPieces, PredicatesFollowTheRequestShape) {
  struct Case {
    std::string name;
    CatalogPageQuery query;
    std::vector<std::string> predicates;
    std::vector<std::string> params;
  };
  // Watched has no pay-per-view test, but hiding adult channels adds a second check that only this
  // filter gets.
  CatalogPageQuery adult_watched = query_of(CatalogFilter::Watched);
  adult_watched.hide_adult = true;
  // Combines the separate favourites flag with another filter; the favourites predicate comes
  // before the filter's own.
  CatalogPageQuery favorites_only = query_of(CatalogFilter::News);
  favorites_only.favorites_only = true;
  // Written out again instead of shared with the builder, so a changed SQL text has to be changed
  // here as well.
  const std::string removed = "NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=p.channel_id)";
  // Both calls name c.category because the shape below uses that column as the effective category.
  const std::string not_ppv = "NOT (zorv_ppv(c.name,c.category) OR zorv_ppv('',c.category))";
  const Case cases[] = {
      {"all", query_of(CatalogFilter::All), {removed, not_ppv}, {}},
      {"ppv", query_of(CatalogFilter::Ppv), {removed, "(zorv_ppv(c.name,c.category) OR zorv_ppv('',c.category))"}, {}},
      {"favorites", query_of(CatalogFilter::Favorites), {removed, not_ppv, "p.channel_id IN(SELECT id FROM favorite)"}, {}},
      {"news and favourites only",
       favorites_only,
       {removed, not_ppv, "p.channel_id IN(SELECT id FROM favorite)", "instr(p.category_key,'news')>0"},
       {}},
      {"movies", query_of(CatalogFilter::Movies), {removed, not_ppv, "instr(p.category_key,'movie')>0"}, {}},
      {"unresponsive without checks", query_of(CatalogFilter::Unresponsive), {removed, not_ppv, "0"}, {}},
      {"watched hiding adult",
       adult_watched,
       {removed, "p.channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))",
        "instr(p.category_key,'xxx')=0 AND instr(p.category_key,'adult')=0", "NOT zorv_watch_adult(c.category)"},
       {}},
      {"region null", query_of(CatalogFilter::All, R"({"region":null})"), {removed, not_ppv, "c.region IS NULL"}, {}},
      {"country and state",
       query_of(CatalogFilter::All, R"({"state":"US-CA","country":"US"})"),
       {removed, not_ppv, "c.country=?", "c.state=?"},
       {"US", "US-CA"}},
      {"countries", query_of(CatalogFilter::All, R"({"countries":["DE","AT"]})"), {removed, not_ppv, "c.country IN (?,?)"}, {"DE", "AT"}},
  };
  for (const auto& c : cases) {
    QueryShape shape;
    shape.effective_category = "c.category";
    const auto pieces = build_query_pieces(c.query, shape);
    EXPECT_EQ(pieces.predicates, c.predicates) << c.name;
    EXPECT_EQ(texts_of(pieces.params), c.params) << c.name;
    EXPECT_FALSE(pieces.grouped) << c.name;
  }
}

// A sports scope with a selection replaces the search by the sports match (own texts or the
// guide's finds); without one the guide's finds join the search. "football" alone with every
// channel adds the coverage and the ranking.
TEST(QueryPieces, TheSportsScopeSelectsRanksAndLetsItsPayPerViewThrough) {
  const std::string removed = "NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=p.channel_id)";
  const std::string ppv = "(zorv_ppv(c.name,c.category) OR zorv_ppv('',c.category))";
  // The third argument is the effective category, which is why c.category appears twice.
  const std::string listed = "(c.name,c.category,c.category,p.search_text||char(10)||p.provider_key)";
  const std::string matched = "(zorv_sports_list_channel" + listed + " OR zorv_sports_cached(c.id))";
  struct Case {
    std::string name;
    CatalogFilter filter;
    SportsShape sports;
    std::vector<std::string> predicates;
    std::size_t params;  // the evidence travels last
    bool ranked;
  };
  // The braces fill selection, include_ppv, football_only and evidence_json in that order. The
  // first row expects seven parameters: one token, five copies of the search texts and the
  // evidence. The rows with a selection expect none, although the shape carries a search text.
  const Case cases[] = {
      {"no selection joins the search", CatalogFilter::All, {false, false, false, "[\"a\"]"},
       {removed, "SEARCH OR p.channel_id IN(SELECT value FROM json_each(?)))", "NOT " + ppv}, 7, false},
      {"a selection replaces the search", CatalogFilter::Sports, {true, false, false, "[]"},
       {removed, matched, "NOT " + ppv}, 0, false},
      {"pay-per-view of the selection", CatalogFilter::All, {true, true, false, "[]"},
       {removed, matched,
        "(NOT " + ppv + " OR zorv_sports_ppv_list_channel" + listed + " OR zorv_sports_ppv_cached(c.id))"},
       0, false},
      {"football alone", CatalogFilter::All, {true, false, true, "[]"},
       {removed, "(" + matched + " OR zorv_football_coverage(c.name,c.category,c.category))",
        "NOT zorv_football_entertainment(c.category,c.category)", "NOT " + ppv},
       0, true},
      {"football alone among news", CatalogFilter::News, {true, false, true, "[]"},
       {removed, matched, "NOT " + ppv, "instr(p.category_key,'news')>0"}, 0, false},
  };
  for (const auto& c : cases) {
    QueryShape shape;
    shape.effective_category = "c.category";
    shape.normalized_text = "abc";
    shape.word_form = "abc";
    shape.sports = c.sports;
    // Not const, because the search predicate is shortened below before the comparison.
    auto pieces = build_query_pieces(query_of(c.filter), shape);
    if (!c.sports.selection) {
      // Finds the two parentheses that close the search part, just before the guide's OR. Index 1
      // is the search, after the removed test.
      const auto search_end = pieces.predicates[1].find(")) OR p.channel_id");
      ASSERT_NE(search_end, std::string::npos) << pieces.predicates[1];
      // rfind from position 0 is a test for the beginning of the text. It checks the opening
      // parenthesis around the whole OR, which the shortening then drops.
      EXPECT_EQ(pieces.predicates[1].rfind("(p.rowid IN(", 0), 0u) << pieces.predicates[1];
      // Skipping two characters drops the closing parentheses and leaves " OR p.channel_id
      // IN(...", so the row can say SEARCH instead of repeating the long text.
      pieces.predicates[1] = "SEARCH" + pieces.predicates[1].substr(search_end + 2);
    }
    EXPECT_EQ(pieces.predicates, c.predicates) << c.name;
    // Stops here on a wrong count, since back() below needs at least one value.
    ASSERT_EQ(pieces.params.size(), c.params) << c.name;
    if (c.params > 0) {
      EXPECT_EQ(texts_of(pieces.params).back(), c.sports.evidence_json) << c.name;
    }
    EXPECT_EQ(pieces.football_ranked, c.ranked) << c.name;
    // Without grouping the rank expression stands in the sort itself; a grouped query would begin
    // with ma.football_rank. Football among news must not be ranked, so the check works in both
    // directions.
    EXPECT_EQ(pieces.sort.rfind("CAST((CASE WHEN zorv_sports_list_channel", 0) == 0, c.ranked) << pieces.sort;
  }
}

// Each row lists fragments from the most to the least significant part of the key. The full SQL is
// not compared, so its wording may change as long as the order stays.
TEST(QueryPieces, SortPutsHistoryThenFavouritesThenFastChannelsFirst) {
  struct Case {
    CatalogFilter filter;
    CatalogSort sort;
    bool favorites_first;
    bool slow;
    std::vector<std::string> parts;  // in order of appearance
  } cases[] = {
      {CatalogFilter::All, CatalogSort::Name, false, false, {"p.name_key"}},
      {CatalogFilter::All, CatalogSort::Geography, false, true, {"s.slow=1", "p.geography_key"}},
      {CatalogFilter::All, CatalogSort::Source, true, false, {"FROM favorite f", "p.source_key"}},
      {CatalogFilter::All, CatalogSort::Source, true, true, {"FROM favorite f", "s.slow=1", "p.source_key"}},
      {CatalogFilter::Watched, CatalogSort::Name, true, false, {"zorv_watch_rank(p.channel_id)", "FROM favorite f", "p.name_key"}},
  };
  for (const auto& c : cases) {
    CatalogPageQuery query = query_of(c.filter);
    query.sort = c.sort;
    query.favorites_first = c.favorites_first;
    QueryShape shape;
    shape.slow_present = c.slow;
    const auto sort = build_query_pieces(query, shape).sort;
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      const auto found = sort.find(part, at);
      ASSERT_NE(found, std::string::npos) << sort << " lacks " << part << " after " << at;
      // The next search starts behind this fragment, so a fragment in the wrong place is reported
      // as missing.
      at = found + part.size();
    }
    // The reverse check: a rank that was not requested must not appear in the sort at all.
    EXPECT_EQ(sort.find("favorite") != std::string::npos, c.favorites_first) << sort;
    EXPECT_EQ(sort.find("channel_speed_v1") != std::string::npos, c.slow) << sort;
  }
}

// Uses one shape for two filters, so the filter alone decides whether the query is grouped.
TEST(QueryPieces, GroupingMovesThePredicatesIntoTheMatchingGroupsExceptForWatched) {
  QueryShape shape;
  shape.grouping_available = true;
  shape.effective_category = "c.category";
  const auto grouped = build_query_pieces(query_of(CatalogFilter::Ppv, R"({"country":"FR"})"), shape);
  EXPECT_TRUE(grouped.grouped);
  // The outer query keeps only the position test; the request's own predicates are looked for in
  // the prefix below.
  EXPECT_EQ(grouped.predicates, std::vector<std::string>{"em.position=1"});
  EXPECT_NE(grouped.with_prefix.find("matching_aliases AS MATERIALIZED(SELECT DISTINCT"), std::string::npos);
  // The pay-per-view test reads the group's flag ppg.ppv, not the channel's own expression. The
  // parenthesis right after the country mark shows that no GROUP BY follows when there is no
  // football rank.
  EXPECT_NE(grouped.with_prefix.find("WHERE NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=p.channel_id) AND ppg.ppv AND "
                                     "c.country=?)"),
            std::string::npos)
      << grouped.with_prefix;
  // The value stays in the parameter list although its mark has moved into the prefix.
  EXPECT_EQ(texts_of(grouped.params), std::vector<std::string>{"FR"});

  const auto watched = build_query_pieces(query_of(CatalogFilter::Watched), shape);
  EXPECT_FALSE(watched.grouped);
  EXPECT_TRUE(watched.with_prefix.empty());
}

}  // namespace
}  // namespace zorvex::catalog
