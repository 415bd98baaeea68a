// Secret fragments and provider display texts: which parts of an account's credentials count as
// secret, and which provider texts are refused because of them.
#include "accounts/secret_fragments.h"

#include <gtest/gtest.h>

namespace zorvex::accounts {
namespace {

std::vector<std::string> texts(const SecretFragments& fragments) {
  std::vector<std::string> out;
  for (const auto& fragment : fragments) out.emplace_back(fragment.reveal());
  return out;
}

Secret playlist(std::string url) { return Playlist{SensitiveString(std::move(url))}; }

TEST(SecretFragments, WhatEachAccountKindYields) {
  struct Case {
    Secret secret;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      // Path segments of a playlist address: user, password, file; "%20" also decoded.
      {playlist("https://p.test/alice/s3cret%20x/list.m3u"),
       {"https://p.test/alice/s3cret%20x/list.m3u", "alice", "s3cret%20x", "s3cret x", "list.m3u"}},
      // Format keys in any case add nothing, other keys add their decoded value, empty values nothing.
      {playlist("https://p.test/get.php?Output=ts&token=a%2Bb+c&TYPE=m3u_plus&empty=&format=x"),
       {"https://p.test/get.php?Output=ts&token=a%2Bb+c&TYPE=m3u_plus&empty=&format=x", "a+b c", "get.php"}},
      // An address that does not parse yields itself alone.
      {playlist("not a url/with/segments"), {"not a url/with/segments"}},
      // A decoded segment that is not UTF-8 is not added; a stray "%" is serialized as "%25".
      {playlist("https://p.test/%FF/100%"), {"https://p.test/%FF/100%", "%FF", "100%25", "100%"}},
      // player_api: login first, then the address; its path segments are not fragments.
      {Xtream{SensitiveString("https://x.test/base?key=k1"), SensitiveString("bob"), SensitiveString("pw")},
       {"bob", "pw", "https://x.test/base?key=k1", "k1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(split_url_components(c.secret)), c.fragments) << c.fragments.front();
  }
}

TEST(SecretFragments, DisplayTextRules) {
  const SecretFragments fragments =
      split_url_components(Xtream{SensitiveString("https://x.test"), SensitiveString("bob"), SensitiveString("")});
  const std::string refused = "account-display-metadata-invalid";
  struct Case {
    std::string text;
    std::size_t bound;
    bool allow_empty;
    std::string outcome;
  };
  const Case cases[] = {
      {"  News HD \u3000", 1024, false, "News HD"},
      {std::string(1024, 'a') + "  ", 1024, false, std::string(1024, 'a')},
      {std::string(1025, 'a'), 1024, false, refused},
      {"   ", 1024, false, refused},
      {"   ", 1024, true, ""},
      {"Bob's bobby channel", 1024, false, refused},  // the user name inside a longer word
      {"BOB TV", 1024, false, "BOB TV"},              // case-sensitive
      {"see http://x", 1024, false, refused},
      {"tab\there", 1024, false, refused},
      {"c1\u0085c2", 1024, false, refused},
      {"del\x7f", 1024, false, refused},
      {"Caf\u00e9 \u00a0", 1024, false, "Caf\u00e9"},  // U+00A0 is white space, not a control
  };
  for (const Case& c : cases) {
    const auto result = validate_display_text(fragments, c.text, c.bound, c.allow_empty);
    EXPECT_EQ(result ? *result : result.error().code, c.outcome) << c.text;
  }
  // The empty password is ignored as a fragment, so ordinary text passes.
  EXPECT_TRUE(validate_display_text(fragments, "Sports", 1024, false).has_value());
  EXPECT_FALSE(contains_secret_fragment(fragments, "Sports"));
  EXPECT_TRUE(contains_secret_fragment(fragments, " bob "));
  EXPECT_EQ(optional_display_text(fragments, " bob.epg "), std::nullopt);
  EXPECT_EQ(optional_display_text(fragments, " cnn.us "), "cnn.us");
  EXPECT_EQ(fallback_category(fragments, "bob's picks"), kFallbackCategory);
  EXPECT_EQ(fallback_category(fragments, ""), "");
  EXPECT_EQ(fallback_category(fragments, " Kids "), "Kids");
}

}  // namespace
}  // namespace zorvex::accounts
