#include "accounts/paid_channel_name_words.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex::accounts {
namespace {

std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  auto sequence = paid_channel_name_words(name);
  while (auto word = sequence.next()) words.push_back(*word);
  return words;
}

TEST(PaidChannelNameWords, SplitsLowerCasesAndDropsQualityTags) {
  const struct {
    std::string_view name;
    std::vector<std::string> words;
  } cases[] = {
      {"Eurosport HD", {"eurosport"}},
      {"Sky Sports 1 (4K)", {"sky", "sports", "1"}},
      {"HD | 60fps", {}},
      {"T\xc3\xa9l\xc3\xa9 Sud", {"t\xc3\xa9l\xc3\xa9", "sud"}},
      {"HDTV", {"hdtv"}},
      {"Canal+ FHD", {"canal"}},
      {"BBC One 1080p uhd SD 30FPS", {"bbc", "one", "1080p"}},
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", {"\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.name), c.words) << c.name;
}

TEST(PaidChannelNameWords, TheConsumerMayStopEarly) {
  auto sequence = paid_channel_name_words("one two three");
  EXPECT_EQ(sequence.next(), "one");
  EXPECT_EQ(sequence.next(), "two");
}

}  // namespace
}  // namespace zorvex::accounts
