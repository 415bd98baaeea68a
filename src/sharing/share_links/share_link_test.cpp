/*
 * Pins down which texts count as share links, which launch argument wins and how the inbox name is
 * built. The functions are pure, so each check compares a result with a literal or with another
 * result. The public host comes from the settings, so the table holds for whichever host is
 * configured there.
 */
#include "sharing/share_links/share_link.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace zorvex::sharing::share_links {
namespace {

TEST(ShareLink, RecognitionTable) {
  const std::string watch = "https://" + std::string(settings::kPublicWatchHost) + "/zorvex/watch";
  // `link` is the exact text expected back, or nullopt where the text must be refused.
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  // Where an escape is followed by "b" the literal is split, because b is a hexadecimal digit and
  // would otherwise become part of the escape. E2 80 83 is U+2003 and E3 80 80 is U+3000, both
  // trimmed at the ends.
  const std::vector<Case> cases = {
      {"  zorv://watch?c=1&n=News \n", "zorv://watch?c=1&n=News"},
      {"ZORV://WATCH?C=1", "ZORV://WATCH?C=1"},  // case kept
      {"zorv://watchlist", "zorv://watchlist"},  // only the prefix is tested
      {"zorv://watch ?c=1", std::nullopt},
      {"zorv://other", std::nullopt},
      {"zorv://watch?a=\tb", std::nullopt},
      {"zorv://watch?a=\nb", std::nullopt},
      {"zorv://watch?a=\xC2\x85" "b", std::nullopt},  // U+0085
      {"zorv://watch?a=\xC2\xA0" "b", std::nullopt},  // U+00A0
      {"zorv://watch?a=\x7f", std::nullopt},
      {"\xE2\x80\x83zorv://watch?x=1\xE3\x80\x80", "zorv://watch?x=1"},  // Unicode spaces trimmed
      {watch + "/#c=1", watch + "/#c=1"},
      {"HTTPS://" + std::string(settings::kPublicWatchHost) + "/Zorvex/Watch/#c=1",
       "HTTPS://" + std::string(settings::kPublicWatchHost) + "/Zorvex/Watch/#c=1"},
      {"http://" + std::string(settings::kPublicWatchHost) + "/zorvex/watch/#c=1", std::nullopt},
      {"https://elsewhere.example/zorvex/watch/#c=1", std::nullopt},
      {"zorv://watch?bad=\xff", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // The streamed text names the failing row, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(parse_share_link(c.text), c.link) << c.text;

  // 13 prefix characters and 5987 letters make exactly 6000 bytes, the longest link allowed; the
  // next check adds one more.
  const std::string longest = "zorv://watch?" + std::string(6000 - 13, 'a');
  EXPECT_EQ(parse_share_link(longest), longest);
  EXPECT_EQ(parse_share_link(longest + "a"), std::nullopt);
}

TEST(ShareLink, OnlyTheFirstLinkArgumentAfterTheProgramNameCounts) {
  // The program name is itself a valid link here, so a search starting at index 0 would return it
  // and fail the test.
  const std::vector<std::string_view> arguments = {"zorv://watch?self", "--serve", "zorv://watch?first",
                                                   "zorv://watch?second"};
  EXPECT_EQ(find_link_argument(arguments), "zorv://watch?first");
  const std::vector<std::string_view> none = {"zorvex", "zorv://other", "--port"};
  EXPECT_EQ(find_link_argument(none), std::nullopt);
}

TEST(ShareLink, InboxNamesDependOnTheExactDataDirectory) {
  EXPECT_EQ(link_inbox_class_name(std::nullopt), "ZorvexLinkInbox");
  const std::string a = link_inbox_class_name("/data/zorvex");
  // 15 characters of base name, the dash and 12 digits make 28.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(a.starts_with("ZorvexLinkInbox-"));
  // Index 16 is the first character after the dash, so only the digits are searched for anything
  // but lowercase hexadecimal.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  // A trailing slash or another letter case names a different inbox, since the text is hashed as
  // given.
  EXPECT_NE(a, link_inbox_class_name("/data/zorvex/"));
  EXPECT_NE(a, link_inbox_class_name("/data/Zorvex"));
  // SHA-256 of the empty text starts e3b0c44298fc.
  EXPECT_EQ(link_inbox_class_name(""), "ZorvexLinkInbox-e3b0c44298fc");
}

}  // namespace
}  // namespace zorvex::sharing::share_links
