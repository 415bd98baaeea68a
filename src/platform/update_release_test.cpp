// The update check's records: the release document as the feed sends it (with everything it
// sends besides), and the version text.
#include "platform/update_release.h"

#include <gtest/gtest.h>

namespace zorvex::platform {
namespace {

std::string read_error(std::string_view text) {
  const auto release = record::read_text<GitHubRelease>(text);
  return release ? "<read>" : release.error().text();
}

TEST(UpdateRelease, AFeedDocumentWithExtraMembersReads) {
  const auto release = record::read_text<GitHubRelease>(R"({
    "url": "https://api.code.test/repos/o/r/releases/1", "id": 1, "author": {"login": "o", "id": 2},
    "tag_name": "v0.1.34", "name": null, "draft": false, "reactions": {"+1": 3},
    "assets": [{"url": "x", "id": 7, "uploader": {"login": "o"}, "name": "Zorvex-0.1.34.bin",
                "label": null, "state": "uploaded", "size": 1024, "digest": null,
                "browser_download_url": "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34.bin"}],
    "html_url": "https://code.test/o/r/releases/tag/v0.1.34"
  })");
  ASSERT_TRUE(release.has_value()) << release.error().text();
  EXPECT_EQ(release->tag_name, "v0.1.34");
  EXPECT_FALSE(release->name || release->body || release->published_at);
  EXPECT_FALSE(release->prerelease);
  EXPECT_EQ(release->html_url, "https://code.test/o/r/releases/tag/v0.1.34");
  ASSERT_EQ(release->assets.size(), 1u);
  EXPECT_EQ(release->assets[0].size, 1024u);
  EXPECT_EQ(release->assets[0].state, "uploaded");
  EXPECT_FALSE(release->assets[0].digest.has_value());
}

TEST(UpdateRelease, KnownMembersMustHaveTheirForm) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"tag_name":"v1.0.0"})", "<read>"},
      {R"({"name":"x"})", "missing field `tag_name` at line 1 column 12"},
      {R"({"tag_name":"v1","draft":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 26"},
      {R"({"tag_name":"v1","assets":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {R"({"tag_name":"v1","assets":[{"name":"a","size":1}]})",
       "missing field `browser_download_url` at line 1 column 48"},
      {R"({"tag_name":"v1","extra":[1,}])", "expected value at line 1 column 29"},  // skipped, still JSON
      {R"({"tag_name":"v1","tag_name":"v2"})", "duplicate field `tag_name` at line 1 column 28"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(UpdateRelease, VersionTripletsFormatAndOrder) {
  std::string text = "Zorvex/";
  format_version_triplet(text, {0, 1, 33});
  EXPECT_EQ(text, "Zorvex/0.1.33");
  text.clear();
  format_version_triplet(text, {18446744073709551615u, 0, 10});
  EXPECT_EQ(text, "18446744073709551615.0.10");
  EXPECT_LT((VersionTriplet{0, 1, 33}), (VersionTriplet{0, 1, 34}));
  EXPECT_LT((VersionTriplet{0, 9, 99}), (VersionTriplet{0, 10, 0}));
  EXPECT_GT((VersionTriplet{1, 0, 0}), (VersionTriplet{0, 99, 99}));
}

}  // namespace
}  // namespace zorvex::platform
