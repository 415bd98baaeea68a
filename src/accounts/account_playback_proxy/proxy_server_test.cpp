// The account playback proxy end to end against loopback upstream servers reached under a public
// test name: live HLS (transport stream and fMP4 variants, an AES-128 key, a master playlist)
// rewritten so the player sees proxy addresses only, progressive media, hostile local requests,
// upstream faults with their codes, the authority, the preopen and the shutdown.
#include "accounts/account_playback_proxy/proxy_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "accounts/account_playback_proxy/proxy_trace_test_support.h"
#include "accounts/account_playback_proxy/timing.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::accounts {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using sharing::testing::dechunked;
using sharing::testing::RawConnection;
using sharing::testing::relay_exchange;
using sharing::testing::RelayAddress;
using sharing::testing::split_relay_address;

// Handed to every Proxy as its source origin, and the host of the primary addresses the tests use.
// No such server exists: routed_access() in the Proxy constructor is given the port of the
// loopback server that answers in its place.
constexpr std::string_view kOrigin = "http://stream.test";

// Asks the shell to run ffmpeg and takes exit status 0 as present; a missing program gives a
// non-zero status. The output is discarded, so the test log stays readable.
bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Three HLS renditions made once per test program: an AES-128 encrypted transport stream
// variant, an fMP4 variant, and a master playlist naming both (relative addresses).
const std::filesystem::path& hls_variants() {
  // A function-local static, so the lambda runs on the first call only and later callers share the
  // same files. The process id in the directory name keeps two test programs running at once from
  // overwriting each other's renditions.
  static const sharing::testing::ScratchMedia media{[] {
    auto dir = std::filesystem::temp_directory_path() / ("zorvex-proxy-hls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "ts");
    std::filesystem::create_directories(dir / "fmp4");
    // Exactly 16 bytes, the size of an AES-128 key. The live HLS test compares the key it fetches
    // through the proxy with this same text, so the two literals must change together.
    std::ofstream(dir / "ts" / "key.bin", std::ios::binary) << std::string("0123456789abcdef");
    // The first line is the key address ffmpeg writes into the playlist, the second the local file
    // it encrypts with. "key.bin" is relative, so it resolves beside ts/index.m3u8, where the key
    // really lies.
    std::ofstream(dir / "keyinfo") << "key.bin\n" << (dir / "ts" / "key.bin").string() << "\n";
    // Three seconds at 25 frames a second with a key frame every 25 frames and scene cuts off, so
    // each variant is cut at whole seconds into three segments. List size 0 keeps all of them in
    // the playlist. The trailing space matters, because both commands append their own options.
    const std::string source =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=3 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -ac 2 -f hls -hls_time 1 -hls_list_size 0 ";
    // The single quotes keep a temporary directory with spaces in its name as one shell argument.
    const std::string ts = source + "-hls_key_info_file '" + (dir / "keyinfo").string() +
                           "' -hls_segment_filename '" + (dir / "ts" / "seg%03d.ts").string() + "' '" +
                           (dir / "ts" / "index.m3u8").string() + "'";
    // The init file name is bare because ffmpeg places it beside the playlist; the segments and
    // the playlist get full paths.
    const std::string fmp4 = source + "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename '" +
                             (dir / "fmp4" / "seg%03d.m4s").string() + "' '" + (dir / "fmp4" / "index.m3u8").string() +
                             "'";
    // The master playlist is written only after both commands succeed. On failure the directory is
    // removed but its path is still returned, so a caller must check that master.m3u8 exists, as
    // the live HLS test does.
    if (std::system(ts.c_str()) != 0 || std::system(fmp4.c_str()) != 0) {
      std::filesystem::remove_all(dir);
      return dir;
    }
    // The master holds what the rewriting has to deal with: a plain comment, a NAME attribute on a
    // variant, one relative address and one absolute. The transport stream variant comes first,
    // and the live HLS test relies on that when it takes address 0 as the encrypted variant.
    std::ofstream(dir / "master.m3u8")
        << "#EXTM3U\n#EXT-X-VERSION:7\n# a provider's comment\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS=\"avc1.64000c,mp4a.40.2\",RESOLUTION=160x90,NAME=\"HD\"\n"
           "ts/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90\nhttp://stream.test/live/fmp4/index.m3u8\n";
    return dir;
  }()};
  return media.path;
}

// Serves the files under "/live/" (one directory level), 404 for anything else.
TestHttpServer::Handler serve_tree(std::filesystem::path root) {
  // The root is captured by value, since the handler is called long after serve_tree() has
  // returned.
  return [root](const ReceivedRequest& request, Connection& c) {
    // "/live/" is 6 characters, so "/live/ts/index.m3u8" becomes "ts/index.m3u8" under the root. A
    // target outside that prefix gives an empty name and so the 404 below.
    const std::string name = request.target.starts_with("/live/") ? request.target.substr(6) : "";
    const auto path = root / name;
    if (name.empty() || name.contains("..") || !std::filesystem::is_regular_file(path)) {
      c.send(TestHttpServer::response(404, "missing"));
      return;
    }
    // Only playlists and transport stream segments get a type of their own. The key, the fMP4 init
    // section and the fMP4 segments all go out as application/octet-stream, so the proxy has to
    // accept that type for resources named by a playlist.
    const std::string type = name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl"
                             : name.ends_with(".ts") ? "video/mp2t"
                                                      : "application/octet-stream";
    c.send(TestHttpServer::response(200, sharing::testing::read_file(path), "Content-Type: " + type + "\r\n"));
  };
}

// What a test may vary about a session; the defaults give a live one with generation 7. Tests fill
// it with designated initialisers, which must follow the declaration order, so moving a member
// breaks their compilation.
struct ProxyOptions {
  std::string primary = "http://stream.test/live/master.m3u8";
  bool progressive = false;
  std::uint64_t generation = 7;
  ProxyAuthority authority;
  ProxyNotifier busy;
  ProxyNotifier observer;
};

// One running proxy session with the means to talk to it. The runtime is declared before the
// handle, so it is destroyed after it. Tests declare the upstream and the counters used by
// callbacks ahead of the Proxy, so that those outlive the session too.
struct Proxy {
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  std::optional<AccountProxyHandle> handle;
  RelayAddress address;
  std::string base;

  Proxy(std::uint16_t upstream_port, ProxyOptions options) {
    auto started = zorvex::testing::await_in_test(account_playback_proxy_listen(
        runtime, {.primary_url = options.primary,
                  .source_origin = std::string(kOrigin),
                  .authority = std::move(options.authority),
                  .generation = options.generation,
                  .busy_notifier = std::move(options.busy),
                  .media_observer = std::move(options.observer),
                  .progressive = options.progressive,
                  .own_origin = [](std::string_view origin) { return origin == "zorvex://app"; },
                  .network = sharing::testing::routed_access(upstream_port)}));
    // GoogleTest does not allow ASSERT in a constructor, so a failed start is recorded with EXPECT
    // and the constructor returns early. The handle then stays empty and the address and base keep
    // their default values.
    EXPECT_TRUE(started) << started.error().code;
    if (!started) return;
    handle.emplace(std::move(*started));
    address = split_relay_address(handle->media_address());
    base = "http://127.0.0.1:" + std::to_string(address.port);
  }
  // Needs a started session, since the handle is dereferenced unchecked. It may be called
  // repeatedly: the stop test calls it twice and the destructor then once more.
  Result<void> shutdown() { return zorvex::testing::await_in_test(shutdown_account_proxy(*handle)); }
  // Runs before the members are destroyed, so the runtime is still there to carry out the
  // shutdown. The result is dropped because a test that cares about it calls shutdown() itself.
  ~Proxy() {
    if (handle) (void)shutdown();
  }
  std::string request(std::string_view path, std::string_view method = "GET", std::string_view headers = "") const {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(address.port) + "\r\n" + std::string(headers) + "\r\n";
  }
  sharing::testing::RawReply get(std::string_view path, std::string_view headers = "") const {
    return relay_exchange(address.port, request(path, "GET", headers));
  }
  // The path of a media address this proxy handed out.
  std::string path_of(std::string_view media_address) const {
    EXPECT_TRUE(media_address.starts_with(base)) << media_address;
    return std::string(media_address.substr(base.size()));
  }
};

// Collects the addresses of a playlist in order of appearance, both plain lines and URI attributes
// inside tags. A key tag with URI="A", then an EXTINF tag, then the line B gives {A, B}; callers
// index the result on the strength of that order.
std::vector<std::string> playlist_addresses(std::string_view playlist) {
  std::vector<std::string> found;
  std::istringstream lines{std::string(playlist)};
  // The backslash before the last quote is needed: a bare parenthesis followed by a quote would
  // end the raw string there. To the regex it is an ordinary quote.
  static const std::regex uri(R"(URI="([^"]*)\")");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != '#') {
      found.push_back(line);
      continue;
    }
    // Iterates because one tag line may carry several URI attributes; group 1 is the text between
    // the quotes.
    for (std::sregex_iterator it(line.begin(), line.end(), uri), end; it != end; ++it) found.push_back((*it)[1]);
  }
  return found;
}

// Every address the player sees is this proxy's: the playlists are walked and every resource
// behind them is fetched through it and arrives byte for byte.
TEST(AccountProxyServer, LiveHlsPlaysThroughProxyAddressesOnly) {
  // Without ffmpeg the test is skipped, while an ffmpeg that is present but fails makes the
  // assertion below fail.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is missing: the HLS renditions cannot be made";
  const auto& root = hls_variants();
  ASSERT_TRUE(std::filesystem::exists(root / "master.m3u8")) << "ffmpeg failed to make the renditions";
  TestHttpServer upstream(serve_tree(root));
  std::atomic<int> observed = 0;
  Proxy proxy(upstream.port(), {.observer = [&] { ++observed; }});
  // Both path parts must be 64 lower-case hexadecimal digits, the first for the session and the
  // second for the resource. An address that kept any of its upstream name would not match as a
  // whole.
  const std::regex proxy_address("http://127\\.0\\.0\\.1:" + std::to_string(proxy.address.port) +
                                 "/account/[0-9a-f]{64}/media/[0-9a-f]{64}");

  // A worklist that starts with the primary and grows with the addresses found in each playlist.
  // The set of seen addresses keeps a resource named twice from being fetched or counted twice,
  // and so lets the walk end.
  std::vector<std::string> pending = {proxy.handle->media_address()};
  std::set<std::string> seen;
  std::size_t playlists = 0, media = 0;
  bool key_seen = false, map_seen = false;
  while (!pending.empty()) {
    const std::string address = pending.back();
    pending.pop_back();
    if (!seen.insert(address).second) continue;
    ASSERT_TRUE(std::regex_match(address, proxy_address)) << address;
    const auto reply = proxy.get(proxy.path_of(address));
    ASSERT_EQ(reply.status_line(), "HTTP/1.1 200 Response") << reply.text.substr(0, 300);
    // Searches the whole reply, so an upstream name left in a header fails as well as one in the
    // body.
    EXPECT_EQ(reply.text.find("stream.test"), std::string::npos);
    // The answer's own type decides between playlist and media, since the address no longer says
    // which it is.
    if (reply.header("Content-Type") == "application/vnd.apple.mpegurl") {
      ++playlists;
      const std::string text = reply.body();
      // A rewritten playlist carries its exact length, which must be that of the new text and not
      // the upstream's. Media bodies arrive chunked, hence dechunked() in the other branch.
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(text.size()));
      EXPECT_EQ(text.find(".ts"), std::string::npos) << text;
      EXPECT_EQ(text.find("NAME="), std::string::npos) << text;  // not allowed on a variant
      EXPECT_EQ(text.find("# a provider"), std::string::npos);
      // These flags accumulate over the walk, because the key tag is in the transport stream
      // variant and the map tag in the fMP4 one.
      key_seen = key_seen || text.contains("#EXT-X-KEY:METHOD=AES-128,URI=\"");
      map_seen = map_seen || text.contains("#EXT-X-MAP:URI=\"");
      for (auto& next : playlist_addresses(text)) pending.push_back(next);
    } else {
      ++media;
      EXPECT_FALSE(dechunked(reply.body()).empty()) << address;
    }
  }
  // The master and its two variants.
  EXPECT_EQ(playlists, 3u);
  EXPECT_TRUE(key_seen);
  EXPECT_TRUE(map_seen);
  // At one second per segment this is 3 + 3 segments, 1 key and 1 init section, 8 in all.
  EXPECT_GE(media, 8u);  // segments of both variants, the key and the fMP4 init section
  // Many resources were fetched, yet the media observer was called once for the session.
  EXPECT_EQ(observed.load(), 1);

  // The key and a segment arrive unchanged.
  const auto variant = proxy.get(proxy.path_of(playlist_addresses(proxy.get(proxy.address.path).body())[0]));
  // The key tag stands ahead of the first segment, so address 0 is the key and address 1 is
  // seg000.ts. The size check keeps the indexing within bounds.
  const auto ts_addresses = playlist_addresses(variant.body());
  ASSERT_GE(ts_addresses.size(), 2u);
  // The segment is compared with the file on disk, which is encrypted: the proxy passes on the
  // ciphertext and the key, and decrypting is left to the player.
  EXPECT_EQ(dechunked(proxy.get(proxy.path_of(ts_addresses[0])).body()), "0123456789abcdef");
  EXPECT_EQ(dechunked(proxy.get(proxy.path_of(ts_addresses[1])).body()),
            sharing::testing::read_file(root / "ts" / "seg000.ts"));
}

// Two sessions on the same upstream must get different session tokens. The first then answers
// OPTIONS, HEAD and GET on one address, and the HEAD is checked against what the GET delivers.
TEST(AccountProxyServer, TokensAreFreshPerSessionAndOptionsAndHeadAnswerWithoutBody) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(200, "#EXTM3U\n#EXTINF:4.5,News at nine\nseg.ts\n",
                                    "Content-Type: video/mp2t\r\n"));
  });
  Proxy first(upstream.port(), {});
  Proxy second(upstream.port(), {});
  const std::regex form(R"(http://127\.0\.0\.1:[0-9]+/account/[0-9a-f]{64}/media/[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(first.handle->media_address(), form)) << first.handle->media_address();
  // "/account/" is 9 characters, so the 64 from position 9 on are the session token.
  EXPECT_NE(first.address.path.substr(9, 64), second.address.path.substr(9, 64));

  // The origin is the one own_origin accepts, and the answer must name that origin back and not a
  // wildcard.
  const auto options = relay_exchange(first.address.port, first.request(first.address.path, "OPTIONS", "Origin: zorvex://app\r\n"));
  EXPECT_EQ(options.status_line(), "HTTP/1.1 204 Response");
  EXPECT_EQ(options.header("Content-Type"), "text/plain");
  EXPECT_EQ(options.header("Content-Length"), "0");
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "zorvex://app");
  EXPECT_EQ(options.body(), "");
  // Declared a transport stream, served as the playlist it is; the title is gone.
  const auto head = relay_exchange(first.address.port, first.request(first.address.path, "HEAD"));
  EXPECT_EQ(head.status_line(), "HTTP/1.1 200 Response");
  EXPECT_EQ(head.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(head.body(), "");
  const auto get = first.get(first.address.path);
  EXPECT_TRUE(get.body().starts_with("#EXTM3U\n#EXTINF:4.5,\nhttp://127.0.0.1:")) << get.body();
  // HEAD has to announce the length of the rewritten playlist, not of the shorter upstream text.
  // The two replies can be compared because tokens have a fixed length.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body().size()));
}

// Requests a player would never send are refused with their code before anything upstream.
TEST(AccountProxyServer, HostileLocalRequestsAreRefusedWithNothingFetched) {
  // This upstream would answer anything, so the empty request list at the end shows that the
  // refusals came from the proxy itself.
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "x")); });
  // Progressive, because a live session would contact the upstream in its preopen and the final
  // check for no requests would fail.
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/movie.mp4", .progressive = true});
  const std::string& path = proxy.address.path;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(proxy.address.port) + "\r\n";
  // Everything up to and including the last slash: a valid session token with the resource left
  // open.
  const std::string session = path.substr(0, path.rfind('/') + 1);
  const std::string line_end = " HTTP/1.1\r\n" + host;
  // Most cases spoil one thing in an otherwise good request. In the second, path.substr(73) skips
  // "/account/" and the token (9 + 64), leaving a real resource under a false session; it gets the
  // same code as a false resource under the real session. Two good requests sent together are
  // refused too, and so is a Range header repeated with the same value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET " + session + std::string(64, '0') + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET /account/" + std::string(64, '0') + path.substr(73) + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET " + session + "../../../../etc/passwd" + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET " + path + "/" + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET " + path + "?u=1" + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET http://stream.test/movie.mp4" + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET " + proxy.base + path + line_end + "\r\n", "account-proxy-resource-refused"},
      {"GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(proxy.address.port) + "\r\n\r\n",
       "account-proxy-host-refused"},
      {"GET " + path + " HTTP/1.1\r\nHost : 127.0.0.1:" + std::to_string(proxy.address.port) + "\r\n\r\n",
       "account-proxy-host-refused"},
      {"get " + path + line_end + "\r\n", "account-proxy-request-refused"},
      {"GET  " + path + line_end + "\r\n", "account-proxy-request-refused"},
      {"GET " + path + " HTTP/2.0\r\n" + host + "\r\n", "account-proxy-request-refused"},
      {"POST " + path + line_end + "Content-Length: 2\r\n\r\nhi", "account-proxy-request-refused"},
      {"GET " + path + line_end + "Content-Length: 00\r\n\r\n", "account-proxy-request-refused"},
      {"GET " + path + line_end + "Transfer-Encoding: chunked\r\n\r\n", "account-proxy-request-refused"},
      {proxy.request(path) + proxy.request(path), "account-proxy-request-refused"},
      {"GET " + path + line_end + "X-Pad: " + std::string(8200, 'p') + "\r\n\r\n", "account-proxy-request-refused"},
      {proxy.request(path, "GET", "Origin: http://evil.test\r\n"), "account-proxy-origin-refused"},
      {proxy.request(path, "GET", "Sec-Fetch-Site: cross-site\r\n"), "account-proxy-origin-refused"},
      {proxy.request(path, "GET", "Range: bytes=0-1\r\nRange: bytes=0-1\r\n"), "account-proxy-range-refused"},
      {proxy.request(path, "GET", "Range: bytes=0-1,5-6\r\n"), "account-proxy-range-refused"},
  };
  for (const auto& [request, code] : cases) {
    const auto reply = relay_exchange(proxy.address.port, request);
    // The whole reply is compared, so a refusal may carry no body and no further header; adding
    // one to the proxy's error answer means changing this text.
    EXPECT_EQ(reply.text, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Cache-Control: no-store\r\nX-Zorv-Proxy-Error: " + code + "\r\n\r\n")
        << request.substr(0, 90);
  }
  // Another loopback address is another peer: closed without a byte.
  const auto other_peer = relay_exchange(proxy.address.port, proxy.request(path), "127.0.0.2");
  // The connection has to be accepted and then closed. Without this check an empty reply could
  // also mean that the connection failed.
  EXPECT_TRUE(other_peer.connected);
  EXPECT_EQ(other_peer.text, "");
  EXPECT_TRUE(upstream.requests().empty());
}

// What an upstream answers maps to one code, for live playlists and progressive media alike.
TEST(AccountProxyServer, UpstreamFaultsMapToTheirCodes) {
  // The 8 bytes of the first line plus 2,097,152 filler bytes make a playlist 8 bytes longer than
  // 2 MiB.
  const std::string big_playlist = "#EXTM3U\n" + std::string(2097152, '#');
  // Each target selects one fault, and the names match the paths in the table of cases below.
  TestHttpServer upstream([&](const ReceivedRequest& request, Connection& c) {
    const std::string& t = request.target;
    if (t == "/forbidden") c.send(TestHttpServer::response(403, "no"));
    if (t == "/teapot") c.send(TestHttpServer::response(418, "no"));
    if (t == "/to-private") c.send(TestHttpServer::response(302, "", "Location: http://192.168.1.20/x.m3u8\r\n"));
    if (t == "/to-nowhere") c.send(TestHttpServer::response(302, ""));
    // "/loop" is 5 characters and the rest is a counter: /loop0 redirects to /loop1, that to
    // /loop2, and so on without end, so only the proxy's own limit stops it.
    if (t.starts_with("/loop")) {
      const int n = std::stoi(t.substr(5));
      c.send(TestHttpServer::response(302, "", "Location: /loop" + std::to_string(n + 1) + "\r\n"));
    }
    if (t == "/big.m3u8") {
      c.send(TestHttpServer::response(200, big_playlist, "Content-Type: application/vnd.apple.mpegurl\r\n"));
    }
    // A byte order mark, blank lines and upper-case HTML stand before or in the doctype, so the
    // page is recognised only if the check looks past them and ignores case.
    if (t == "/page") c.send(TestHttpServer::response(200, "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html></html>"));
    if (t == "/empty") c.send(TestHttpServer::response(200, "", "Content-Type: video/mp2t\r\n"));
    if (t == "/json") c.send(TestHttpServer::response(200, "{}", "Content-Type: application/json\r\n"));
    if (t == "/sample-aes") {
      c.send(TestHttpServer::response(200, "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n",
                                      "Content-Type: application/vnd.apple.mpegurl\r\n"));
    }
  });
  // The kind of session is part of a case because it can change the code: the same /json answer is
  // refused as "content-refused" when live and "content-not-video" when progressive.
  struct Case {
    std::string path;
    bool progressive;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/forbidden", false, "account-proxy-upstream-403"},
      {"/teapot", true, "account-proxy-upstream-refused"},
      {"/to-private", false, "account-proxy-source-refused"},
      {"/to-nowhere", false, "account-proxy-redirect-refused"},
      {"/loop0", false, "account-proxy-redirect-refused"},
      {"/big.m3u8", false, "account-proxy-manifest-limit"},
      {"/page", true, "account-proxy-content-page"},
      {"/empty", false, "account-proxy-content-empty"},
      {"/json", false, "account-proxy-content-refused"},
      {"/json", true, "account-proxy-content-not-video"},
      {"/sample-aes", false, "account-proxy-encryption-unsupported"},
  };
  // Each case gets its own session, so that no outcome can carry over to the next. The upstream is
  // shared, and its request list covers all of them.
  for (const auto& c : cases) {
    Proxy proxy(upstream.port(), {.primary = "http://stream.test" + c.path, .progressive = c.progressive});
    const auto reply = proxy.get(proxy.address.path);
    EXPECT_EQ(reply.status_line(), "HTTP/1.1 502 Bad Gateway") << c.path;
    EXPECT_EQ(reply.header("X-Zorv-Proxy-Error"), c.code) << c.path;
  }
  // Five redirects are followed, the sixth answer is refused: six requests, all by the preopen,
  // whose outcome the player's first request takes.
  const auto requests = upstream.requests();
  // The requests are /loop0 to /loop5: the first one and the five redirects followed. Had the
  // player's request started its own run, there would be more than 6.
  EXPECT_EQ(std::ranges::count_if(requests, [](const auto& r) { return r.target.starts_with("/loop"); }), 6);
}

// A segment that declares more than 32 MiB is refused before any of it is passed on; the live
// primary itself is a continuous stream and has no such bound.
TEST(AccountProxyServer, OversizeSegmentIsRefused) {
  // Shared by both segments and captured by reference in the handler, so it has to be declared
  // before the upstream.
  const std::string packets = discovery::testing::ts_packets(4, false);
  TestHttpServer upstream([&](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/live/list.m3u8") {
      c.send(TestHttpServer::response(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhuge.ts\n#EXTINF:2,\nfine.ts\n",
                                      "Content-Type: application/vnd.apple.mpegurl\r\n"));
      return;
    }
    // 33,554,433 is 32 MiB plus one byte. Only the declared length is that large, for the same few
    // packets are sent as for the good segment; the refusal must therefore rest on the header.
    const std::string length = request.target == "/live/huge.ts" ? "33554433" : std::to_string(packets.size());
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " + length + "\r\n\r\n" + packets);
  });
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/live/list.m3u8"});
  const auto segments = playlist_addresses(proxy.get(proxy.address.path).body());
  ASSERT_EQ(segments.size(), 2u);
  const auto huge = proxy.get(proxy.path_of(segments[0]));
  EXPECT_EQ(huge.status_line(), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(huge.header("X-Zorv-Proxy-Error"), "account-proxy-body-limit");
  // The refusal concerns that one resource: the next segment of the same session is still served
  // in full.
  EXPECT_EQ(dechunked(proxy.get(proxy.path_of(segments[1])).body()), packets);
}

// Each refused upstream leaves its lines on standard error and its events in a recording trace:
// the refusal of an HTTP status, and the relay failure of the connection with its short code.
TEST(AccountProxyServer, UpstreamFaultsAreLoggedAndTraced) {
  // The stalled case redirects first and then holds the second hop open for 10 s without an
  // answer, so the proxy's read time-out comes before the upstream moves.
  TestHttpServer upstream([](const ReceivedRequest& request, Connection& c) {
    const std::string& t = request.target;
    if (t == "/live/forbidden.ts") c.send(TestHttpServer::response(403, "no"));
    if (t == "/live/to-private.ts") c.send(TestHttpServer::response(302, "", "Location: http://10.1.2.3/x.ts\r\n"));
    if (t == "/live/stalled.ts") c.send(TestHttpServer::response(302, "", "Location: /edge/stalled.ts\r\n"));
    if (t == "/edge/stalled.ts") c.hold(std::chrono::seconds(10));
  });
  // refused_status is set only where the upstream's HTTP status is itself the reason for the
  // refusal. traced is the short code in the trace, which has its own vocabulary:
  // "account-proxy-timeout" to the player is "read-timeout" there.
  struct Case {
    std::string path;
    std::string code;
    std::optional<int> refused_status;
    std::string traced;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"/live/forbidden.ts", "account-proxy-upstream-403", 403, "unknown", false},
      {"/live/to-private.ts", "account-proxy-source-refused", std::nullopt, "unknown", false},
      {"/live/stalled.ts", "account-proxy-timeout", std::nullopt, "read-timeout", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Recording and capture begin before the proxy does, since a live session contacts its
    // upstream while it starts. The inner scope then shuts the proxy down before either is read,
    // so its last lines and events are included.
    const auto store = testing::recording_trace();
    ::testing::internal::CaptureStderr();
    {
      Proxy proxy(upstream.port(), {.primary = "http://stream.test" + c.path});
      EXPECT_EQ(proxy.get(proxy.address.path).header("X-Zorv-Proxy-Error"), c.code);
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    const auto report = testing::stop_recording(*store);
    ASSERT_TRUE(report);
    EXPECT_NE(lines.find("[Zorv relay] code=" + c.code + " response_started=false\n"), std::string::npos) << lines;
    // With a status the search text includes the number, as in "status=403". Without one it is the
    // bare prefix, so a refusal line with any status would fail the case.
    const std::string refused_line = "[Zorv relay] upstream_refused status=";
    EXPECT_EQ(lines.find(refused_line + (c.refused_status ? std::to_string(*c.refused_status) : "")) != std::string::npos,
              c.refused_status.has_value())
        << lines;
    // These point into report->records, so the report must outlive them. Mode "application" marks
    // the refused HTTP status, and the remaining records are relay failures.
    std::vector<const platform::playback_trace::Record*> relay, refused;
    for (const auto& entry : report->records) {
      EXPECT_EQ(entry.record.event, "relay-error");
      (entry.record.mode == "application" ? refused : relay).push_back(&entry.record);
    }
    // The preopen and the player's request together leave one relay failure, even in the stalled
    // case.
    ASSERT_EQ(relay.size(), 1u);
    EXPECT_EQ(relay[0]->mode, "paid");
    EXPECT_EQ(relay[0]->values.at("code"), c.traced.c_str());
    EXPECT_EQ(relay[0]->values.at("timeout"), c.timeout);
    EXPECT_EQ(relay[0]->values.at("responseStarted"), false);
    ASSERT_EQ(refused.size(), c.refused_status ? 1u : 0u);
    if (c.refused_status) {
      EXPECT_EQ(refused[0]->values.at("httpStatus").to_number<double>(), *c.refused_status);
    }
  }
}

// The start of a live channel is timed from the preopen to the player's first byte, with one
// record per upstream hop, each with its connection set-up time.
TEST(AccountProxyServer, StartTimingRecordsEveryHop) {
  // One redirect and then the stream, so a start has exactly two hops to record.
  TestHttpServer upstream([](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/live/ch.ts") {
      c.send(TestHttpServer::response(302, "", "Location: /edge/ch.ts\r\n"));
    } else {
      c.send(TestHttpServer::response(200, discovery::testing::ts_packets(20, false), "Content-Type: video/mp2t\r\n"));
    }
  });
  // Taken before the proxy exists, because the timing begins with the preopen and not with the
  // player's request.
  const double before = wall_clock_ms();
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/live/ch.ts", .generation = 77});
  EXPECT_EQ(proxy.get(proxy.address.path).status_line(), "HTTP/1.1 200 Response");
  // The reading names no session, so the generation 77 is what shows that it belongs to this
  // proxy.
  const auto timing = read_proxy_timing();
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->generation, 77u);
  EXPECT_TRUE(timing->preopened);
  EXPECT_GE(timing->request_ms, before);
  // These are optional and dereferenced below, so the test must stop here if one is missing.
  ASSERT_TRUE(timing->player_request_ms && timing->upstream_headers_ms && timing->upstream_first_byte_ms &&
              timing->player_first_byte_ms);
  // The player's request is left out of the order: with a preopen running, the upstream's headers
  // may arrive before it or after it.
  EXPECT_LE(timing->request_ms, *timing->upstream_headers_ms);
  EXPECT_LE(*timing->upstream_headers_ms, *timing->player_first_byte_ms);
  ASSERT_EQ(timing->hops.size(), 2u);
  // Hops are kept in the order they were made: the redirect with 302 first, then the stream with
  // 200.
  for (const auto& [hop, status] : {std::pair{timing->hops[0], 302}, std::pair{timing->hops[1], 200}}) {
    EXPECT_EQ(hop.status, status);
    EXPECT_FALSE(hop.https);
    ASSERT_TRUE(hop.connect_ms) << status;
    EXPECT_GE(*hop.connect_ms, 0);
    EXPECT_LT(*hop.connect_ms, 5000);  // within the connect time-out
    EXPECT_GE(hop.server_wait_ms, 0);
    EXPECT_GE(hop.dns_ms, 0);
  }
}

// A live primary whose redirect target stays silent gets one fresh run, then a time-out.
TEST(AccountProxyServer, StalledStreamServerGetsOneFreshRunThenTimesOut) {
  // Counts visits to the silent redirect target only. It is atomic because the upstream's handler
  // and the test body both use it.
  std::atomic<int> stalls = 0;
  TestHttpServer upstream([&](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/live/ch.ts") {
      c.send(TestHttpServer::response(302, "", "Location: /edge/ch.ts\r\n"));
      return;
    }
    ++stalls;
    c.hold(std::chrono::seconds(10));
  });
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/live/ch.ts", .generation = 41});
  const auto reply = proxy.get(proxy.address.path);
  EXPECT_EQ(reply.header("X-Zorv-Proxy-Error"), "account-proxy-timeout");
  // The first run and the one fresh run each reach the silent target. fresh_runs below counts only
  // the repeat and is therefore 1.
  EXPECT_EQ(stalls.load(), 2);
  const auto timing = read_proxy_timing();
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->generation, 41u);
  EXPECT_TRUE(timing->preopened);
  EXPECT_EQ(timing->fresh_runs, 1u);
}

// A shutdown while the upstream stalls ends the session at once and leaves no listener.
// (A film whose upstream never answers, and a live channel whose preopen waits on it.)
TEST(AccountProxyServer, StopDuringAStalledUpstreamEndsPromptly) {
  // The 20 s hold is far longer than the 2 s allowed for the shutdown, so a stop that waited for
  // the upstream would fail the time check.
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.hold(std::chrono::seconds(20)); });
  for (const bool progressive : {true, false}) {
    SCOPED_TRACE(progressive ? "progressive" : "live");
    Proxy proxy(upstream.port(), {.primary = progressive ? "http://stream.test/movie.mp4" : "http://stream.test/live/ch.ts",
                                  .progressive = progressive});
    RawConnection waiting(proxy.address.port);
    waiting.send(proxy.request(proxy.address.path));
    // Gives the player's request time to arrive and the upstream time to be asked; otherwise the
    // shutdown could come before there is anything stalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(waiting.read_all().text, "");  // a stop ends the connection without a word
    // A new connection must fail outright, which shows that the listening socket is gone and not
    // merely idle.
    EXPECT_FALSE(RawConnection(proxy.address.port).connected());
    EXPECT_TRUE(proxy.shutdown());  // again
    EXPECT_EQ(renew_account_proxy(*proxy.handle).error().code, "account-proxy-expired");
  }
  // One request per session. For the live one this means that the waiting player joined the
  // preopen's request and did not start a second.
  EXPECT_EQ(upstream.requests().size(), 2u);  // each session reached the upstream
}

// A progressive free stream (native live): streamed as it arrives, renewable, no preopen.
TEST(AccountProxyServer, ProgressiveTransportStreamOfAFreeSession) {
  const std::string packets = discovery::testing::ts_packets(400, false);
  TestHttpServer upstream([&](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(200, packets, "Content-Type: video/mp2t\r\n"));
  });
  // Generation 0 is what makes this a free session. The authority test uses the default of 7, and
  // there a renewal is answered with "account-proxy-expired".
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/live/1234", .progressive = true, .generation = 0});
  EXPECT_TRUE(upstream.requests().empty());  // nothing fetched before the player asks
  EXPECT_TRUE(renew_account_proxy(*proxy.handle));
  EXPECT_EQ(live_media_address(*proxy.handle), std::nullopt);  // progressive: never offered
  const auto reply = proxy.get(proxy.address.path);
  EXPECT_EQ(reply.header("Content-Type"), "video/mp2t");
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(dechunked(reply.body()), packets);
  EXPECT_EQ(current_proxy_generation(*proxy.handle).value(), 0u);
}

// The authority runs at the start and before upstream steps; its refusal ends serving.
TEST(AccountProxyServer, AuthorityRefusalRevokesTheSession) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(200, std::string(600, 'v'), "Content-Type: video/mp4\r\n"));
  });
  // The authority is copied into two sessions, and the shared pointers let all copies see the same
  // flag and counter. Atomics are needed because the test body changes and reads them while the
  // proxy may be running the check.
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto checks = std::make_shared<std::atomic<int>>(0);
  ProxyAuthority authority = [allowed, checks]() -> boost::asio::awaitable<Result<void>> {
    // Counted before the decision, so a refused check counts as well.
    ++*checks;
    if (!allowed->load()) co_return fail("account-playback-session-replaced");
    co_return Result<void>{};
  };
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/movie.mp4", .progressive = true, .authority = authority});
  EXPECT_EQ(checks->load(), 2);  // before binding and after registering the primary
  EXPECT_TRUE(dechunked(proxy.get(proxy.address.path).body()).size() == 600);
  EXPECT_EQ(renew_account_proxy(*proxy.handle).error().code, "account-proxy-expired");  // an account session
  allowed->store(false);
  // A recent confirmation is reused for a while, so a request sent straight after the flag changes
  // could still be served. The 2.1 s wait lets it lapse and forces a new check.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the recent confirmation
  EXPECT_EQ(proxy.get(proxy.address.path).header("X-Zorv-Proxy-Error"), "account-proxy-revoked");

  allowed->store(false);
  // The second session is started by hand, because the Proxy constructor would report a refused
  // start as a test failure. The authority says no at the start, so no network access is supplied.
  shell::Runtime runtime{shell::Runtime::Options{1, 1, 1}};
  auto refused = zorvex::testing::await_in_test(account_playback_proxy_listen(
      runtime, {.primary_url = "http://stream.test/a.mp4", .source_origin = std::string(kOrigin), .authority = authority}));
  // At the start the authority's own code comes back unchanged, whereas a refusal while serving
  // reaches the player as "account-proxy-revoked".
  EXPECT_EQ(refused.error().code, "account-playback-session-replaced");
}

// A busy live primary is retried after 1.5 s and 2.5 s, and the owner hears of it once.
TEST(AccountProxyServer, BusyPrimaryIsRetriedAndNotifiedOnce) {
  // Counts answers across the session: numbers 0 and 1 get a 503, and the third attempt gets the
  // stream.
  std::atomic<int> answers = 0;
  TestHttpServer upstream([&](const ReceivedRequest&, Connection& c) {
    if (answers++ < 2) {
      c.send(TestHttpServer::response(503, "busy"));
    } else {
      c.send(TestHttpServer::response(200, discovery::testing::ts_packets(4, false), "Content-Type: video/mp2t\r\n"));
    }
  });
  std::atomic<int> busy = 0;
  // Taken before the proxy is built, since the preopen begins there and part of the waiting may
  // pass before the player asks.
  const auto started = std::chrono::steady_clock::now();
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/live/ch.ts", .generation = 9, .busy = [&] { ++busy; }});
  const auto reply = proxy.get(proxy.address.path);
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 Response");
  // The two waits add up to 1.5 s + 2.5 s = 4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(answers.load(), 3);
  const auto timing = read_proxy_timing();
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->busy_retries, 2u);
}

// A progressive title: each upstream piece reaches the player before the next exists, the
// player's Range goes upstream unchanged, and a type the upstream gets wrong is sniffed (a 206
// continuation keeps what was sniffed).
TEST(AccountProxyServer, ProgressiveBodyIsPassedOnAsItArrivesAndSniffed) {
  // The mutex, the condition and the flag are declared before the upstream whose handler waits on
  // them, so they outlive it.
  std::mutex mutex;
  std::condition_variable more;
  bool release = false;
  // The length 12 is given because the text begins with zero bytes, where a plain literal would
  // end. The literal is split after \x20 because the f of "ftyp" is a hexadecimal digit and would
  // be read as part of the escape.
  std::string mp4("\0\0\0\x20" "ftypisom", 12);
  mp4.resize(600, 'a');
  TestHttpServer upstream([&](const ReceivedRequest& request, Connection& c) {
    // Only the later request carries a Range. Its answer is deliberately mislabelled as JSON,
    // although the bytes are the same MP4 start.
    if (request.headers.contains("range")) {
      c.send(TestHttpServer::response(206, mp4, "Content-Type: application/json\r\nContent-Range: bytes 0-599/600\r\n"));
      return;
    }
    // Declares 600 + 70,000 = 70,600 bytes but sends only the first 600; the rest waits until the
    // test has seen those arrive.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 70600\r\n\r\n" + mp4);
    std::unique_lock lock(mutex);
    // Limited to 10 s, so a proxy that withheld the first piece would fail the test and not hang
    // it.
    more.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    c.send(std::string(70000, 'b'));
  });
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/movie.mp4", .progressive = true});
  // A raw connection is used because the reply has to be examined while it is still unfinished.
  RawConnection client(proxy.address.port);
  client.send(proxy.request(proxy.address.path));
  // The head and the first piece arrive while the upstream holds the rest back.
  const std::string start = client.read_until(mp4.substr(590) + "\r\n");
  EXPECT_TRUE(start.starts_with("HTTP/1.1 200 Response\r\nContent-Type: video/mp4\r\n")) << start.substr(0, 200);
  // 258 is hexadecimal for 600: the upstream's first piece comes as one chunk directly after the
  // head.
  EXPECT_NE(start.find("\r\n\r\n258\r\n" + mp4 + "\r\n"), std::string::npos);
  {
    // The flag changes under the lock, so the handler cannot miss it between testing the condition
    // and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  more.notify_all();
  const auto rest = client.read_all();
  // The head and the first chunk have already been read, so the remainder consists of chunks only
  // and can be decoded as it stands.
  EXPECT_EQ(dechunked(rest.text), std::string(70000, 'b'));

  const auto head = relay_exchange(proxy.address.port, proxy.request(proxy.address.path, "HEAD", "Range: bytes=0-599\r\n"));
  EXPECT_EQ(head.status_line(), "HTTP/1.1 206 Response");
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");  // sniffed: the upstream said JSON
  // HEAD on a range reports the length the upstream gave, although the body of the GET above was
  // sent in chunks.
  EXPECT_EQ(head.header("Content-Length"), "600");
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-599/600");
  EXPECT_EQ(head.body(), "");
  // Index 1 is the HEAD, as the plain GET came first and each reached the upstream once.
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.at("range"), "bytes=0-599");
}

// Four connections that send nothing use up what the proxy accepts at a time. The fifth sends a
// valid request, so only the number of open connections can be the reason it gets no answer.
TEST(AccountProxyServer, FifthConnectionIsClosedUnanswered) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "x")); });
  Proxy proxy(upstream.port(), {.primary = "http://stream.test/movie.mp4", .progressive = true});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(proxy.address.port));
  // Lets the proxy take in the four before the next one arrives; without the pause the fifth might
  // be counted among the first four.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto fifth = relay_exchange(proxy.address.port, proxy.request(proxy.address.path));
  // The connection itself succeeds and is then closed without a byte, unlike the 502 with a code
  // that a refused request gets.
  EXPECT_TRUE(fifth.connected);
  EXPECT_EQ(fifth.text, "");
  // The silent four are refused once their 3 s for the request head have passed.
  EXPECT_EQ(held.front()->read_all().header("X-Zorv-Proxy-Error"), "account-proxy-request-refused");
}

}  // namespace
}  // namespace zorvex::accounts
