// Query keys, search tokens and clauses, the stored category forms and the HTTP validators.
// Expected digests were computed independently over the canonical JSON text each key hashes.
#include "guide/guide_keys.h"

#include <gtest/gtest.h>

#include "catalog/catalog_sql_functions.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "guide/guide_categories.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

// A failure becomes a text that no 64-digit digest can equal, so a mismatch shows its code. Two
// identical failures would still compare equal, which is why fixed digests or the length are
// checked as well.
std::string key(const Result<std::string>& result) { return result ? *result : "error " + result.error().code; }

TEST(GuideKeys, DigestsOfTheirCanonicalArrays) {
  // The empty set is hashed as the two characters [].
  EXPECT_EQ(key(guide_interest_hash({})), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // Three spaces and the empty search are both blank, without tokens.
  EXPECT_EQ(key(guide_channel_query_key("g1", "   ")),
            "8f57494d9298521f268f82f64f37fc45814dfeaaeecf3001c1f6ea0a1697e5a2");
  // Both sides hash ["g1",[],true]: no tokens, and blank after trimming.
  EXPECT_EQ(key(guide_channel_query_key("g1", "")), key(guide_channel_query_key("g1", "   ")));
  EXPECT_NE(key(guide_channel_query_key("g1", "news")), key(guide_channel_query_key("g1", "")));

  const GuideSource source{"s", "Name", "https://g.test/a.xml", "url", false, 4, std::nullopt};
  EXPECT_EQ(key(source_fingerprint_of(source)), "492bd104f1d24e690af430fc8366ee495e9b263171404d0c1ba1d52b57ececc2");
  // The same four values as in the line above, with kind and location swapped, give an unrelated
  // digest.
  EXPECT_EQ(key(refresh_fingerprint_of(source)), "db6ec9c1bd13528164771e582c04e4ad2b33448c96c53d7dda331f6a445e71db");
  GuideSource renamed = source;
  // Neither name nor revision is hashed, so a renamed source still counts as the same source.
  renamed.name = "Other";
  renamed.revision = 9;
  EXPECT_EQ(key(source_fingerprint_of(renamed)), key(source_fingerprint_of(source)));

  EXPECT_EQ(key(reviewed_providers_digest(std::nullopt)),
            "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  // Short escapes, \u00xx for other control characters, "/" and non-ASCII as they stand.
  EXPECT_EQ(key(reviewed_providers_digest(std::string("a\x01\"/\xc3\xa9\t"))),
            "bafd72e0439a8c09aa14913d631914bb9351d842e04d66469fb8ee46c4285a69");
  // History ids in the order given; an absent hide-adult choice counts as true.
  EXPECT_EQ(key(guide_history_scope_key(std::vector<std::string>{"b", "a"}, false)),
            "01fd72be3363588d8a1e3bb3a3360c44ae3f6ce2c22b25bb62c16f18f62e6b54");
  // Hashes [null,true]: the missing list stays null, while the missing choice is filled in.
  EXPECT_EQ(key(guide_history_scope_key(std::nullopt, std::nullopt)),
            "13ff475ae41d726881623c915f555508c55cbb4b37c562e7256d3c5e112a65b3");
  EXPECT_EQ(key(guide_history_scope_key(std::nullopt, true)), key(guide_history_scope_key(std::nullopt, std::nullopt)));
  // The ids go in as b, a and are hashed as a, b, because the set orders them.
  EXPECT_EQ(key(guide_interest_hash({"b", "a"})), to_lower_hex(sha256(R"(["a","b"])")));
}

// Every input of the programme key changes it; the channel order and the page size do not.
TEST(GuideKeys, ProgramKeyFollowsEveryInputThatChangesTheRows) {
  // The fields left unset keep their defaults, so the optional ones are absent here. The table of
  // changes below relies on that.
  ProgramQuery base;
  base.guide_source_id = "g";
  base.app_channel_ids = {"b", "a"};
  base.window_start_ms = 0;
  base.window_end_ms = 10;
  base.page_size = 50;
  const auto base_key = key(guide_program_query_key(base, 7));
  // Stops the test if the base key is an error text; every comparison below would otherwise mean
  // nothing.
  ASSERT_EQ(base_key.size(), 64u);

  ProgramQuery same = base;
  same.app_channel_ids = {"a", "b"};
  same.page_size = 5;
  same.search = " \t ";  // blank: the same as no search
  EXPECT_EQ(key(guide_program_query_key(same, 7)), base_key);

  // The catalog revision is an argument and not a field of the query, so it is checked outside the
  // table.
  EXPECT_NE(key(guide_program_query_key(base, 8)), base_key);
  // Each entry alters one field. Several set a value that is easily confused with absence: context
  // 0, an empty history list and hide_adult true must each differ from the unset field, which is
  // written as null.
  const std::vector<void (*)(ProgramQuery&)> changes = {
      [](ProgramQuery& q) { q.guide_source_id = "h"; },
      [](ProgramQuery& q) { q.app_channel_ids.push_back("c"); },
      [](ProgramQuery& q) { q.window_start_ms = -1; },
      [](ProgramQuery& q) { q.window_end_ms = 11; },
      [](ProgramQuery& q) { q.context_at_ms = 0; },
      [](ProgramQuery& q) { q.search = "news"; },
      [](ProgramQuery& q) { q.geography["country"] = "NO"; },
      [](ProgramQuery& q) { q.ppv = true; },
      [](ProgramQuery& q) { q.sports = catalog::Scope{std::nullopt, std::nullopt, false, 0, 10, "v"}; },
      [](ProgramQuery& q) { q.history_ids = std::vector<std::string>{}; },
      [](ProgramQuery& q) { q.hide_adult = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so that a change is judged alone and one that has no effect cannot
    // hide behind an earlier one.
    ProgramQuery changed = base;
    changes[i](changed);
    // The number in the message counts from 0, so "change 4" is the one that sets context_at_ms.
    EXPECT_NE(key(guide_program_query_key(changed, 7)), base_key) << "change " << i;
  }
}

TEST(GuideSearch, TokensAndTheirClauses) {
  // Full-width "News", a space and 24/7: NFKC and lower case (the stored search texts are
  // folded the same way), runs of letters and numbers.
  EXPECT_EQ(guide_search_tokens("\xef\xbc\xae\xef\xbd\x85\xef\xbd\x97\xef\xbd\x93 24/7"),
            (std::vector<std::string>{"news", "24", "7"}));
  // The hyphen and the blanks only separate; equal tokens are not merged.
  EXPECT_EQ(guide_search_tokens("a-a  A"), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_TRUE(guide_search_tokens(" -- ").empty());

  // Three values stand in for parameters a query has already bound, so the first token must become
  // ?4.
  catalog::QueryParams params = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
  std::string sql = "SELECT 1";
  // The capital in "News" comes through unchanged: the clause builder does not fold, so its
  // callers must pass tokens from guide_search_tokens to match the folded stored text.
  append_program_search_clauses({"News", "24"}, sql, params);
  EXPECT_EQ(sql, "SELECT 1 AND instr(p.search_text,?4)>0 AND instr(p.search_text,?5)>0");
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[3], database::Value(std::string("News")));
  EXPECT_EQ(params[4], database::Value(std::string("24")));
  // Only the SQL is cleared. The five parameters stay, so the next token is ?6.
  sql.clear();
  append_channel_search_clauses({"x"}, sql, params);
  EXPECT_EQ(sql, " AND instr(search_names,?6)>0");

  std::vector<std::string> placeholders;
  // params already holds six values, yet the placeholders start at ?3, because the numbering
  // follows the argument alone.
  append_location_placeholders({"NO", "SE"}, 3, params, placeholders);
  EXPECT_EQ(placeholders, (std::vector<std::string>{"?3", "?4"}));
  EXPECT_EQ(params.back(), database::Value(std::string("SE")));
}

TEST(GuideHex, TwoLowercaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(to_lower_hex(bytes), "00ab");
  EXPECT_EQ(to_lower_hex({}), "");
}

TEST(GuideCategories, TheTwoStoredForms) {
  // Two forms come out of one list. The JSON objects keep the spelling given, trimmed only at the
  // ends, while the key holds the folded pairs used for comparing. The repeated Movie without a
  // language collapses, but Movie with "de" stays as a category of its own.
  auto encoded = encode_guide_categories({{"Sports", "EN"}, {"Movie", std::nullopt}, {" Movie ", "de"},
                                          {"Movie", std::nullopt}, {"Pay\xe3\x80\x80Per  View", std::nullopt}});
  ASSERT_TRUE(encoded.has_value());
  // The objects checked, trimmed, without repeats of one canonical category, in key order; the
  // key NFKC, lower case and single blanks.
  EXPECT_EQ(encoded->json,
            R"([{"text":"Movie"},{"text":"Movie","language":"de"},{"text":"Pay)" "\xe3\x80\x80" R"(Per  View"},)"
            R"({"text":"Sports","language":"EN"}])");
  // A missing language is written as null and sorts before a present one, so ["movie",null] comes
  // ahead of ["movie","de"].
  EXPECT_EQ(encoded->key, R"([["movie",null],["movie","de"],["pay per view",null],["sports","en"]])");
  // What the encoder writes must pass the strict reader, or stored keys could not be read back.
  EXPECT_EQ(read_canonical_category_key(encoded->key).value().size(), 4u);
  EXPECT_EQ(encode_guide_categories({}).value().key, "[]");
  EXPECT_EQ(read_category_key("[]").value().size(), 0u);
  EXPECT_EQ(encode_guide_categories({{" \t", std::nullopt}}).error().code, "guide-invalid-category");

  // One pair more than the 32 categories allowed. The names run from c100 to c132, all three
  // digits long, so byte order equals counting order and the count alone makes the list
  // non-canonical.
  std::string pairs_33 = "[";
  for (int i = 0; i < 33; ++i) pairs_33 += std::string(i ? "," : "") + "[\"c" + std::to_string(100 + i) + "\",null]";
  pairs_33 += "]";
  // Sets two readers against each other: read_category_key asks only for a list of text and
  // language pairs, while read_canonical_category_key also refuses any spelling, order or repeat
  // that the encoder would not write.
  const struct {
    std::string stored;
    bool reads;  // as a pair list; none of these is canonical
  } refused[] = {
      {R"([["Movie"]])", false},
      {R"([{"text":"Movie"}])", false},
      {R"([["Movie",null,1]])", false},
      {R"([["Movie",1]])", false},
      {R"({"a":1})", false},
      {R"([["movie",null], ["sports",null]])", true},  // a blank after a comma
      {R"([["sports",null],["movie",null]])", true},   // out of order
      {R"([["movie",null],["movie",null]])", true},    // a repeated pair
      {R"([["movie","DE"]])", true},                   // language not lower-cased
      {R"([["Movie",null]])", true},                   // text not lower-cased
      {R"([["mo\u0076ie",null]])", true},              // an escape the writer never uses
      {pairs_33, true},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read_category_key(c.stored).has_value(), c.reads) << c.stored;
    EXPECT_EQ(read_canonical_category_key(c.stored).error().code, "guide-invalid-stored-category") << c.stored;
  }
  // Valid JSON for an empty list, but 65,538 bytes long and not the encoder's plain [].
  EXPECT_EQ(read_canonical_category_key("[" + std::string(65'536, ' ') + "]").error().code,
            "guide-invalid-stored-category");

  EXPECT_EQ(read_categories_json(R"([{"text":"News","language":"en"},{"text":"x"}])").value(),
            (std::vector<GuideCategory>{{"News", "en"}, {"x", std::nullopt}}));
  // Entries must be objects; a bare string is refused and not taken as the text.
  EXPECT_FALSE(read_categories_json(R"(["News"])").has_value());
}

TEST(GuideCategories, RulesNormalizationAndSearchText) {
  const std::string text_512(512, 'a');
  // Shared by all the cases below, as each accepted category is appended to it.
  std::vector<GuideCategory> list;
  // Text may hold a tab but not other control characters such as U+0085 or 0x7F, and 513 bytes is
  // one too many. In a language the parts are joined by a hyphen, not an underscore. Some literals
  // are split because a hex escape would otherwise swallow the letter after it, as with \x85
  // followed by b.
  const struct {
    std::string text;
    std::optional<std::string> language;
    std::string answer;
  } checks[] = {
      {std::string(513, 'a'), std::nullopt, "Guide category text is empty, invalid or too long."},
      {"  ", std::nullopt, "Guide category text is empty, invalid or too long."},
      {"a\xc2\x85" "b", std::nullopt, "Guide category text is empty, invalid or too long."},
      {"a\x7f", std::nullopt, "Guide category text is empty, invalid or too long."},
      {"a\tb", std::nullopt, "ok"},
      {"x", "en", "ok"},
      {"x", "pt-BR", "ok"},
      {"x", "zh-Hant", "ok"},
      {"x", "", "Guide category language is invalid."},
      {"x", "en_US", "Guide category language is invalid."},
      {"x", "fran\xc3\xa7" "ais", "Guide category language is invalid."},
      {"x", std::string(33, 'a'), "Guide category language is invalid."},
  };
  for (const auto& c : checks) {
    // Keeps an absent language, which is allowed, apart from an empty one, which is refused.
    const auto language = c.language ? std::optional<std::string_view>(*c.language) : std::nullopt;
    const auto answer = check_guide_category(list, c.text, language);
    // The error here is a plain sentence and not a coded error; category_error makes the coded
    // form from it.
    EXPECT_EQ(answer ? "ok" : answer.error(), c.answer) << c.text;
  }
  // The four are the cases answered "ok".
  EXPECT_EQ(list.size(), 4u);  // a refused category is not appended

  std::vector<GuideCategory> bytes;  // eight of 512 bytes reach 4,096; the ninth passes it
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(check_guide_category(bytes, text_512, std::nullopt).has_value());
  // Only eight entries are held, far from the count limit, so the bytes alone cause the refusal.
  EXPECT_EQ(check_guide_category(bytes, text_512, std::nullopt).error(), "Guide program exceeds its category byte limit.");
  EXPECT_EQ(category_error("Guide program exceeds its category byte limit.").code, "guide-category-byte-limit");
  // Filled directly to 32 one-byte texts, which leaves the byte total small and isolates the count
  // limit.
  std::vector<GuideCategory> full(32, GuideCategory{"x", std::nullopt});
  EXPECT_EQ(check_guide_category(full, "x", std::nullopt).error(), "Guide program exceeds its category count limit.");
  // The 33 entries are identical and would collapse to one, so the refusal shows that they are
  // counted before repeats are dropped.
  EXPECT_EQ(normalize_guide_categories(std::vector<GuideCategory>(33, GuideCategory{"x", std::nullopt})).error(),
            "Guide program exceeds its category count limit.");

  EXPECT_EQ(normalize_category_text("\xef\xbc\xae\xef\xbc\xa5\xef\xbc\xb7\xef\xbc\xb3"), "news");
  EXPECT_EQ(normalize_category_text("Science  &  Nature"), "science & nature");
  // Repeats are found by the folded text and the language, and the first spelling is the one kept:
  // "News" survives " news " and "NEWS", while the "en" entry is separate.
  EXPECT_EQ(normalize_guide_categories({{"News", std::nullopt}, {" news ", std::nullopt}, {"NEWS", std::nullopt},
                                        {"News", "en"}})
                .value(),
            (std::vector<GuideCategory>{{"News", std::nullopt}, {"News", "en"}}));
  // The key sorts by itself, so the order of the input list does not matter.
  EXPECT_EQ(guide_categories_key({{"Sport", "EN"}, {"News", std::nullopt}}), R"([["news",null],["sport","en"]])");

  const auto kids = normalize_guide_categories({{"Kids", std::nullopt}, {"kids", std::nullopt}}).value();
  EXPECT_EQ(kids, (std::vector<GuideCategory>{{"Kids", std::nullopt}}));
  // A category also adds related words, so a search for "children" finds a programme marked only
  // as Kids. The title comes first, then the categories with their added words.
  EXPECT_EQ(guide_program_search_text("Show", std::nullopt, kids), "show kids children children's childrens");
  EXPECT_EQ(guide_program_search_text("Toons", "Fun", {{"Animation", std::nullopt}}),
            "toons fun animation cartoon cartoons");
  EXPECT_EQ(guide_program_search_text("\xef\xbc\xa1", "B  C", {}), "a b c");
}

// The pay-per-view and sports SQL functions read the stored categories_json as it is written.
TEST(GuideCategories, TheCatalogFunctionsReadTheStoredObjects) {
  auto connection = database::Connection::open(":memory:", database::Connection::Mode::ReadWrite);
  ASSERT_TRUE(connection.has_value());
  // The SQL function exists only on the connection it is registered on, so this has to come before
  // the queries.
  ASSERT_TRUE(catalog::register_ppv_functions(*connection).has_value());
  const auto ppv = encode_guide_categories({{"Sports", "en"}, {"Pay Per View", std::nullopt}}).value();
  const auto plain = encode_guide_categories({{"Sports", "en"}}).value();
  for (const auto& [categories, expected] : {std::pair{ppv.json, 1}, std::pair{plain.json, 0}}) {
    // The title is the same in both rounds, so the difference between 1 and 0 comes from the
    // categories alone.
    auto answer = database::query_value<std::int64_t>(*connection, "SELECT zorv_ppv_program('Fight Night',?1)",
                                                      {std::string_view(categories)});
    ASSERT_TRUE(answer.has_value()) << categories;
    EXPECT_EQ(*answer, expected) << categories;
  }
  // The pair form of the key is no category list for them.
  EXPECT_FALSE(database::query_value<std::int64_t>(*connection, "SELECT zorv_ppv_program('x',?1)",
                                                   {std::string_view(ppv.key)})
                   .has_value());
}

// One rule with two outcomes: read_http_validator turns an unusable value into an absent one,
// while validate_guide_validators reports an error for it. Unusable means empty, over 1,024 bytes,
// or holding control or non-ASCII characters.
TEST(GuideValidators, ReadAsAbsentButRefusedWhenStored) {
  const std::string longest(1024, 'e');
  const std::string too_long(1025, 'e');
  EXPECT_EQ(read_http_validator(longest), longest);
  EXPECT_EQ(read_http_validator(too_long), std::nullopt);
  EXPECT_EQ(read_http_validator("W/\"a\tb\""), std::nullopt);
  EXPECT_EQ(read_http_validator(""), std::nullopt);
  EXPECT_EQ(read_http_validator("\xc3\xa9"), std::nullopt);
  // The two validators are independent; one may be present without the other.
  EXPECT_EQ(read_http_validators("\"v1\"", std::nullopt), (HttpValidators{"\"v1\"", std::nullopt}));

  EXPECT_TRUE(validate_guide_validators(std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(validate_guide_validators("\"v1\"", "Sat, 19 Dec 2026 06:00:00 GMT").has_value());
  EXPECT_EQ(validate_guide_validators(too_long, std::nullopt).error().code, "guide-validator-invalid");
  EXPECT_EQ(validate_guide_validators(std::nullopt, "a\x7f").error().code, "guide-validator-invalid");
  // An empty string is a value and is refused, so a missing validator must be passed as nullopt.
  EXPECT_EQ(validate_guide_validators(std::string(), std::nullopt).error().code, "guide-validator-invalid");
}

}  // namespace
}  // namespace zorvex::guide
