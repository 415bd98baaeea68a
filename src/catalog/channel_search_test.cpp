// The words the catalog adds to a channel's own texts, and the in-memory search of one record.
#include "catalog/channel_search.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::catalog {
namespace {

TEST(ChannelSearch, ProviderNetworkWord) {
  // Near misses stand beside the exact ids: "ABC.usa" is one byte too long and "FOX.us" differs
  // only in case, so neither may yield a word.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, ""},
      {"ABC.us", "abc"},
      {"CBS.us", "cbs"},
      {"NBC.us", "nbc"},
      {"Fox.us", "fox"},
      {"ABC.us@East", "abc"},
      {"ABC.us@a_b-c.1", "abc"},
      {"ABC.us@9", "abc"},
      {"ABC.us@", ""},             // empty suffix
      {"ABC.us@-East", ""},        // suffix must start with a letter or digit
      {"ABC.us@East West", ""},    // no spaces in a suffix
      {"ABC.us@E@st", ""},         // a second at sign is no suffix character
      {"ABC.usa", ""},
      {"ABC.usa@East", ""},
      {"abc.us", ""},
      {"FOX.us", ""},
      {"fox.us", ""},
      {"", ""},
  };
  for (const auto& [id, word] : cases) EXPECT_EQ(provider_network_word(id), word) << id.value_or("<none>");
  // The limit of 256 counts the suffix without its "@"; one more byte voids the whole id.
  EXPECT_EQ(provider_network_word("ABC.us@" + std::string(256, 'x')), "abc");
  EXPECT_EQ(provider_network_word("ABC.us@" + std::string(257, 'x')), "");
}

TEST(ChannelSearch, CategoryAliasText) {
  // Each expected text leaves out the category's own word and keeps the table's order, so
  // "children" still starts with "kids". Case, outer spacing and full-width letters are folded
  // away before the comparison.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kids", "children\nchildren's\nchildrens"},
      {"  KIDS \t", "children\nchildren's\nchildrens"},
      {"children's", "kids\nchildren\nchildrens"},
      {"Childrens", "kids\nchildren\nchildren's"},
      {"children", "kids\nchildren's\nchildrens"},
      {"cartoons", "animation\ncartoon"},
      {"\xEF\xBC\xA1nimation", "cartoon\ncartoons"},  // full-width A
      {"kids and family", ""},
      {"children\xE2\x80\x99s", ""},  // a typographic apostrophe is another word
      {"", ""},
      {"news", ""},
  };
  for (const auto& [category, aliases] : cases) EXPECT_EQ(category_alias_text(category), aliases) << category;
}

TEST(ChannelSearch, ExpandGuideCategory) {
  // Unlike the aliases, an expansion includes the matched word itself and joins with spaces. A
  // category that matches no group must come back unchanged, which is why "Kids" keeps its
  // capital.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kids", "kids children children's childrens"},
      {"children's", "kids children children's childrens"},
      {"childrens", "kids children children's childrens"},
      {" kids\t", "kids children children's childrens"},  // spacing is normalised before comparing
      {"Kids", "Kids"},                                   // case-sensitive
      {"children\xE2\x80\x99s", "children\xE2\x80\x99s"},
      {"cartoons", "animation cartoon cartoons"},
      {"animation", "animation cartoon cartoons"},
      {"kids and family", "kids and family"},
      {"", ""},
  };
  for (const auto& [category, expansion] : cases) EXPECT_EQ(expand_guide_category(category), expansion) << category;
}

TEST(ChannelSearch, GeographyLabels) {
  // A code without a label comes back as itself. "GB" shows this for countries, where "UK" is the
  // labelled code, and "US" as a state shows that the two tables are not mixed.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"country", "US", "United States"},
      {"country", "UK", "United Kingdom"},
      {"country", "GB", "GB"},
      {"state", "US-AK", "Alaska"},
      {"state", "UK-ABD", "Aberdeenshire"},
      {"state", "US-ZZ", "US-ZZ"},
      {"state", "US", "US"},
      {"region", "US", "US"},  // regions have no labels
      {"city", "US", "US"},
  };
  for (const auto& [kind, value, label] : cases) EXPECT_EQ(geography_label(kind, value), label) << kind << value;
}

TEST(ChannelSearch, GeographySearchText) {
  EXPECT_EQ(geography_search_text("US", "West", std::nullopt), "us united states west west");
  // The state is the third argument but its words come directly after the country's.
  EXPECT_EQ(geography_search_text("CA", std::nullopt, "CA-BC"), "ca canada ca-bc british columbia");
  EXPECT_EQ(geography_search_text(std::nullopt, std::nullopt, std::nullopt), "");
  // Folding lowers the case but keeps the accent, so the label still holds its two-byte \xC3\xA9.
  EXPECT_EQ(geography_search_text("BL", std::nullopt, std::nullopt), "bl saint barth\xC3\xA9lemy");
  // Codes without labels appear twice, once as the value and once as their own label; with all
  // three present the order is country, state, region.
  EXPECT_EQ(geography_search_text("QQ", "X", "QQ-1"), "qq qq qq-1 qq-1 x x");
}

TEST(ChannelSearch, ChannelMatchesSearch) {
  // The full-width letters fold to "abc", so the search text becomes "abc news live kids abc us
  // united states us-ak alaska north north". The substring cases below can be checked against it.
  const auto record = boost::json::parse(
      R"({"name":"ＡＢＣ News Live","category":"Kids","providerId":"ABC.us@East",)"
      R"("geography":{"country":"US","state":"US-AK","region":"North"}})");
  // Each route to a match has a case: an empty query after trimming, a substring, the whole
  // provider id, and the aliases. "cartoons" fails because it belongs to the other keyword group.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"\xEF\xBB\xBF news live \xE3\x80\x80", true},  // trimmed, folded
      {"abc news", true},
      {"ABC NEWS", true},
      {"abc  news", false},                     // inner runs stay in the substring test
      {"kids abc", true},                       // crosses from category into the network word
      {"alaska", true},
      {"united states", true},
      {"north", true},
      {"abc.us@east", true},                    // equals the folded provider id
      {"children's", true},                     // the category's aliases
      {"  CHILDRENS ", true},
      {"cartoons", false},
      {"sports", false},
  };
  for (const auto& [query, matches] : cases) {
    const auto result = channel_matches_search(record, query);
    // Must hold before the result is dereferenced below; reading the value of a failed result is
    // undefined.
    ASSERT_TRUE(result.has_value()) << query;
    EXPECT_EQ(*result, matches) << query;
  }
}

TEST(ChannelSearch, ChannelMatchesSearchRefusals) {
  const auto valid = boost::json::parse(R"({"name":"A","category":"B"})");
  // The first three cases pair a good record with a bad query: one byte too long, a tab, and
  // U+0085 as its two UTF-8 bytes. That literal is split because "b" is a hex digit and would be
  // read into the \x85 escape. The others pair a good query with a bad record, the last of them an
  // array with no members to read.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name":"A","category":"B"})", std::string(257, 'a')},
      {R"({"name":"A","category":"B"})", "a\tb"},
      {R"({"name":"A","category":"B"})", "a\xC2\x85" "b"},
      {R"({"name":1,"category":"B"})", "a"},
      {R"({"category":"B"})", "a"},
      {R"({"name":"A","category":null})", "a"},
      {R"(["A","B"])", "a"},
  };
  for (const auto& [json, query] : cases) {
    const auto result = channel_matches_search(boost::json::parse(json), query);
    ASSERT_FALSE(result.has_value()) << json << " " << query;
    EXPECT_EQ(result.error().code, "catalog-query-invalid");
  }
  // Exactly 256 bytes pass the limit, and the spaces then trim to an empty query, which matches
  // every valid record.
  EXPECT_TRUE(channel_matches_search(valid, std::string(256, ' ')).value());
  // Members of the wrong type besides name and category simply do not count.
  const auto odd = boost::json::parse(R"({"name":"A","category":"B","providerId":7,"geography":{"country":1}})");
  // The number 7 is read as no provider id at all, not as the text "7".
  EXPECT_FALSE(channel_matches_search(odd, "7").value());
  // The badly typed members do not spoil the record: "b" is still found in the folded category.
  EXPECT_TRUE(channel_matches_search(odd, "b").value());
}

}  // namespace
}  // namespace zorvex::catalog
