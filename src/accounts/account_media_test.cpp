// The words of account channel names and the account channel record's JSON form.
#include "accounts/account_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::accounts {
namespace {

TEST(ChannelNameWords, RunsOfLettersAndDigitsLowerCasedWithoutQualityWords) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"ESPN HD", {"espn"}},
      {"Sky Sports 4K", {"sky", "sports"}},
      {"CNN-International (60FPS) fhd UHD sd 30fps", {"cnn", "international"}},
      {"Channel 5", {"channel", "5"}},
      {"HDTV", {"hdtv"}},  // only whole words are quality words
      {"ÉCOLE Tv", {"école", "tv"}},
      {"ΟΔΥΣΣΕΑΣ", {"οδυσσεας"}},  // full lower case, final sigma included
      {"Straße", {"straße"}},
      {"قناة ٣", {"قناة", "٣"}},
      {"a\xff" "b", {"a", "b"}},  // a broken byte separates
      {"", {}},
      {" -- ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_name_words(c.name), c.words) << c.name;
}

TEST(AccountMediaEntry, WritesItsKeysInOrderWithNullForAbsentTexts) {
  EXPECT_EQ(record::write_text(AccountMediaEntry{"c1", "One", "News", std::nullopt, "one.us", "ref-1"}),
            R"({"id":"c1","name":"One","category":"News","providerId":null,"epgId":"one.us","streamReference":"ref-1"})");
}

}  // namespace
}  // namespace zorvex::accounts
