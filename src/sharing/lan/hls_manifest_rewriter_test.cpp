// The playlist rewriter with a recording target: what is rewritten, what is copied, the bounds,
// and the refusals.
#include "sharing/lan/hls_manifest_rewriter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zorvex::sharing::lan {
namespace {

// Maps each upstream address to "/t/<n>" (the same address to the same n) and records it.
struct Recorder {
  std::map<std::string, int> seen;
  ManifestTarget target() {
    return [this](const discovery::Url& url) -> Result<std::string> {
      const auto [at, added] = seen.try_emplace(url.href(), static_cast<int>(seen.size()));
      return "/t/" + std::to_string(at->second);
    };
  }
};

const discovery::Url kBase = *discovery::parse_url("https://stream.test/live/index.m3u8?x=1#f");

TEST(HlsManifestRewriter, RewritesEveryAddressAndKeepsEverythingElse) {
  struct Case {
    std::string name, input, output;
    std::vector<std::string> upstream;  // in order of first mapping
  };
  const std::vector<Case> cases = {
      {"only the tag", "#EXTM3U", "#EXTM3U\n", {}},
      {"segments", "#EXTM3U\r\n#EXTINF:2,\r\n  a.ts \r\n\r\n/b.ts\nhttps://cdn.test/c.ts",
       "#EXTM3U\n#EXTINF:2,\n/t/0\n\n/t/1\n/t/2\n",
       {"https://stream.test/live/a.ts", "https://stream.test/b.ts", "https://cdn.test/c.ts"}},
      {"same segment twice", "#EXTM3U\na.ts\na.ts\n", "#EXTM3U\n/t/0\n/t/0\n", {"https://stream.test/live/a.ts"}},
      {"key and map attributes", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x1\n",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/t/0\",IV=0x1\n", {"https://stream.test/live/k.bin"}},
      {"two attributes", "#EXTM3U\n#X:URI=\"a\",B=1,URI=\"b\",C", "#EXTM3U\n#X:URI=\"/t/0\",B=1,URI=\"/t/1\",C\n",
       {"https://stream.test/live/a", "https://stream.test/live/b"}},
      {"empty attribute is the playlist", "#EXTM3U\n#X:URI=\"\"\n", "#EXTM3U\n#X:URI=\"/t/0\"\n",
       {"https://stream.test/live/index.m3u8?x=1"}},
      {"unmatched attribute spellings", "#EXTM3U\n#X:URI='a',uri=\"b\",URI=c\n",
       "#EXTM3U\n#X:URI='a',uri=\"b\",URI=c\n", {}},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\n", "#EXTM3U\n", {}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    const auto out = rewrite_manifest_uris(c.input, kBase, recorder.target());
    ASSERT_TRUE(out) << c.name << ": " << out.error().code;
    EXPECT_EQ(*out, c.output) << c.name;
    std::vector<std::string> mapped(recorder.seen.size());
    for (const auto& [url, n] : recorder.seen) mapped[static_cast<std::size_t>(n)] = url;
    EXPECT_EQ(mapped, c.upstream) << c.name;
  }
}

TEST(HlsManifestRewriter, Refusals) {
  const ManifestTarget refusing = [](const discovery::Url&) -> Result<std::string> { return fail("target-full"); };
  struct Case {
    std::string name, input, code;
    bool refusing_target = false;
  };
  const std::vector<Case> cases = {
      {"no marker", "#EXTM3", "manifest-invalid-or-large"},
      {"blank line first", "\n#EXTM3U\n", "manifest-invalid-or-large"},
      {"space first", " #EXTM3U\n", "manifest-invalid-or-large"},
      {"data segment", "#EXTM3U\ndata:video/mp2t,abc\n", "upstream-url-refused"},
      {"credentials", "#EXTM3U\nhttps://u:p@cdn.test/a.ts\n", "upstream-url-refused"},
      {"unresolvable", "#EXTM3U\nhttp://[::1\n", "manifest-uri-invalid"},
      {"target code passes", "#EXTM3U\na.ts\n", "target-full", true},
      {"too large", "#EXTM3U\n" + std::string(kManifestInputLimit - 7, '#'), "manifest-invalid-or-large"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    const auto out = rewrite_manifest_uris(c.input, kBase, c.refusing_target ? refusing : recorder.target());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name;
  }
}

TEST(HlsManifestRewriter, InputAndOutputBounds) {
  Recorder recorder;
  const std::string exact = "#EXTM3U\n" + std::string(kManifestInputLimit - 9, '#') + "\n";
  ASSERT_EQ(exact.size(), kManifestInputLimit);
  EXPECT_TRUE(rewrite_manifest_uris(exact, kBase, recorder.target()));
  // Each short line maps to a long target: the output passes 4 MiB long before the input's end.
  const ManifestTarget long_target = [](const discovery::Url&) -> Result<std::string> {
    return std::string(1000, 'x');
  };
  std::string many = "#EXTM3U\n";
  while (many.size() < 30000) many += "a.ts\n";
  EXPECT_EQ(rewrite_manifest_uris(many, kBase, long_target).error().code, "manifest-output-too-large");
}

}  // namespace
}  // namespace zorvex::sharing::lan
