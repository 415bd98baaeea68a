/*
 * Checks the routing rules for archive media with in-memory data, so no test touches the network.
 * Metadata text and a file name go through `build_archive_file_route`, and the resulting address,
 * host list and encoded path are compared byte for byte. The same kind of host list and path then
 * feeds `check_archive_proxy_url`, which must accept the route that was built and refuse near
 * misses by a specific code. Provider targets and name resolution are tested separately, the
 * latter through injected lookups.
 */
#include "archives/archive_playback_proxy/media_route.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

constexpr std::string_view kNode = "ia800204.us.archive.org";
constexpr std::string_view kOtherNode = "ia600100.us.archive.org";

// `json` must hold an object; malformed text makes the parse throw, which fails the test.
bj::object metadata(std::string_view json) { return bj::parse(json).as_object(); }

// Success becomes "ok", so a table can state acceptance and each refusal in one string column.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().code;
}

// The checks under test take parsed addresses, so host case is already normalised before they run.
discovery::Url url(std::string_view text) {
  auto parsed = discovery::parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// An "ia" label may end right there or go on, but "dn" needs digits up to the end of its label:
// "dn34" passes, while "dn" and "dn3a" fail. Upper case, empty labels and underscores are refused,
// and the site name must be the true end of the host.
TEST(ArchiveMediaRoute, HostRuleAcceptsOnlyStorageNodesOfTheSite) {
  const std::pair<std::string_view, bool> cases[] = {
      {"archive.org", true},          {"ia12.us.archive.org", true},  {"ia.archive.org", true},
      {"ia-x9.archive.org", true},    {"dn34.archive.org", true},     {"dn.archive.org", false},
      {"dnx1.archive.org", false},    {"dn3a.archive.org", false},    {"www.archive.org", false},
      {"IA12.us.archive.org", false}, {"ia12..archive.org", false},   {"ia12.us.archive.org.evil", false},
      {"iaarchive.org", false},       {"ia_1.archive.org", false},    {".archive.org", false},
  };
  for (const auto& [host, accepted] : cases) EXPECT_EQ(is_archive_host(host), accepted) << host;
  // The label is 252 bytes and the host 264, so length has to refuse a name whose prefix and
  // suffix both fit.
  EXPECT_FALSE(is_archive_host(std::string(250, 'a').insert(0, "ia") + ".archive.org"));
}

TEST(ArchiveMediaRoute, WithoutDirTheRouteIsTheDownloadEndpoint) {
  // A node alone does not change the fetch address: without "dir" the path on the node is unknown,
  // so `d1` shows up in the hosts but not in the URL.
  auto route = build_archive_file_route("abc", "films/a b.mp4", metadata(R"({"d1":"ia800204.us.archive.org"})"));
  ASSERT_TRUE(route) << route.error().code;
  EXPECT_EQ(route->url.href(), "https://archive.org/download/abc/films/a%20b.mp4");
  EXPECT_EQ(route->expected_path, "abc/films/a%20b.mp4");
  EXPECT_EQ(route->hosts, (std::vector<std::string>{std::string(kNode), "archive.org"}));

  // Empty metadata is valid and leaves the site host as the single entry.
  auto bare = build_archive_file_route("abc", "x.mp4", metadata("{}"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->hosts, (std::vector<std::string>{"archive.org"}));
}

TEST(ArchiveMediaRoute, WithDirTheRouteIsTheFirstNode) {
  // `d2` repeats `d1` and must be listed once, while `server` adds a second node. The trailing
  // slash of "dir" has to go before the file path is joined, or the address would contain
  // "abc//films".
  auto route = build_archive_file_route(
      "abc", "films/a b.mp4",
      metadata(R"({"d1":"ia800204.us.archive.org","d2":"ia800204.us.archive.org","server":"ia600100.us.archive.org",
                   "dir":"/7/items/abc/"})"));
  ASSERT_TRUE(route) << route.error().code;
  EXPECT_EQ(route->url.href(), "https://ia800204.us.archive.org/7/items/abc/films/a%20b.mp4");
  EXPECT_EQ(route->expected_path, "abc/films/a%20b.mp4");
  EXPECT_EQ(route->hosts, (std::vector<std::string>{std::string(kNode), std::string(kOtherNode), "archive.org"}));
  // The route's own first address passes its check.
  EXPECT_TRUE(check_archive_proxy_url(route->url, route->hosts, route->expected_path));
}

TEST(ArchiveMediaRoute, FileNameSegmentsAreEncoded) {
  // Non-ASCII characters are encoded per UTF-8 byte, and "/" stays a separator. The literal "%"
  // must become "%25"; left alone, it could be read as the start of an escape.
  auto route = build_archive_file_route("abc", "d\xC3\xA9j\xC3\xA0/50%#?{x}`\"<>.mp4", metadata("{}"));
  ASSERT_TRUE(route) << route.error().code;
  EXPECT_EQ(route->expected_path, "abc/d%C3%A9j%C3%A0/50%25%23%3F%7Bx%7D%60%22%3C%3E.mp4");
}

TEST(ArchiveMediaRoute, BrokenMetadataOrNamesAreRefused) {
  // One byte over the longest file name accepted at the end of this test.
  const std::string long_name(1025, 'a');
  const struct {
    std::string_view identifier;
    std::string_view file_name;
    std::string_view metadata;
  } cases[] = {
      {"abc", "x.mp4", R"({"dir":"/items/abc"})"},                        // dir without d1
      {"abc", "x.mp4", R"({"d1":null,"dir":"/items/abc"})"},
      {"abc", "x.mp4", R"({"d1":7,"dir":"/items/abc"})"},
      {"abc", "x.mp4", R"({"d1":"ia1.archive.org","d2":5})"},
      {"abc", "x.mp4", R"({"server":"archive.org"})"},
      {"abc", "x.mp4", R"({"d1":"IA1.archive.org"})"},
      {"abc", "x.mp4", R"({"d1":"ia1.archive.org","dir":"/items/abc//"})"},
      {"abc", "x.mp4", R"({"d1":"ia1.archive.org","dir":"/12345/items/abc"})"},
      {"abc", "x.mp4", R"({"d1":"ia1.archive.org","dir":"/1/items/abd"})"},
      {"abc", "x.mp4", R"({"d1":"ia1.archive.org","dir":4})"},
      {"abc", "a//b.mp4", "{}"},
      {"abc", "/b.mp4", "{}"},
      {"abc", "b.mp4/", "{}"},
      {"abc", "a/./b.mp4", "{}"},
      {"abc", "../b.mp4", "{}"},
      {"abc", "a\\b.mp4", "{}"},
      {"abc", "", "{}"},
      {"abc", long_name, "{}"},
      {"-abc", "x.mp4", "{}"},
      {"a bc", "x.mp4", "{}"},
  };
  // Broken metadata, bad names and bad identifiers share one code. A "server" equal to the site
  // host is refused too, although `is_archive_host` accepts that name. A wrong type is an error
  // even in `d2`, which the address would not use.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(build_archive_file_route(c.identifier, c.file_name, metadata(c.metadata))),
              "archive-file-route-unverified")
        << c.identifier << " " << c.file_name.substr(0, 20) << " " << c.metadata;
  }
  // Kept out of the table because its `string_view` members would outlive a temporary string. With
  // the next check it pins the limits: 100 bytes pass for an identifier and 1024 for a file name.
  EXPECT_EQ(code_of(build_archive_file_route(std::string(101, 'a'), "x.mp4", metadata("{}"))),
            "archive-file-route-unverified");
  EXPECT_TRUE(build_archive_file_route(std::string(100, 'a'), std::string(1024, 'b'), metadata("{}")));
}

TEST(ArchiveMediaRoute, DirRuleDropsOneTrailingSlash) {
  // `value_or("fail")` turns a refusal into text that cannot equal a directory, so one comparison
  // covers both outcomes.
  EXPECT_EQ(check_archive_item_dir("abc", bj::value("/items/abc/")).value_or("fail"), "/items/abc");
  EXPECT_EQ(check_archive_item_dir("abc", bj::value("/1234/items/abc")).value_or("fail"), "/1234/items/abc");
  EXPECT_FALSE(check_archive_item_dir("abc", bj::value("/items/abc/x")));
  EXPECT_FALSE(check_archive_item_dir("abc", bj::value("items/abc")));
  EXPECT_FALSE(check_archive_item_dir("abc", bj::value("//items/abc")));
}

TEST(ArchiveMediaRoute, ProxyAddressCheckTable) {
  // `kOtherNode` is left out on purpose: it is a well-formed node name, yet it must be refused
  // because this item does not list it. The path has to match to its last byte, so a trailing
  // slash or a missing "4" fails.
  const std::vector<std::string> hosts{std::string(kNode), "archive.org"};
  const std::string_view expected = "abc/a%20b.mp4";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://archive.org/download/abc/a%20b.mp4", "ok"},
      {"https://archive.org:443/download/abc/a%20b.mp4", "ok"},
      {"https://IA800204.US.archive.org/7/items/abc/a%20b.mp4", "ok"},  // lowercased by the parser
      {"https://ia800204.us.archive.org/items/abc/a%20b.mp4", "ok"},
      {"https://ia800204.us.archive.org/1234/items/abc/a%20b.mp4", "ok"},
      {"https://archive.org:8443/download/abc/a%20b.mp4", "archive-proxy-url-refused"},
      {"http://archive.org/download/abc/a%20b.mp4", "archive-proxy-url-refused"},
      {"https://u@archive.org/download/abc/a%20b.mp4", "archive-proxy-url-refused"},
      {"https://u:p@archive.org/download/abc/a%20b.mp4", "archive-proxy-url-refused"},
      {"https://archive.org/download/abc/a%20b.mp4?x=1", "archive-proxy-url-refused"},
      {"https://archive.org/download/abc/a%20b.mp4#t", "archive-proxy-url-refused"},
      {"https://ia600100.us.archive.org/download/abc/a%20b.mp4", "archive-proxy-host-unverified"},
      {"https://www.archive.org/download/abc/a%20b.mp4", "archive-proxy-host-unverified"},
      {"https://1.2.3.4/download/abc/a%20b.mp4", "archive-proxy-host-unverified"},
      {"https://archive.org/download/abc/a%20b.mp4/", "archive-proxy-path-unverified"},
      {"https://archive.org/12345/items/abc/a%20b.mp4", "archive-proxy-path-unverified"},
      {"https://archive.org/download/abc/a%20b.mp", "archive-proxy-path-unverified"},
      {"https://archive.org/download/xabc/a%20b.mp4", "archive-proxy-path-unverified"},
      {"https://archive.org/x/items/abc/a%20b.mp4", "archive-proxy-path-unverified"},
  };
  for (const auto& [address, code] : cases) {
    EXPECT_EQ(code_of(check_archive_proxy_url(url(address), hosts, expected)), code) << address;
  }
  // Host and path both match here, so length alone causes the refusal, and it is reported as a
  // refused URL and not as a path error.
  const std::string long_path = "https://archive.org/download/" + std::string(16384, 'a');
  EXPECT_EQ(code_of(check_archive_proxy_url(url(long_path), hosts, std::string(16384, 'a'))),
            "archive-proxy-url-refused");
}

TEST(ArchiveMediaRoute, ProviderTargetOnlyReachesItsOwnAddressWithASupportedType) {
  // Despite the function's name, a successful result means that the redirect was accepted.
  ProviderMediaTarget target{"https://media.example.gov/v/clip.mp4", ProviderId::nasa, "video/mp4", "h264", "aac"};
  EXPECT_TRUE(provider_redirect_unverified(target, url(target.address)));
  EXPECT_EQ(code_of(provider_redirect_unverified(target, url(target.address + "?a=1"))),
            "public-archive-redirect-unverified");
  EXPECT_EQ(code_of(provider_redirect_unverified(target, url("https://media.example.gov/v/other.mp4"))),
            "public-archive-redirect-unverified");
  const struct {
    std::string_view mime, video;
    std::optional<std::string> audio;
    bool supported;
  } types[] = {
      {"video/mp4", "h264", std::nullopt, true},  {"video/mp4", "h265", std::nullopt, false},
      {"video/mp4", "vp9", "aac", false},         {"video/mp4", "h264", "opus", false},
      {"video/webm", "vp8", std::nullopt, true},  {"video/webm", "vp9", "opus", true},
      {"video/webm", "vp9", "vorbis", true},      {"video/webm", "VP9", std::nullopt, false},
      {"video/webm", "av1", std::nullopt, false}, {"video/ogg", "theora", std::nullopt, false},
  };
  // The address stays equal to the target's, so the type alone decides. MP4 passes with h264 and
  // no audio codec, WebM with vp8 or vp9. Codec names are compared exactly, hence the refusal of
  // "VP9".
  for (const auto& t : types) {
    target.mime_type = t.mime;
    target.video_codec = t.video;
    target.audio_codec = t.audio;
    EXPECT_EQ(bool(provider_redirect_unverified(target, url(target.address))), t.supported)
        << t.mime << " " << t.video;
  }
}

TEST(ArchiveMediaRoute, ResolutionAcceptsUpTo128PublicAddresses) {
  const auto public_address = discovery::IpAddress::v4(0x08080808);
  const auto private_address = discovery::IpAddress::v4(0x0a000001);
  // The list is captured by copy, so the returned lookup stays valid after the argument is gone.
  auto lookup_of = [](std::vector<discovery::IpAddress> addresses) {
    return [addresses](const std::string&) -> Result<std::vector<discovery::IpAddress>> { return addresses; };
  };
  // Repeats of one address still count: 128 copies go in and 128 come out, and one more exceeds
  // the limit.
  std::vector<discovery::IpAddress> full(128, public_address);
  EXPECT_EQ(resolve_archive_proxy_host("archive.org", lookup_of(full)).value().size(), 128u);
  auto too_many = full;
  too_many.push_back(public_address);
  EXPECT_EQ(code_of(resolve_archive_proxy_host("archive.org", lookup_of(too_many))),
            "archive-proxy-dns-address-limit");
  auto last_private = full;
  last_private.back() = private_address;
  EXPECT_EQ(code_of(resolve_archive_proxy_host("archive.org", lookup_of(last_private))), "archive-proxy-dns-private");
  // An empty answer counts as a failed lookup, and the lookup's own "dns-failure" below is
  // replaced by the same code.
  EXPECT_EQ(code_of(resolve_archive_proxy_host("archive.org", lookup_of({}))), "archive-proxy-dns");
  EXPECT_EQ(code_of(resolve_archive_proxy_host("archive.org",
                                               [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
                                                 return fail("dns-failure");
                                               })),
            "archive-proxy-dns");
}

}  // namespace
}  // namespace zorvex::archives
