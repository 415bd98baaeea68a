// The relay's small checks, each as a table with its boundary rows.
#include "sharing/lan/relay_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::sharing::lan {
namespace {

TEST(RelayChecks, PlaylistTypesAndBodies) {
  // Case and parameter together: cut at ';', then lowered to "application/x-mpegurl", which is in
  // the table.
  EXPECT_TRUE(is_playlist_content_type("Application/X-MpegURL; charset=utf-8"));
  EXPECT_TRUE(is_playlist_content_type(" audio/mpegurl "));
  // One extra letter: the type must match whole, not as a prefix.
  EXPECT_FALSE(is_playlist_content_type("application/vnd.apple.mpegurlx"));
  EXPECT_FALSE(is_playlist_content_type("video/mp2t"));
  EXPECT_TRUE(starts_playlist("#EXTM3U\n"));
  EXPECT_TRUE(starts_playlist("\xEF\xBB\xBF#EXTM3U"));
  EXPECT_FALSE(starts_playlist("#EXTM3"));
  // Unlike a media type, a body is not trimmed, so a leading space hides the tag.
  EXPECT_FALSE(starts_playlist(" #EXTM3U"));
}

TEST(RelayChecks, UpstreamAddressesAndHeaderValues) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://stream.test/a", true},  {"HTTP://stream.test:8080/a", true}, {"https://user@stream.test/a", false},
      {"https://u:p@stream.test/a", false}, {"ftp://stream.test/a", false},  {"data:text/plain,x", false},
  };
  for (const auto& [text, accepted] : urls) {
    const auto url = discovery::parse_url(text);
    // Each text must parse, so a false row shows the check refusing it, not the parser; stopping
    // here also protects the dereference below.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(check_relay_upstream_url(*url).has_value(), accepted) << text;
  }
  EXPECT_EQ(usable_header_value(std::string_view("video/mp2t")), "video/mp2t");
  // An empty value comes back present but empty, distinct from the absent one in the last row.
  EXPECT_EQ(usable_header_value(std::string_view("")), "");
  EXPECT_EQ(usable_header_value(std::string_view("a\tb")), "a\tb");
  // Both bytes of the UTF-8 letter lie above 0x7E; the value is refused whole, not stripped.
  EXPECT_EQ(usable_header_value(std::string_view("caf\xC3\xA9")), std::nullopt);
  EXPECT_EQ(usable_header_value(std::string_view("a\rb")), std::nullopt);
  // One byte past the 256 limit.
  EXPECT_EQ(usable_header_value(std::string(257, 'a')), std::nullopt);
  EXPECT_EQ(usable_header_value(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorvex::sharing::lan
