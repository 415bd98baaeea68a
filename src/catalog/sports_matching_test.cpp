// Sports matching over the shipped vocabulary: the evidence of text lists, the reading of queries,
// the validation of scopes, the decisions for channels, listed channels and programmes, and the
// bounds of the evidence cache.
#include "catalog/sports_matching.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace zorvex::catalog {
namespace {

using Texts = std::vector<std::string>;
using Ids = SportsIds;

// In milliseconds, like the window fields. The scope-writing test below spells this value out as
// 1700000000000 in its expected text, so a change here must be made there too.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Builds a scope that passes validation by default: a window of 3,600,000 ms, one hour, and the
// version taken from the shipped vocabulary, because a scope carrying another version is rejected.
// A new vocabulary release therefore needs no edit here.
Scope scope_of(std::optional<std::string> sport = {}, std::optional<std::string> league = {}, bool ppv = false) {
  return Scope{std::move(sport), std::move(league), ppv, kStart, kStart + 3'600'000,
               sports_vocabulary().vocabulary_version};
}

// Goes through the real validation, so the aliases and leftover words under test are the ones
// production code would derive. The function returns a value, which rules out the ASSERT macros; a
// rejected scope is recorded as a failure naming the query, and the caller carries on with a
// default filter.
SportsFilter filter_of(std::string_view query, Scope scope = scope_of()) {
  auto filter = validate_sports_filter(scope, query);
  EXPECT_TRUE(filter.has_value()) << query;
  return filter ? *filter : SportsFilter{};
}

TEST(SportsMatching, EvidenceNamesWhatTheTextsSpeakOf) {
  struct Case {
    std::string name;
    Texts texts;
    // The cases fill these by position, so their order here decides which set an initialiser
    // means. All six are compared in the loop, which makes an unexpected extra id fail as surely
    // as a missing one.
    Ids sports, leagues, teams, contextual, context_leagues, required_leagues;
  };
  // Contextual aliases need a league to count. "Cardinals" puts both the St. Louis and the Arizona
  // team into the contextual set; "MLB" in the other text then promotes St. Louis alone into the
  // teams. Promotion does not remove an id from the contextual set, and a team named in full, such
  // as "Dallas Cowboys", appears there too because its short name lies inside the full one.
  const std::vector<Case> cases = {
      {"nothing registered", {"BBC One", "General"}, {}, {}, {}, {}, {}, {}},
      {"empty list", {}, {}, {}, {}, {}, {}, {}},
      {"a sport", {"Ice Hockey Live"}, {"hockey"}, {}, {}, {}, {}, {}},
      {"a league brings its sport", {"NBA TV"}, {"basketball"}, {"nba"}, {}, {}, {}, {}},
      {"a team brings league and sport", {"Dallas Cowboys Preview"}, {"american-football"}, {"nfl"},
       {"nfl-dallas-cowboys"}, {"nfl-dallas-cowboys"}, {}, {}},
      {"a contextual alias alone names no team", {"Cowboys Weekly"}, {}, {}, {}, {"nfl-dallas-cowboys"}, {}, {}},
      {"with its league in another text it does", {"Cowboys Weekly", "NFL"}, {"american-football"}, {"nfl"},
       {"nfl-dallas-cowboys"}, {"nfl-dallas-cowboys"}, {}, {}},
      {"a shared contextual alias follows the league present", {"Cardinals", "MLB"}, {"baseball"}, {"mlb"},
       {"mlb-st-louis-cardinals"}, {"mlb-st-louis-cardinals", "nfl-arizona-cardinals"}, {}, {}},
      {"an alias never spans two texts", {"english", "premier league"}, {}, {}, {}, {}, {}, {}},
      {"the whole alias in one text", {"English Premier League"}, {"soccer"}, {"premier-league"}, {}, {}, {}, {}},
      {"full-width letters fold", {"\xEF\xBC\xAE\xEF\xBC\xA2\xEF\xBC\xA1"}, {"basketball"}, {"nba"}, {}, {}, {}, {}},
      // Every position is scanned: the shorter league's alias inside the longer one counts too.
      {"hyphen and apostrophe separate", {"Women's National-Basketball Association"}, {"basketball"},
       {"nba", "wnba"}, {}, {}, {}, {}},
      {"a word inside a longer word is no token", {"Footballer of the year", "NBAX"}, {}, {}, {}, {}, {}, {}},
      {"programme context and required words", {"ACC Digital Network", "Football tonight"}, {}, {}, {}, {},
       {"college-football"}, {"college-football"}},
  };
  for (const auto& c : cases) {
    // The comparisons below do not say which row they belong to; the trace adds the row's name to
    // their failure messages.
    SCOPED_TRACE(c.name);
    const auto evidence = sports_evidence(c.texts);
    EXPECT_EQ(evidence.sports, c.sports);
    EXPECT_EQ(evidence.leagues, c.leagues);
    EXPECT_EQ(evidence.teams, c.teams);
    EXPECT_EQ(evidence.contextual_teams, c.contextual);
    EXPECT_EQ(evidence.programme_context_leagues, c.context_leagues);
    EXPECT_EQ(evidence.programme_required_leagues, c.required_leagues);
  }
}

TEST(SportsMatching, QueriesConsumeTheirLongestAliasesFirst) {
  struct Case {
    std::string query;
    std::vector<MatchedAlias> matched;
    Texts residual;
    bool flagged;
  };
  // Repeats are kept, so "nfl nfl" gives two matches. "ncaa fb mlb" is consumed as the two-word
  // college football alias and then "mlb", leaving nothing over. "premier league" is just a part
  // of the alias "english premier league" and stays behind as two leftover words. "football" is
  // consumed as a sport but is a literal expansion, hence not flagged, while "american football"
  // is.
  const std::vector<Case> cases = {
      {"english premier league", {{AliasKind::League, "premier-league"}}, {}, true},
      {"premier league", {}, {"premier", "league"}, false},
      {"nfl nfl", {{AliasKind::League, "nfl"}, {AliasKind::League, "nfl"}}, {}, true},
      {"dallas cowboys highlights", {{AliasKind::Team, "nfl-dallas-cowboys"}}, {"highlights"}, true},
      {"football", {{AliasKind::Sport, "american-football"}}, {}, false},
      {"american football", {{AliasKind::Sport, "american-football"}}, {}, true},
      {"ncaa fb mlb", {{AliasKind::League, "college-football"}, {AliasKind::League, "mlb"}}, {}, true},
      {"arsenal", {}, {"arsenal"}, false},
      {"", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Recognition works on tokens, so the text has to pass through the vocabulary's normalisation
    // first; the empty query becomes an empty token list and yields nothing.
    const auto recognised = recognise_sports_query(sports_tokens(c.query));
    EXPECT_EQ(recognised.matched, c.matched);
    EXPECT_EQ(recognised.residual, c.residual);
    EXPECT_EQ(recognised.flagged, c.flagged);
  }
}

TEST(SportsMatching, ScopesAndQueriesAreValidatedAsAWhole) {
  // Seven days in milliseconds: 7 x 24 x 3,600,000. It is the longest window accepted, with the
  // bound itself included.
  const std::int64_t week = 604'800'000;
  struct Case {
    std::string name;
    Scope scope;
    std::string query;
    bool valid;
  };
  // Starts from a scope known to be valid and applies one change, so a rejection can be put down
  // to that change. The parameter is generic because every lambda passed in has its own type.
  auto with = [](auto change) {
    Scope scope = scope_of();
    change(scope);
    return scope;
  };
  // Each text limit is tried apart from the other. The 128 and 129 one-letter tokens take 256 and
  // 258 bytes, far below the byte limit, and the 16,384 and 16,385 letters form a single token.
  // The pay-per-view rows show what counts as sports context: a sport in the scope or a flagged
  // alias such as "dallas cowboys", but not the literal alias "football".
  const std::vector<Case> cases = {
      {"plain", scope_of(), "", true},
      {"a week exactly", with([&](Scope& s) { s.window_end_ms = s.window_start_ms + week; }), "", true},
      {"a week and one", with([&](Scope& s) { s.window_end_ms = s.window_start_ms + week + 1; }), "", false},
      {"empty window", with([](Scope& s) { s.window_end_ms = s.window_start_ms; }), "", false},
      {"negative start", with([](Scope& s) { s.window_start_ms = -1; s.window_end_ms = 10; }), "", false},
      {"end past the limit", with([](Scope& s) {
         // Both ends move together, leaving a window of 10 ms, so its length cannot be the reason
         // for the rejection; the end alone is one past the limit.
         s.window_end_ms = kMaxSportsWindowEndMs + 1;
         s.window_start_ms = s.window_end_ms - 10;
       }), "", false},
      {"older vocabulary", with([](Scope& s) { s.vocabulary_version = "2020-01-01.1"; }), "", false},
      {"unknown sport", scope_of("curling"), "", false},
      {"league of another sport", scope_of("soccer", "nba"), "", false},
      {"league alone", scope_of(std::nullopt, "nba"), "", true},
      {"pay-per-view without context", scope_of(std::nullopt, std::nullopt, true), "fight night", false},
      {"pay-per-view with a team in the query", scope_of(std::nullopt, std::nullopt, true), "dallas cowboys", true},
      {"pay-per-view with a literal alias only", scope_of(std::nullopt, std::nullopt, true), "football", false},
      {"pay-per-view with a sport", scope_of("soccer", std::nullopt, true), "", true},
      {"128 tokens", scope_of(), [] { std::string q; for (int i = 0; i < 128; ++i) q += "a "; return q; }(), true},
      {"129 tokens", scope_of(), [] { std::string q; for (int i = 0; i < 129; ++i) q += "a "; return q; }(), false},
      {"16,384 bytes", scope_of(), std::string(16384, 'x'), true},
      {"16,385 bytes", scope_of(), std::string(16385, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = validate_sports_filter(c.scope, c.query);
    EXPECT_EQ(filter.has_value(), c.valid);
    // The error may be read only when there is no value; for a row that wrongly passes, the check
    // above has already reported the failure.
    if (!filter) {
      EXPECT_EQ(filter.error().code, "sports-query-invalid");
    }
  }
  // Trimming and lower case turn this into "football". The alias is matched, yet the filter gains
  // no sports context, since a literal expansion does not set the flag.
  const auto literal = filter_of("  Football ");
  EXPECT_EQ(literal.normalized_query, "football");
  EXPECT_FALSE(literal.sports_context);
  EXPECT_EQ(literal.matched_aliases.size(), 1u);
}

// The written scope is what query keys hash: byte for byte the same for equal scopes, and the
// value form writes the same bytes.
TEST(SportsMatching, TheScopeIsWrittenOneWay) {
  // These scopes are written without being validated, which allows values a real filter would
  // refuse: a negative start, the largest 64-bit integer and a version holding a line break. They
  // pin down the escaping of quotes and control characters, and that large integers are written
  // digit for digit.
  const std::pair<Scope, std::string_view> cases[] = {
      {Scope{std::nullopt, std::nullopt, false, 0, 1, "v"},
       R"({"sport":null,"league":null,"includePpv":false,"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v"})"},
      {Scope{"basketball", "nba", true, kStart, 253402351200000, "2026-11-07.1"},
       R"({"sport":"basketball","league":"nba","includePpv":true,"windowStartMs":1700000000000,)"
       R"("windowEndMs":253402351200000,"vocabularyVersion":"2026-11-07.1"})"},
      {Scope{"a\"b", std::nullopt, false, -1, INT64_MAX, "\n"},
       R"({"sport":"a\"b","league":null,"includePpv":false,"windowStartMs":-1,)"
       R"("windowEndMs":9223372036854775807,"vocabularyVersion":"\n"})"},
  };
  for (const auto& [scope, text] : cases) {
    json::Writer writer;
    serialize_sports_filter(scope, writer);
    EXPECT_EQ(writer.text(), text);
    // Key order matters in this comparison. A Boost.JSON object keeps its keys in insertion order,
    // so the value has to be built in record order to give the same bytes.
    EXPECT_EQ(boost::json::serialize(sports_filter_value(scope)), text);
    const Scope copy = scope;
    json::Writer again;
    serialize_sports_filter(copy, again);
    EXPECT_EQ(again.text(), writer.text());
  }
}

TEST(SportsMatching, ChannelDecisionsFollowScopeQueryAndPayPerView) {
  struct Case {
    std::string name;
    std::string query;
    Scope scope;
    Texts texts;
    // The pay-per-view flag handed to the matcher, not the scope's own setting. The scopes in
    // these rows all leave pay-per-view out, so a row with true here expects a refusal even where
    // the text fits.
    bool ppv;
    bool matches;
  };
  // "sky sp" names no alias and is searched as a substring, so it is found in "sky sports". Once
  // an alias is recognised, leftover words are held to word starts: for "epl arsen" the league
  // comes from "EPL" and "arsen" begins "arsenal", whereas "senal" begins no word. "football"
  // accepts either American football evidence, as in "Gridiron Live", or soccer evidence together
  // with the whole word football, which "footballer" does not supply.
  const std::vector<Case> cases = {
      {"sport asked, absent", "", scope_of("soccer"), {"NBA TV", "Sports"}, false, false},
      {"sport asked, present", "", scope_of("basketball"), {"NBA TV", "Sports"}, false, true},
      {"league asked, absent", "", scope_of(std::nullopt, "nhl"), {"NBA TV"}, false, false},
      {"plain search by substring", "sky sp", scope_of(), {"Sky Sports", "Sports"}, false, true},
      {"plain search never admits pay-per-view", "sky sp", scope_of(), {"Sky Sports"}, true, false},
      {"empty plain search", "", scope_of(), {"Anything"}, false, true},
      {"empty plain search, pay-per-view", "", scope_of(), {"Anything"}, true, false},
      {"football: soccer evidence and the word", "football", scope_of(), {"Soccer Football Channel"}, false, true},
      {"football: soccer without the word", "football", scope_of(), {"Soccer Channel"}, false, false},
      {"football: only inside footballer", "football", scope_of(), {"Soccer footballer stories"}, false, false},
      {"football: the alias path accepts american football", "football", scope_of(), {"Gridiron Live"}, false, true},
      {"team query, team present", "dallas cowboys", scope_of(), {"Dallas Cowboys TV"}, false, true},
      {"team query, other team", "dallas cowboys", scope_of(), {"Denver Broncos TV"}, false, false},
      {"leftover word as a prefix", "epl arsen", scope_of(), {"EPL: Arsenal v Chelsea"}, false, true},
      {"leftover word inside a word", "epl senal", scope_of(), {"EPL: Arsenal v Chelsea"}, false, false},
      {"team query in the text path with a sport", "dallas", scope_of("american-football"), {"NFL Dallas"}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = filter_of(c.query, c.scope);
    EXPECT_EQ(sports_channel_matches(filter, c.texts, c.ppv), c.matches);
  }
}

TEST(SportsMatching, ListedChannelExtraDecidesButAddsNoEvidence) {
  const auto league = filter_of("", scope_of(std::nullopt, "nba"));
  // "nba" stands only in the extra text, which gives no evidence, so the league asked for is
  // missing.
  EXPECT_FALSE(sports_list_channel_matches(league, "Channel 5", "General", "General", "nba", false));
  EXPECT_TRUE(sports_list_channel_matches(league, "NBA TV", "", "", "", false));
  // The league is recognised and "lakers" remains as a leftover word. The name supplies the league
  // evidence in both calls below; the outcome turns on whether the extra text has the leftover
  // word.
  const auto team = filter_of("nba lakers");
  EXPECT_TRUE(sports_list_channel_matches(team, "NBA TV", "Sports", "Sports", "lakers hd", false));
  EXPECT_FALSE(sports_list_channel_matches(team, "NBA TV", "Sports", "Sports", "", false));
}

TEST(SportsMatching, ProgrammesTakeLeagueContextAndIgnoreStraySports) {
  struct Case {
    std::string name;
    std::string query;
    Scope scope;
    Texts channel;
    // Positions carry the meaning, so an empty description must still be written. Without it,
    // "Basketball" in the category row would be read as the description.
    Texts programme;  // title, description, categories
    bool matches;
  };
  // The two "tv" rows show how channel texts join the decision. "NBA TV" speaks of basketball and
  // the title of baseball, so the channel is dropped and no "tv" is left to find. "Baseball TV"
  // agrees with the title, its texts stay in, and "tv" is found in the name.
  const std::vector<Case> cases = {
      {"a league's programme word on a channel that names it", "", scope_of(std::nullopt, "college-football"),
       {"ACC Digital Network", "Sports", "Sports"}, {"Football: Clemson at Duke", ""}, true},
      {"the same programme word elsewhere", "", scope_of(std::nullopt, "college-football"),
       {"Channel 9", "General", "General"}, {"Football: Clemson at Duke", ""}, false},
      {"a description naming another sport does not count", "", scope_of("basketball"),
       {"Channel 9", "General", "General"}, {"Evening News", "Then NBA highlights"}, false},
      {"a category agreeing with the title counts", "", scope_of("basketball"), {"Channel 9", "General", "General"},
       {"NBA: Lakers at Celtics", "", "Basketball"}, true},
      {"the channel's sport is inherited", "", scope_of("hockey"), {"NHL Network", "Sports", "Sports"},
       {"Live: Bruins at Rangers", ""}, true},
      {"a conflicting channel leaves the programme alone", "", scope_of("hockey"), {"NBA TV", "Sports", "Sports"},
       {"MLB: Yankees at Red Sox", ""}, false},
      {"a conflicting channel's texts are left out of the decision", "tv", scope_of("baseball"),
       {"NBA TV", "Sports", "Sports"}, {"MLB: Yankees at Red Sox", ""}, false},
      {"an agreeing channel's texts decide too", "tv", scope_of("baseball"), {"Baseball TV", "Sports", "Sports"},
       {"MLB: Yankees at Red Sox", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = filter_of(c.query, c.scope);
    EXPECT_EQ(sports_programme_matches(filter, c.channel, c.programme, "", false), c.matches);
  }
}

TEST(SportsMatching, FootballHelpers) {
  const auto football = filter_of("football");
  EXPECT_TRUE(football_coverage_matches(football, {"Sky Sports Main Event", "", ""}));
  // "Hockey" is sport evidence, and a channel that speaks of a sport of its own no longer counts
  // as general coverage.
  EXPECT_FALSE(football_coverage_matches(football, {"Sky Sports Hockey", "", ""}));
  // The word sport has to be in the name, the first text; finding it in a category is not enough.
  EXPECT_FALSE(football_coverage_matches(football, {"Main Event", "Sports", ""}));
  EXPECT_TRUE(football_entertainment_matches("Kids", ""));
  EXPECT_TRUE(football_entertainment_matches("General", "Movies HD"));
  // Whole words are compared, so "Moviestar" does not count as a films category.
  EXPECT_FALSE(football_entertainment_matches("Sports", "Moviestar"));
  EXPECT_FALSE(football_entertainment_matches("", ""));
}

TEST(SportsMatching, EvidenceCacheKeepsItsBounds) {
  EvidenceCache cache;
  const auto evidence = std::make_shared<const SportsEvidence>();
  // One byte over the bound on its own, so the entry is refused outright. The cache goes by the
  // cost it is given, which is why one empty evidence object can serve for all of these stores.
  cache.store(EvidencePartition::Channel, {"big"}, evidence, kEvidenceCacheBytes + 1);
  EXPECT_EQ(cache.entries(EvidencePartition::Channel), 0u);
  // At a cost of 1 each, these entries total 16,384, far below the byte bound, so the next store
  // can meet only the entry bound.
  for (std::size_t i = 0; i < kEvidenceCacheEntries; ++i) {
    cache.store(EvidencePartition::Channel, {std::to_string(i)}, evidence, 1);
  }
  EXPECT_EQ(cache.entries(EvidencePartition::Channel), kEvidenceCacheEntries);
  // The partition is full, so it is emptied before this entry goes in, which leaves one entry
  // rather than the full number.
  cache.store(EvidencePartition::Channel, {"one more"}, evidence, 1);
  EXPECT_EQ(cache.entries(EvidencePartition::Channel), 1u);
  EXPECT_NE(cache.find(EvidencePartition::Channel, {"one more"}), nullptr);
  EXPECT_EQ(cache.find(EvidencePartition::Programme, {"one more"}), nullptr);
  // Bytes: two entries that together pass the bound leave only the second.
  cache.store(EvidencePartition::Programme, {"a"}, evidence, kEvidenceCacheBytes - 10);
  // 8,388,598 + 11 is 8,388,609, one past the byte bound, so "a" is cleared before "b" is stored.
  cache.store(EvidencePartition::Programme, {"b"}, evidence, 11);
  EXPECT_EQ(cache.entries(EvidencePartition::Programme), 1u);
  EXPECT_NE(cache.find(EvidencePartition::Programme, {"b"}), nullptr);

  // The filter's copies share one cache.
  const auto filter = filter_of("nba");
  const SportsFilter copy = filter;
  const auto first = cached_sports_evidence(filter, {"NBA TV"}, EvidencePartition::Channel);
  // Compares pointers, not contents: evidence computed afresh would be equal but a different
  // object, so this passes only on a cache hit through the copy.
  EXPECT_EQ(cached_sports_evidence(copy, {"NBA TV"}, EvidencePartition::Channel), first);
  // 6 is the length of "NBA TV", 3 that of the league id "nba" and 10 that of the sport id
  // "basketball"; the sum is 563. A change to the cost formula has to be repeated here.
  EXPECT_EQ(evidence_cost({"NBA TV"}, *first), 256u + 6 + 32 + (3 + 128) + (10 + 128));
}

}  // namespace
}  // namespace zorvex::catalog
