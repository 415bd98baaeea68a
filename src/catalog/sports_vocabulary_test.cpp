// The embedded sports vocabulary: the shipped document, the refusals of its first-use checks,
// the alias tables and first-token pattern built from it, the scope check and the pay-per-view
// word test.
#include "catalog/sports_vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "catalog/embedded_documents.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

using Words = std::vector<std::string>;

// Gives the smallest document that passes every check, or the same document with one top-level
// member replaced. The replacement is itself JSON, so a string value must bring its own quotes, as
// in R"("other")".
std::string minimal_document(std::string_view replace_key = {}, std::string_view replacement = {}) {
  auto document = boost::json::parse(R"({"schemaVersion":1,"vocabularyVersion":"v","policyVersion":"explicit-sports-v1",
      "normalization":"nfkc-lowercase-ln-tokens","sports":[],"leagues":[],"teams":[]})")
                      .as_object();
  if (!replace_key.empty()) document[replace_key] = boost::json::parse(replacement);
  return boost::json::serialize(document);
}

// Lets a test compare the outcome as text: an unexpected refusal then shows its context instead of
// a bare false.
std::string context_of(const Result<Registry>& read) { return read ? "<read>" : read.error().context; }

TEST(SportsVocabulary, TheShippedDocumentIsExactAndChecked) {
  const auto text = sports_vocabulary_text();
  EXPECT_TRUE(text.starts_with("{\r\n  \"schemaVersion\": 1,\r\n"));
  EXPECT_TRUE(text.ends_with("}\r\n"));
  // Equal counts catch a line whose ending lost its carriage return, which the checks of the first
  // and last lines alone would miss.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
  // Read as a value first: a bad document then fails this test with its context, whereas
  // sports_vocabulary() would stop the whole test program.
  const auto read = read_sports_vocabulary(text);
  ASSERT_TRUE(read.has_value()) << read.error().context;
  const auto& registry = sports_vocabulary();
  EXPECT_EQ(registry.vocabulary_version, "2026-11-07.1");
  EXPECT_EQ(registry.sports.size(), 5u);
  EXPECT_EQ(registry.leagues.size(), 10u);
  EXPECT_EQ(registry.teams.size(), 62u);
  EXPECT_EQ(registry.sports[0].literal_expansion_aliases, Words{"football"});
  EXPECT_TRUE(registry.sports[1].literal_expansion_aliases.empty());
  for (const auto& league : registry.leagues) {
    // Compares two truth values: the list must be empty for every league but college-football, and
    // filled for that one.
    EXPECT_EQ(league.programme_required_aliases.empty(), league.id != "college-football") << league.id;
  }
  ASSERT_TRUE(build_alias_table(registry).has_value());
}

// The embedded text cannot be exchanged from a test, so the failure is rebuilt by hand: a refused
// document's context is joined to the label in the same way as built_or_defect joins them.
TEST(SportsVocabularyDeathTest, AFaultyEmbeddedDocumentStopsTheProgram) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork, which matters if other threads exist. GoogleTest also runs suites
  // whose names end in DeathTest before the others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto faulty = read_sports_vocabulary(minimal_document("policyVersion", R"("other")"));
  ASSERT_FALSE(faulty.has_value());
  EXPECT_DEATH(embedded_data_defect("checked sports vocabulary: " + faulty.error().context),
               "fatal internal error: checked sports vocabulary: policyVersion");
}

TEST(SportsVocabulary, ReadsSkipUnknownMembersAndDefaultOptionalLists) {
  // Unlike a Scope, a vocabulary record ignores members it does not know, nested ones included.
  // The left-out literal expansion list must come back empty rather than cause a refusal.
  const auto read = read_sports_vocabulary(minimal_document("sports", R"([{"id":"s","label":"S",
      "evidenceAliases":["s"],"queryAliases":["s"],"extra":{"deep":[1]}}])"));
  ASSERT_TRUE(read.has_value()) << read.error().context;
  EXPECT_TRUE(read->sports[0].literal_expansion_aliases.empty());
  const auto team = record::read_text<Team>(R"({"id":"t","leagueId":"l","evidenceAliases":[],"queryAliases":[]})");
  ASSERT_TRUE(team.has_value());
  EXPECT_TRUE(team->contextual_aliases.empty());
  // In the array form a defaulted list can be left off the end: three elements fill a record of
  // four.
  const auto array_sport = record::read_text<Sport>(R"(["s",["a"],["b"]])");
  ASSERT_TRUE(array_sport.has_value());
  EXPECT_TRUE(array_sport->literal_expansion_aliases.empty());
  // The programme alias lists are absent here, so this shows that they are optional as well.
  const auto league = record::read_text<League>(
      R"({"id":"l","sportId":"s","label":"L","evidenceAliases":[],"queryAliases":[]})");
  EXPECT_TRUE(league.has_value());
}

TEST(SportsVocabulary, RecordRefusals) {
  // leagueId has no default, so a team without one is refused, although its missing contextual
  // aliases would be accepted.
  EXPECT_EQ(record::read_text<Team>(R"({"id":"t","evidenceAliases":[],"queryAliases":[]})").error().message,
            "missing field `leagueId`");
  // The same array form as in the test above, one element shorter: the query aliases are required,
  // so two elements are too few.
  EXPECT_EQ(record::read_text<Sport>(R"(["s",["a"]])").error().message,
            "invalid length 2, expected struct Sport with 4 elements");
  // The second id differs from the first, and the record is refused rather than letting either
  // value win.
  EXPECT_EQ(record::read_text<League>(
                R"({"id":"l","id":"m","sportId":"s","evidenceAliases":[],"queryAliases":[]})")
                .error()
                .message,
            "duplicate field `id`");
  EXPECT_EQ(record::read_text<Registry>(R"([1,"v","p"])").error().message,
            "invalid length 3, expected struct Registry with 7 elements");
}

TEST(SportsVocabulary, FirstUseCheckRefusals) {
  // One more than kMaxSports. All entries share the id "s", which no check objects to, so the
  // count alone decides.
  const std::string thirty_three_sports = [] {
    boost::json::array sports;
    for (int i = 0; i < 33; ++i) {
      sports.push_back(boost::json::parse(R"({"id":"s","evidenceAliases":[],"queryAliases":[]})"));
    }
    return boost::json::serialize(sports);
  }();
  // An empty expected context marks a text refused by the reader itself. A schemaVersion of 2 is
  // read and then breaks the version rule, while 256 already fails in the reader; that difference
  // shows in the context.
  const std::pair<std::string, std::string_view> cases[] = {
      {minimal_document("policyVersion", R"("explicit-sports-v2")"), "policyVersion"},
      {minimal_document("schemaVersion", "2"), "schemaVersion"},
      {minimal_document("normalization", R"("nfc")"), "normalization"},
      {minimal_document("sports", thirty_three_sports), "too many sports"},
      {minimal_document() + " x", ""},
      {minimal_document("schemaVersion", "256"), ""},
      {minimal_document("teams", R"([{"id":"t"}])"), ""},
      {"", ""},
  };
  for (const auto& [text, context] : cases) {
    const auto read = read_sports_vocabulary(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().code, "sports-vocabulary-invalid");
    if (context.empty()) {
      // Only the prefix is compared, because the rest is the reader's own message.
      EXPECT_TRUE(read.error().context.starts_with("checked sports vocabulary: ")) << read.error().context;
    } else {
      EXPECT_EQ(read.error().context, context) << text;
    }
  }
  // The limits themselves pass.
  std::string thirty_two = thirty_three_sports;
  // Cuts the first sport and its comma. The serialised text has no spaces, so the first object
  // fills indexes 1 to 49 with its closing brace at 49; erasing 50 characters from index 1 removes
  // the comma at 50 too and leaves "[" before the second object.
  thirty_two.erase(1, thirty_two.find("},{") + 1);
  EXPECT_EQ(context_of(read_sports_vocabulary(minimal_document("sports", thirty_two))), "<read>");
  // Trailing white space is allowed.
  EXPECT_EQ(context_of(read_sports_vocabulary(minimal_document() + " \r\n\t")), "<read>");
}

TEST(SportsVocabulary, IndexedAliasBounds) {
  // Calls build_alias_table directly, so the version and size rules of read_sports_vocabulary play
  // no part and a default Registry with one evidence alias is enough.
  const auto table_for = [](std::string alias) {
    Registry registry;
    registry.sports.push_back(Sport{"s", {std::move(alias)}, {}, {}});
    return build_alias_table(registry);
  };
  std::string sixteen_words;
  // Gives 32 bytes, far below the byte limit, so the token limit decides alone. The trailing space
  // adds no token, and one more "w" makes seventeen.
  for (int i = 0; i < 16; ++i) sixteen_words += "w ";
  EXPECT_TRUE(table_for(sixteen_words).has_value());
  EXPECT_FALSE(table_for(sixteen_words + "w").has_value());
  // A single token of 256 bytes isolates the byte limit in the same way: 256 passes, 257 does not.
  EXPECT_TRUE(table_for(std::string(256, 'a')).has_value());
  EXPECT_FALSE(table_for(std::string(257, 'a')).has_value());
  EXPECT_FALSE(table_for("-- !").has_value());  // no token at all
  EXPECT_FALSE(table_for("").has_value());
  // Query aliases are not bounded.
  Registry registry;
  // Both strings would be refused as evidence aliases, one for its length and one for having no
  // token.
  registry.sports.push_back(Sport{"s", {}, {std::string(300, 'q'), ""}, {}});
  EXPECT_TRUE(build_alias_table(registry).has_value());
  // Nor is the check limited to sports: a team's contextual alias is indexed too.
  registry.teams.push_back(Team{"t", "l", {}, {}, {std::string(257, 'c')}});
  EXPECT_EQ(build_alias_table(registry).error().code, "sports-vocabulary-invalid");
}

TEST(SportsVocabulary, QueryAliasListIsLongestFirstInConstructionOrder) {
  const auto& list = registered_alias_table().query_aliases;
  // Asserted, not expected: the fixed positions up to 97 below would read past the end of a
  // shorter list.
  ASSERT_EQ(list.size(), 98u);
  // The apostrophe splits "Women's" into two tokens, so this spelling has five words and the one
  // at position 2, without the apostrophe, has four.
  EXPECT_EQ(list[0].words, (Words{"women", "s", "national", "basketball", "association"}));
  EXPECT_EQ(list[1].words, (Words{"los", "angeles", "angels", "of", "anaheim"}));
  // Also five words, but a team's, so it follows the league's alias in construction order.
  EXPECT_EQ(list[1].id, "mlb-los-angeles-angels");
  EXPECT_EQ(list[2].words, (Words{"womens", "national", "basketball", "association"}));
  EXPECT_EQ(list[3].words.size(), 3u);
  // This proves only that the lengths never rise; the order among equal lengths is pinned by the
  // fixed positions around it.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.words.size() > b.words.size(); }));
  const auto one_word = std::count_if(list.begin(), list.end(), [](const auto& e) { return e.words.size() == 1; });
  // With 98 entries, the one-word aliases fill positions 83 to 97, the last three of which are
  // checked below.
  EXPECT_EQ(one_word, 15);
  EXPECT_EQ(list[95].words, Words{"nhl"});
  EXPECT_EQ(list[96].words, Words{"mls"});
  EXPECT_EQ(list[97].words, Words{"epl"});
  const auto football = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.words == Words{"football"}; });
  ASSERT_NE(football, list.end());
  // The word comes from a sport's literal expansion list, which add_query_aliases marks with
  // false; the count below shows that it is the only such entry.
  EXPECT_FALSE(football->is_query_alias);
  EXPECT_EQ(football->id, "american-football");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return !e.is_query_alias; }), 1);
}

TEST(SportsVocabulary, IndexesKeepTheirRoles) {
  const auto& table = registered_alias_table();
  EXPECT_FALSE(table.evidence.contains("ravens"));
  // at() throws when a key is missing, so the key is asserted first to get a plain failure.
  ASSERT_TRUE(table.contextual.contains("ravens"));
  EXPECT_EQ(table.contextual.at("ravens").front().id, "nfl-baltimore-ravens");
  // Cardinals names one club of each league, in document order.
  const auto& cardinals = table.contextual.at("cardinals");
  ASSERT_EQ(cardinals.size(), 2u);
  EXPECT_EQ(cardinals[0].id, "nfl-arizona-cardinals");
  EXPECT_EQ(cardinals[1].id, "mlb-st-louis-cardinals");
  // "football" is a literal expansion and a programme requirement, never evidence of a sport.
  EXPECT_FALSE(table.evidence.contains("football"));
  ASSERT_TRUE(table.programme_required.contains("football"));
  EXPECT_EQ(table.programme_required.at("football").front().id, "college-football");
  EXPECT_EQ(table.programme_context.at("acc").front().words, (Words{"acc", "digital", "network"}));
  // Evidence entries: sports before leagues before teams under one key.
  const auto& national = table.evidence.at("national");
  EXPECT_EQ(national.front().kind, AliasKind::League);
  // No second evidence alias starts with the token "nfl"; longer spellings written as one word,
  // such as the key checked next, have a key of their own.
  EXPECT_EQ(table.evidence.at("nfl").size(), 1u);
  EXPECT_EQ(table.evidence.at("nflredzone").front().id, "nfl");
  const auto& los = table.evidence.at("los");
  EXPECT_EQ(los.front().words, (Words{"los", "angeles", "chargers"}));
  // Leagues and sports are indexed before teams, so a team in front means that no sport or league
  // alias starts with "los".
  EXPECT_EQ(los.front().kind, AliasKind::Team);
}

TEST(SportsVocabulary, FirstTokenPattern) {
  const auto& pattern = registered_first_token_pattern();
  // Counts distinct first tokens over the four indexes: "cardinals", held by two teams, counts
  // once. A change to the document's aliases can change this number.
  EXPECT_EQ(pattern.alternatives(), 126u);
  // Digits sort before letters in byte order, which puts "49ers" ahead of "acc".
  EXPECT_TRUE(pattern.text().starts_with("(?:^|[^\\p{L}\\p{N}])(?:49ers|acc|"));
  EXPECT_TRUE(pattern.text().ends_with("|yankees)(?:$|[^\\p{L}\\p{N}])"));
  // A key counts only as a whole run: "nfl-network" matches because the hyphen ends the run, while
  // "nfl2" and "xnfl" do not, since a digit or letter extends it. Letters outside ASCII extend a
  // run as well. The last literal is written in two parts because a hex escape would take the
  // following "fb" as more of its digits.
  const std::pair<std::string_view, bool> cases[] = {
      {"watch nfl tonight", true}, {"nfl-network", true}, {"nfl", true},        {"nflx", false},
      {"xnfl", false},             {"", false},           {"nfl2", false},      {"ravens!", true},
      {"NFL", false},  // case-sensitive: only normalised text is given
      {"caf\xC3\xA9nfl", false},   {"\xC3\xA9 nfl", true}, {"the 49ers", true}, {"ncaa\xE3\x80\x80" "fb", true},
  };
  for (const auto& [text, matches] : cases) EXPECT_EQ(pattern.matches(text), matches) << text;
}

TEST(SportsVocabulary, TokensOfAliasesAndTexts) {
  EXPECT_EQ(sports_tokens("NFL RedZone"), (Words{"nfl", "redzone"}));
  EXPECT_EQ(sports_tokens("Women's National Basketball Association"),
            (Words{"women", "s", "national", "basketball", "association"}));
  // The input has no ASCII byte, so the expected token shows that nfkc runs before the split.
  EXPECT_EQ(sports_tokens("\xEF\xBC\xAE\xEF\xBC\xA2\xEF\xBC\xA1"), Words{"nba"});
  // The alias "nflredzone" cannot match NFL RedZone token for token; "nfl" does.
  const auto& evidence = registered_alias_table().evidence;
  // Two tokens, nfl and redzone. The alias written as one word is filed under its own key, so
  // neither of them finds it.
  const auto tokens = sports_tokens("NFL RedZone");
  EXPECT_FALSE(evidence.contains(tokens[1]));
  EXPECT_TRUE(evidence.contains(tokens[0]));
  EXPECT_TRUE(evidence.contains(sports_tokens("NFLRedZone")[0]));
  // The alias and the text go through the same sports_tokens, which is what makes comparing them
  // word by word meaningful.
  const auto wnba = evidence.at("women").front().words;
  EXPECT_EQ(wnba, sports_tokens("Women's National Basketball Association"));
}

TEST(SportsVocabulary, PayPerViewText) {
  // "Boxing PPV 2" passes on the piece "ppv" alone; the 2 is a separate piece. "P.P.V." splits
  // into three pieces, but "pp v" into two, which fit no marker. "happy view" holds a "p", so it
  // gets past the quick refusal and is turned down by the piece comparison, while the empty text
  // stops at the quick refusal.
  const std::pair<std::string_view, bool> cases[] = {
      {"Boxing PPV 2", true},
      {"PPV1 Main Event", true},
      {"ppv24", true},
      {"ppv", true},
      {"Pay-Per-View", true},
      {"P.P.V. Events", true},
      {"p p v", true},
      {"PayPerView Live", true},
      {"\xEF\xBC\xB0\xEF\xBC\xB0\xEF\xBC\xB6", true},  // full-width PPV
      {"UFC | pay\xE3\x80\x80per\xE3\x80\x80view", true},
      {"ppvx", false},
      {"ppv1a", false},
      {"ppv\xD9\xA1", false},  // an Arabic-Indic digit is not an ASCII digit
      {"pay per viewers", false},
      {"happy view", false},
      {"pay view", false},
      {"pp v", false},
      {"p-p", false},
      {"", false},
  };
  for (const auto& [text, ppv] : cases) EXPECT_EQ(is_pay_per_view_text(text), ppv) << text;
}

TEST(SportsVocabulary, ScopeCheck) {
  const auto& registry = sports_vocabulary();
  // The span is exactly the longest allowed, so adding one millisecond to the end is enough to
  // break the rule.
  const Scope valid{std::nullopt, std::nullopt, false, 1000, 1000 + kMaxSportsWindowMs, "2026-11-07.1"};
  EXPECT_TRUE(check_sports_scope(valid, registry).has_value());
  // Each change works on a fresh copy of the valid scope, so the cases cannot affect one another.
  // Only acceptance is returned; the error code is checked once at the end.
  const auto with = [&](auto change) {
    Scope scope = valid;
    change(scope);
    return check_sports_scope(scope, registry).has_value();
  };
  const std::pair<std::string_view, bool> cases[] = {
      {"another version", with([](Scope& s) { s.vocabulary_version = "2026-11-07.2"; })},
      {"negative start", with([](Scope& s) { s.window_start_ms = -1; })},
      {"one ms longer", with([](Scope& s) { s.window_end_ms += 1; })},
      {"empty window", with([](Scope& s) { s.window_end_ms = s.window_start_ms; })},
      {"end past the limit", with([](Scope& s) {
         // The start is moved along with the end: the window is then 11 ms long, so only the limit
         // on the end can refuse it.
         s.window_end_ms = kMaxSportsWindowEndMs + 1;
         s.window_start_ms = kMaxSportsWindowEndMs - 10;
       })},
      {"unknown sport", with([](Scope& s) { s.sport = "curling"; })},
      {"unknown league", with([](Scope& s) { s.league = "xfl"; })},
      {"league of another sport", with([](Scope& s) {
         s.sport = "soccer";
         s.league = "nba";
       })},
  };
  for (const auto& [name, accepted] : cases) EXPECT_FALSE(accepted) << name;
  // The league and its sport given together, the accepted counterpart of the mismatched pair
  // above.
  EXPECT_TRUE(with([](Scope& s) {
    s.sport = "basketball";
    s.league = "wnba";
  }));
  // No sport is set, so the league only has to exist.
  EXPECT_TRUE(with([](Scope& s) { s.league = "mls"; }));
  // The end may equal the limit, and a window of one millisecond is the shortest that is not
  // empty.
  EXPECT_TRUE(with([](Scope& s) {
    s.window_end_ms = kMaxSportsWindowEndMs;
    s.window_start_ms = kMaxSportsWindowEndMs - 1;
  }));
  Scope refused = valid;
  refused.sport = "curling";
  EXPECT_EQ(check_sports_scope(refused, registry).error().code, "sports-query-invalid");
}

}  // namespace
}  // namespace zorvex::catalog
