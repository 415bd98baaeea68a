// The account playlist whitelist and address rewrite: what survives, what is rebuilt, what
// refuses the playlist, and that no upstream address is left for the player.
#include "accounts/account_playback_proxy/manifest/account_playlist.h"

#include <gtest/gtest.h>

#include <regex>

namespace zorvex::accounts {
namespace {

ProxySession playlist_session() {
  return ProxySession{.session_token = std::string(64, 'a'),
                      .base_address = "http://127.0.0.1:4000",
                      .source_origin = "https://tv.example",
                      .generation = 3};
}

Result<std::string> filtered(std::string_view text, ProxySession& s) { return filter_account_playlist(text, s); }

TEST(AccountProxyPlaylist, KeptDroppedAndRebuiltLines) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF\n\r\n#EXTM3U\r\n#EXTINF:9.009,News at nine\nseg.ts\n", "#EXTM3U\n#EXTINF:9.009,\nseg.ts\n"},
      {"#EXTM3U\n# comment\n#EXT-X-DATERANGE:ID=\"a\"\n#EXT-X-START:TIME-OFFSET=1\n#EXT-X-ENDLIST:\n",
       "#EXTM3U\n#EXT-X-ENDLIST\n"},
      {"#EXTM3U\n\t#EXT-X-VERSION:7 \t\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00.5+02:00\n",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00.5+02:00\n"},
      {"#EXTM3U\n#EXT-X-KEY:IV=0x00112233445566778899AABBCCDDEEff,METHOD=AES-128,URI=\"k.bin\",FOO=1\n",
       "#EXTM3U\n#EXT-X-KEY:IV=0x00112233445566778899AABBCCDDEEff,METHOD=AES-128,URI=\"k.bin\"\n"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,NAME=\"HD\",CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360\nv.m3u8\n",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360\nv.m3u8\n"},
      // Codecs that break the rule drop the attribute, not the line.
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f, mp4a.40.2\"\nv.m3u8\n",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=theora\nv.m3u8\n", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"theora\"\nv.m3u8\n", "#EXTM3U\n#EXT-X-STREAM-INF:\nv.m3u8\n"},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXT-X-BYTERANGE:100@720\n",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXT-X-BYTERANGE:100@720\n"},
  };
  for (const auto& c : cases) {
    auto s = playlist_session();
    auto out = filtered(c.input, s);
    ASSERT_TRUE(out) << c.input << ": " << out.error().code;
    EXPECT_EQ(*out, c.output) << c.input;
  }
}

TEST(AccountProxyPlaylist, RefusedPlaylists) {
  struct Case {
    std::string input;
    std::string code;
  };
  const std::string invalid = "account-proxy-manifest-invalid";
  std::string many = "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO";
  for (int i = 0; i < 32; ++i) many += ",X" + std::string(static_cast<std::size_t>(i + 1), 'A') + "=1";
  const std::vector<Case> cases = {
      {"", invalid},
      {"\n\n", invalid},
      {"#extm3u\n", invalid},
      {"#EXTM3U x\n", invalid},
      {"seg.ts\n", invalid},
      {"#EXTM3U\n#EXTINF:-1,x\nseg.ts\n", invalid},
      {"#EXTM3U\n#EXTINF:1e3,\n", invalid},
      {"#EXTM3U\n#EXT-X-VERSION\n", invalid},
      {"#EXTM3U\n#EXT-X-VERSION:" + std::string(33, '7') + "\n", invalid},
      {"#EXTM3U\n#EXT-X-ENDLIST:YES\n", invalid},
      {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:LIVE\n", invalid},
      {"#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:yesterday\n", invalid},
      {"#EXTM3U\nseg\t1.ts\n", invalid},
      {"#EXTM3U\nseg\xC2\x85x.ts\n", invalid},
      {"#EXTM3U\n" + std::string(16385, 's') + "\n", invalid},
      {"#EXTM3U\n#EXT-X-KEY:method=AES-128\n", invalid},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,METHOD=AES-128\n", invalid},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\n", invalid},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=k\n", invalid},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,IV=0X00112233445566778899aabbccddeeff\n", invalid},
      {"#EXTM3U\n#EXT-X-MEDIA\n", invalid},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"\"\n", invalid},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=VIDEO,DEFAULT=yes\n", invalid},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,INSTREAM-ID=\"CC5\"\n", invalid},
      {many, invalid},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n", "account-proxy-encryption-unsupported"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\"com.apple.streamingkeydelivery\"\n",
       "account-proxy-encryption-unsupported"},
      {"#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,KEYFORMATVERSIONS=\"2\"\n", "account-proxy-encryption-unsupported"},
      {"#EXTM3U\n" + std::string(2097152, '#'), "account-proxy-manifest-limit"},
  };
  for (const auto& c : cases) {
    auto s = playlist_session();
    auto out = filtered(c.input, s);
    ASSERT_FALSE(out) << c.input.substr(0, 80);
    EXPECT_EQ(out.error().code, c.code) << c.input.substr(0, 80);
  }
}

TEST(AccountProxyPlaylist, GroupIdentifiersShareOneAliasPerSession) {
  const std::string master =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=en-GB,URI=\"a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5,AUDIO=\"aud\",CLOSED-CAPTIONS=NONE\nv.m3u8\n";
  auto s = playlist_session();
  const auto out = filtered(master, s);
  ASSERT_TRUE(out) << out.error().code;
  const std::regex aliased(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"([0-9a-f]{64})\",NAME=\"Track\",LANGUAGE=en-GB,URI=\"a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5,AUDIO=\"([0-9a-f]{64})\",CLOSED-CAPTIONS=NONE\nv.m3u8\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*out, match, aliased)) << *out;
  EXPECT_EQ(match[1], match[2]);
  auto other = playlist_session();
  const auto again = filtered(master, other);
  EXPECT_EQ(again->find(match[1].str()), std::string::npos);  // a new session, a new alias

  for (int i = 1; i < 256; ++i) ASSERT_TRUE(manifest_alias(s, "group" + std::to_string(i)));
  EXPECT_EQ(manifest_alias(s, "aud").value(), match[1].str());
  EXPECT_EQ(manifest_alias(s, "one-too-many").error().code, "account-proxy-resource-limit");
}

TEST(AccountProxyPlaylist, PlaylistDecimals) {
  for (const char* yes : {"10", "9.009", "0.5", "12345678901234567890123456789012"}) EXPECT_TRUE(is_playlist_decimal(yes)) << yes;
  for (const char* no : {"", ".5", "10.", "-1", "1e3", "1.2.3", "123456789012345678901234567890123"}) {
    EXPECT_FALSE(is_playlist_decimal(no)) << no;
  }
}

TEST(AccountProxyPlaylist, RewriteLeavesOnlyProxyAddresses) {
  auto s = playlist_session();
  const std::string text =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k.bin\"\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:2,\nseg1.m4s\n#EXTINF:2,\nhttps://tv.example/live/seg1.m4s\n#EXTINF:2,\nhttps://cdn.example/seg2.m4s\n";
  const auto base = discovery::parse_url("https://tv.example/live/index.m3u8").value();
  const auto out = rewrite_account_playlist(s, text, base);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->find("example"), std::string::npos) << *out;
  const std::regex address("http://127\\.0\\.0\\.1:4000/account/a{64}/media/([0-9a-f]{64})");
  std::vector<std::string> tokens;
  for (std::sregex_iterator it(out->begin(), out->end(), address), end; it != end; ++it) tokens.push_back((*it)[1]);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[2], tokens[3]);  // the same address twice: one token
  EXPECT_EQ(s.resources.size(), 4u);
  EXPECT_EQ(s.resources[tokens[0]].upstream_url, "https://tv.example/keys/k.bin");
  EXPECT_EQ(s.extra_origins, std::vector<std::string>{"https://cdn.example"});

  // Plain http elsewhere is refused for an https account; a reference that is no address too.
  EXPECT_EQ(rewrite_account_playlist(s, "#EXTM3U\nhttp://cdn.example/a.ts\n", base).error().code,
            "account-proxy-source-refused");
  EXPECT_EQ(rewrite_account_playlist(s, "#EXTM3U\nftp://tv.example/a.ts\n", base).error().code, "manifest-uri-invalid");
}

}  // namespace
}  // namespace zorvex::accounts
