// The shared playlist address rewrite: which addresses count as plain web addresses, and that the
// rewrite hands every resolved address to the caller's mapping, whose judgement and codes win.
// The line and bound rules are covered through the relay's rewriter tests.
#include "discovery/hls_address_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::discovery {
namespace {

TEST(HlsAddressRewrite, PlainWebAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://cdn.test/a.ts", true},   {"https://cdn.test:8443/a.ts?x=1", true},
      {"ftp://cdn.test/a.ts", false},   {"https://user@cdn.test/a.ts", false},
      {"https://:pw@cdn.test/a.ts", false}, {"file:///etc/passwd", false},
      {"data:text/plain,x", false},
  };
  for (const auto& [text, plain] : cases) {
    const auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_plain_web_address(*url), plain) << text;
  }
}

TEST(HlsAddressRewrite, TheMappingJudgesEveryResolvedAddress) {
  const Url base = *parse_url("https://stream.test/live/index.m3u8");
  std::vector<std::string> seen;
  const ManifestTarget target = [&seen](const Url& upstream) -> Result<std::string> {
    seen.push_back(upstream.href());
    if (!is_plain_web_address(upstream)) return fail("caller-refused");
    return "/m/" + std::to_string(seen.size());
  };
  auto rewritten = rewrite_manifest_addresses("\xEF\xBB\xBF#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n\n seg.ts\n", base, target);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, "#EXTM3U\n#EXT-X-MAP:URI=\"/m/1\"\n\n/m/2\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"https://stream.test/live/init.mp4", "https://stream.test/live/seg.ts"}));

  seen.clear();
  auto refused = rewrite_manifest_addresses("#EXTM3U\nok.ts\nftp://cdn.test/x.ts\n", base, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "caller-refused");
  EXPECT_EQ(seen.size(), 2u);
  auto unresolvable = rewrite_manifest_addresses("#EXTM3U\nhttp://[bad/x.ts\n", base, target);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().code, "manifest-uri-invalid");
}

}  // namespace
}  // namespace zorvex::discovery
