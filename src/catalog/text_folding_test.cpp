// The folded forms every catalog comparison goes through: case, compatibility forms, accents,
// separators and scripts.
#include "catalog/text_folding.h"

#include <gtest/gtest.h>

namespace zorvex::catalog {
namespace {

TEST(TextFolding, NfkcNormalizeFoldsCompatibilityFormsAndCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"BBC One HD", "bbc one hd"},
      {"\xEF\xBC\xAE\xEF\xBC\xA2\xEF\xBC\xA1", "nba"},          // full-width NBA
      {"\xEF\xAC\x81lm", "film"},                                // ligature fi
      {"\xE2\x85\xA0\xE2\x85\xA1", "iii"},                       // Roman numerals I, II
      {"Cafe\xCC\x81", "caf\xC3\xA9"},                           // e + combining acute composes
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma at the end
      {"\xD0\x9F\xD0\x95\xD0\xA0\xD0\x92\xD0\xAB\xD0\x99", "\xD0\xBF\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9"},
      {"\xE2\x91\xA0 Sport", "1 sport"},                         // circled digit one
      {"\xC3\x9F", "\xC3\x9F"},                                  // ß stays: lower case, no folding
      {"\xE3\x83\x86\xE3\x83\xAC\xE3\x83\x93", "\xE3\x83\x86\xE3\x83\xAC\xE3\x83\x93"},  // テレビ
      {"\xEF\xBD\xB1", "\xE3\x82\xA2"},                          // half-width katakana A
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(nfkc_normalize(text), folded) << text;
}

TEST(TextFolding, CollapseSearchWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\xC2\xA0\xE3\x80\x80\xEF\xBB\xBF", ""},              // only separators
      {"  Kids  \t TV ", "kids tv"},
      {"\xEF\xBB\xBFNews\xEF\xBB\xBF", "news"},                     // U+FEFF at both ends goes
      {"a\xC2\x85" "b", "a\xC2\x85" "b"},                           // U+0085 is an ordinary character
      {"\xC2\x85", "\xC2\x85"},
      {"one\xE2\x80\xAFtwo\xE2\x81\x9Fthree\xE1\x9A\x80" "four", "one two three four"},
      {"x\xE2\x80\x8By", "x\xE2\x80\x8By"},                         // zero-width space is no separator
  };
  for (const auto& [text, collapsed] : cases) EXPECT_EQ(collapse_search_words(text), collapsed) << text;
}

TEST(TextFolding, TrimsKeepInnerRuns) {
  EXPECT_EQ(trim_search_separators("\xEF\xBB\xBF a  b \xE2\x80\x80"), "a  b");
  EXPECT_EQ(trim_search_separators("\xC2\x85" "a\xC2\x85"), "\xC2\x85" "a\xC2\x85");
  EXPECT_EQ(trim_white_space("\xC2\x85 a b\t"), "a b");  // U+0085 is white space here
  EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
}

TEST(TextFolding, FirstWordAndNonBlankText) {
  EXPECT_EQ(first_word("  Deutschland HD"), "Deutschland");
  EXPECT_EQ(first_word("EX-YU\xE2\x80\x82Kids"), "EX-YU");  // U+2002 ends a word
  EXPECT_EQ(first_word(" \t "), "");
  EXPECT_EQ(non_blank_text(" a\t"), std::optional<std::string>(" a\t"));  // kept untrimmed
  EXPECT_EQ(non_blank_text(" \xC2\xA0 "), std::nullopt);
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
}

TEST(TextFolding, LetterNumberTokens) {
  using Tokens = std::vector<std::string>;
  const std::pair<std::string_view, Tokens> cases[] = {
      {"", {}},
      {"--", {}},
      {"NFL RedZone", {"nfl", "redzone"}},
      {"NFLRedZone", {"nflredzone"}},
      {"Women's National Basketball Association", {"women", "s", "national", "basketball", "association"}},
      {"\xEF\xBC\xAE\xEF\xBC\xA2\xEF\xBC\xA1", {"nba"}},
      {"Caf\xC3\xA9-Sport_24", {"caf\xC3\xA9", "sport", "24"}},
      {"\xD9\x85\xD8\xA8\xD8\xA7\xD8\xB1\xD8\xA7\xD8\xA9 \xD9\xA1\xD9\xA2", {"\xD9\x85\xD8\xA8\xD8\xA7\xD8\xB1\xD8\xA7\xD8\xA9", "\xD9\xA1\xD9\xA2"}},
      {"\xE8\xB6\xB3\xE7\x90\x83\xE3\x80\x81\xE7\xAF\xAE\xE7\x90\x83", {"\xE8\xB6\xB3\xE7\x90\x83", "\xE7\xAF\xAE\xE7\x90\x83"}},
      {"\xC2\xBD time", {"1", "2", "time"}},  // ½ decomposes to 1⁄2, the fraction slash separates
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(letter_number_tokens(text), tokens) << text;
}

TEST(TextFolding, LetterNumberRunsDoNotFold) {
  using Runs = std::vector<std::string_view>;
  EXPECT_EQ(letter_number_runs("NFL-RedZone 24/7"), (Runs{"NFL", "RedZone", "24", "7"}));
  EXPECT_EQ(letter_number_runs("\xEF\xBC\xAE\xEF\xBC\xA2 x"), (Runs{"\xEF\xBC\xAE\xEF\xBC\xA2", "x"}));
  EXPECT_EQ(letter_number_runs(" - "), Runs{});
}

TEST(TextFolding, AsciiShortPathAgreesWithTheUnicodePath) {
  // The same words with one non-ASCII character appended take the long path.
  for (std::string_view text : {"NBA TV: Live!", "a.b-c_d 1/2", "  ESPN2 (HD)  ", "PPV1..ppv 24"}) {
    auto tokens = letter_number_tokens(text);
    auto long_path = letter_number_tokens(std::string(text) + " \xC3\xA9");
    ASSERT_FALSE(long_path.empty());
    EXPECT_EQ(long_path.back(), "\xC3\xA9");
    long_path.pop_back();
    EXPECT_EQ(tokens, long_path) << text;
  }
}

TEST(TextFolding, FoldDiacritics) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Saint Barth\xC3\xA9lemy", "saintbarthelemy"},
      {"Cocos (Keeling) Islands", "cocoskeelingislands"},
      {"C\xC3\xB4te d'Ivoire", "cotedivoire"},
      {"\xC3\x80\xC3\x81\xC3\x82\xC3\x83\xC3\x84\xC3\x85\xC3\x87\xC3\x88\xC3\x8F\xC3\x91\xC3\x96\xC3\x99\xC3\x9C", "aaaaaaceinouu"},
      {"\xC3\xA0\xC3\xA7\xC3\xA9\xC3\xAF\xC3\xB1\xC3\xB6\xC3\xB9\xC3\xBC", "aceinouu"},
      // Æ Ð × Ø Ý Þ ß æ ð ÷ ø ý þ ÿ are dropped, as are digits, other scripts and marks.
      {"\xC3\x86\xC3\x90\xC3\x97\xC3\x98\xC3\x9D\xC3\x9E\xC3\x9F\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBD\xC3\xBE\xC3\xBF", ""},
      {"UK 24/7 \xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F", "uk"},
      {"Espan\xCC\x83" "a", "espana"},  // a decomposed tilde is dropped, the base letter stays
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(fold_diacritics(text), folded) << text;
}

TEST(TextFolding, NormalizeSpacingKeepsCase) {
  EXPECT_EQ(normalize_spacing("  Kids \t\xC2\xA0 Zone\n"), "Kids Zone");
  EXPECT_EQ(normalize_spacing("\xEF\xBC\xAB" "ids"), "Kids");  // full-width K
  EXPECT_EQ(normalize_spacing("a\xC2\x85" "b"), "a b");
}

TEST(TextFolding, ControlCharacters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", false}, {"tab\there", true}, {std::string_view("nul\0", 4), true}, {"del\x7F", true},
      {"c1\xC2\x80", true}, {"c1\xC2\x9F", true}, {"nbsp\xC2\xA0", false}, {"nel\xC2\x85", true},
  };
  for (const auto& [text, has] : cases) EXPECT_EQ(has_control_character(text), has) << text;
}

TEST(TextFolding, BrokenUtf8FoldsWithoutFailing) {
  EXPECT_EQ(letter_number_tokens("ab\xFF" "cd\xC3"), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(collapse_search_words(" \xFF "), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvex::catalog
