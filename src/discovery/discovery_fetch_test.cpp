/*
 * Runs the playlist download and sniffing code against small servers inside the test process and
 * checks error replies, recorded requests and elapsed time. A test starts a server, often with a
 * handler that sends raw bytes or holds the connection open, and passes its address to the
 * function under test. Where a host name is needed, a fixed table answers for it, and FakeNetwork
 * routes the checked connection back to loopback. A server must outlive the call that uses it, so
 * it is a named local or a temporary that lasts to the end of the full expression.
 */
#include "discovery/discovery_fetch.h"
#include "discovery/text_scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "discovery/address_policy.h"
#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ip;
using testing::ReceivedRequest;
using testing::serving;
using testing::TableResolver;
using testing::TestHttpServer;

// The byte order mark and the CRLF line ends are there so that an equality check fails if a
// download strips or rewrites anything.
const std::string kPlaylist = "\xef\xbb\xbf#EXTM3U\r\n#EXTINF:-1,One\r\nhttp://a.example/1.ts\r\n";

// Cuts or pads the text to exactly `size` bytes. The header line takes 8 bytes, so a smaller size
// would cut it and the text would no longer start as a playlist.
std::string m3u_of_size(std::size_t size) {
  std::string text = "#EXTM3U\n";
  text.resize(size, '#');
  return text;
}

// The bad samples each break a different rule: a byte that UTF-8 never uses, an overlong form of
// '/', a surrogate (U+D800), a value above U+10FFFF, and a three-byte sequence whose last byte is
// missing.
TEST(TextScan, StrictUtf8AtEveryOffsetOfAnAsciiRun) {
  // A fault anywhere in a long ASCII run is found, whichever eight-byte word it falls in.
  for (const std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    // Offsets 0 to 17 cover two whole eight-byte words and the start of a third. At 17 there are
    // still 7 ASCII bytes after the fault, so a truncated sequence is followed by a letter and not
    // by the end of the text.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(24, 'a');
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
  }
  for (std::size_t at = 0; at <= 17; ++at) {
    std::string text(24, 'a');
    // A three-byte and a four-byte character, 7 bytes together. Inserted at offset 2 they fill
    // bytes 2 to 8 and so cross a word boundary, which must not make valid text fail.
    text.insert(at, "\xe2\x82\xac\xf0\x9f\x93\xba");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
  }
}

TEST(FetchPlaylistText, DownloadsTextUnchanged) {
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  const auto text = fetch_playlist_text(server.url("/list.m3u"), true);
  ASSERT_TRUE(text.has_value()) << text.error().reply();
  EXPECT_EQ(*text, kPlaylist);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VYT-TV/0.1");
  // The whole file is wanted, so no range may be asked for.
  EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST(FetchPlaylistText, StatusAndAdmission) {
  // The temporary server lives until the whole expression ends, so it is still up while the fetch
  // runs.
  EXPECT_EQ(
      fetch_playlist_text(serving(TestHttpServer::response(404, "no")).url("/"), true).error().reply(),
      "http-404");
  // A 206 counts as success even though no range was requested.
  EXPECT_TRUE(
      fetch_playlist_text(serving(TestHttpServer::response(206, kPlaylist)).url("/"), true));
  // Both refusals below must happen before anything is sent, which the empty request list at the
  // end proves. One server serves both checks so that a stray request from either would show.
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  EXPECT_EQ(fetch_playlist_text(server.url("/"), false).error().reply(), "url-policy-refused");
  // The padding alone is kAddressLimit long, so with the server address in front the whole is
  // certain to be over the limit.
  const std::string long_address = server.url("/") + std::string(kAddressLimit, 'a');
  EXPECT_EQ(fetch_playlist_text(long_address, true).error().reply(), "invalid-url");
  EXPECT_TRUE(server.requests().empty());
}

// The limit is inclusive: a body of exactly kPlaylistTextLimit bytes passes and one byte more is
// refused.
TEST(FetchPlaylistText, BodyLimits) {
  EXPECT_TRUE(fetch_playlist_text(
      serving(TestHttpServer::response(200, m3u_of_size(kPlaylistTextLimit))).url("/"), true));
  EXPECT_EQ(
      fetch_playlist_text(
          serving(TestHttpServer::response(200, m3u_of_size(kPlaylistTextLimit + 1))).url("/"),
          true)
          .error().reply(),
      "playlist-too-large");
  // A declared length over the limit is refused before any body is read.
  const TestHttpServer declared([](const ReceivedRequest&, Connection& c) {
    // 20971521 is 20 * 1024 * 1024 + 1. It is written out by hand, so it has to be raised here and
    // in M3uLimitsInReadPlaylistBody if kPlaylistTextLimit ever grows past it.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n#EXTM3U\n");
    c.hold(milliseconds(5000));
  });
  EXPECT_EQ(fetch_playlist_text(declared.url("/"), true).error().reply(), "playlist-too-large");
  // 0xC3 opens a two-byte character, but 0x28 is '(' and not a continuation byte.
  EXPECT_EQ(fetch_playlist_text(
                serving(TestHttpServer::response(200, "#EXTM3U\n\xc3\x28")).url("/"), true)
                .error().reply(),
            "playlist-invalid-utf8");
}

TEST(FetchPlaylistText, CancelledMidBody) {
  std::stop_source stop;
  const TestHttpServer server([&](const ReceivedRequest&, Connection& c) {
    // Only a few of the promised 1000000 bytes are sent, so the client is still waiting inside the
    // body when the stop comes 200 ms later.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#EXTM3U\n#EXTINF:-1,A\n");
    // The first bytes are out; the download is cancelled while it waits for the rest.
    std::thread([&stop] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    }).detach();
    c.hold(milliseconds(10000));
  });
  const auto started = std::chrono::steady_clock::now();
  const auto text = fetch_playlist_text(server.url("/"), true, stop.get_token());
  EXPECT_EQ(text.error().reply(), "canceled");
  // The server holds on for 10 seconds, so returning within 2 shows that the stop ended the wait
  // and not the server closing the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
}

TEST(FetchPlaylistText, CancelledBeforeTheHead) {
  std::stop_source stop;
  const TestHttpServer server(
      [](const ReceivedRequest&, Connection& c) { c.hold(milliseconds(10000)); });
  // Declared after `stop` and `server`, so the jthread is joined before either is destroyed. The
  // server never sends a byte, which means the stop arrives while the client waits for the status
  // line.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    stop.request_stop();
  });
  EXPECT_EQ(fetch_playlist_text(server.url("/"), true, stop.get_token()).error().reply(), "canceled");
}

// Tests built on this helper expect a failure as a JSON reply with a category and a phase, where
// fetch_playlist_text gives a bare code such as "http-404".
DiscoveryRequest evidence_request(const std::string& url) {
  return {.url = url, .allow_http = true, .evidence = true};
}

// A server that answers /hop/N with a redirect to /hop/N+1 until `last`, which serves a playlist.
TestHttpServer redirect_chain(int last) {
  return TestHttpServer([last](const ReceivedRequest& request, Connection& c) {
    // Skips the 5 characters of "/hop/", so "/hop/3" gives 3. Any other target would make
    // std::stoi throw or read a wrong number, so callers start at a /hop/ address.
    const int hop = std::stoi(request.target.substr(5));
    if (hop >= last) {
      c.send(TestHttpServer::response(200, kPlaylist));
    } else {
      // The Location is a path without a host, so the client also has to resolve it against the
      // current address.
      c.send(
          TestHttpServer::response(302, "", "Location: /hop/" + std::to_string(hop + 1) + "\r\n"));
    }
  });
}

TEST(DiscoveryRequest, RedirectsAreJudgedPerHop) {
  {
    // Four redirects are followed: /hop/0 to /hop/3 redirect and /hop/4 answers, which makes five
    // requests.
    const auto server = redirect_chain(4);
    const auto response = send_discovery_request(evidence_request(server.url("/hop/0")));
    ASSERT_TRUE(response.has_value()) << response.error().reply();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url().href(), server.url("/hop/4"));
    EXPECT_EQ(server.requests().size(), 5u);
  }
  {
    const auto server = redirect_chain(5);
    EXPECT_EQ(send_discovery_request(evidence_request(server.url("/hop/0"))).error().reply(),
              R"({"category":"redirect-refused","phase":"headers"})");
    EXPECT_EQ(server.requests().size(), 5u);  // the fifth redirect's target is never asked
  }
  {
    // With headers of its own, a request may not follow even one redirect. The last recorded
    // request is therefore the one for /hop/0, and it did carry the header.
    const auto server = redirect_chain(1);
    auto request = evidence_request(server.url("/hop/0"));
    request.headers = std::vector<HttpHeader>{{"Accept", "application/json"}};
    EXPECT_EQ(send_discovery_request(request).error().reply(),
              R"({"category":"redirect-refused","phase":"headers"})");
    EXPECT_EQ(server.requests().back().headers.at("accept"), "application/json");
  }
}

// The three targets fail for different reasons: a scheme other than http or https, a user name and
// password in the address, and a local file.
TEST(DiscoveryRequest, RedirectTargetsOutsideThePolicyAreRefused) {
  for (const std::string location :
       {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(location);
    const auto server =
        serving(TestHttpServer::response(301, "", "Location: " + location + "\r\n"));
    EXPECT_EQ(send_discovery_request(evidence_request(server.url("/"))).error().reply(),
              R"({"category":"redirect-refused","phase":"headers"})");
  }
  // An http target is refused for a request that does not allow http.
  const auto server = serving(TestHttpServer::response(301, "", "Location: http://127.0.0.1/\r\n"));
  const Url start = *parse_url(server.url("/"));
  // The client is used directly because the start address is plain http too. The flag checked
  // below belongs to the redirect, so it shows that the rule was applied to the target and not to
  // the start.
  const HttpClient client({.allow_http = false});
  const auto response = client.get(start, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().error.redirect_refused);
}

TEST(DiscoveryRequest, RangeAndUnsafeHeaders) {
  const auto server = serving(TestHttpServer::response(206, "abc"));
  auto request = evidence_request(server.url("/"));
  request.range = "bytes=0-2";
  ASSERT_TRUE(send_discovery_request(request).has_value());
  EXPECT_EQ(server.requests().back().headers.at("range"), "bytes=0-2");
  // The line break would end the Range header and start a second one. The request must fail before
  // it is sent, so the server's count stays at the one request from above.
  request.range = "bytes=0-2\r\nX-Injected: 1";
  EXPECT_EQ(send_discovery_request(request).error().reply(),
            R"({"category":"network-failure","phase":"unknown"})");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DiscoveryRequest, StalledUpstreamsAreCutByTheReadTimeOut) {
  const TestHttpServer silent(
      [](const ReceivedRequest&, Connection& c) { c.hold(milliseconds(10000)); });
  auto request = evidence_request(silent.url("/"));
  // Nothing is ever sent, so this limit runs out while the client waits for the head, and the
  // failure comes from the send call itself. In the later cases the head arrives and the failure
  // comes from read_playlist_body.
  request.read = milliseconds(500);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send_discovery_request(request).error().reply(), R"({"category":"timeout","phase":"unknown"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));

  // Head sent, then a byte now and then: each wait is under the read time-out, so only the
  // total time-out ends the slow body.
  const TestHttpServer trickle([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#EXTM3U\n");
    // At most 100 bytes over 10 seconds, far short of the declared length, so the body cannot
    // complete. A failed send means the client has hung up, and the handler stops.
    for (int i = 0; i < 100; ++i) {
      c.pause(milliseconds(100));
      if (!c.send("#")) return;
    }
  });
  // Assigning a fresh request also drops the limits set for the case before.
  request = evidence_request(trickle.url("/"));
  request.read = milliseconds(500);
  request.total = milliseconds(1500);
  started = std::chrono::steady_clock::now();
  auto response = send_discovery_request(request);
  ASSERT_TRUE(response.has_value()) << response.error().reply();
  EXPECT_EQ(read_playlist_body(*response, true).error().reply(),
            R"({"category":"timeout","phase":"body"})");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The lower bound matters as much as the upper one: ending before 1200 ms would mean that
  // something other than the 1500 ms total, such as the 500 ms read limit, had cut the body.
  EXPECT_GT(elapsed, milliseconds(1200));
  EXPECT_LT(elapsed, milliseconds(3000));

  // Head sent, then nothing: the read time-out ends the body.
  const TestHttpServer stall([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#EXTM3U\n");
    c.hold(milliseconds(10000));
  });
  request = evidence_request(stall.url("/"));
  request.read = milliseconds(400);
  response = send_discovery_request(request);
  ASSERT_TRUE(response.has_value());
  // Started after the head has arrived, so the bound measures only the wait for the body. No total
  // is set here, which leaves the 400 ms read limit to end it.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_playlist_body(*response, true).error().reply(),
            R"({"category":"timeout","phase":"body"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
}

TEST(DiscoveryRequest, ConnectionAndResolutionFailures) {
  // The server is destroyed at the end of the statement that reads its port, so nothing listens
  // there any more and the connection is refused.
  std::uint16_t closed_port = 0;
  { closed_port = serving("").port(); }
  EXPECT_EQ(send_discovery_request(
                evidence_request("http://127.0.0.1:" + std::to_string(closed_port) + "/"))
                .error().reply(),
            R"({"category":"connectivity-failure","phase":"connect"})");
  // A budget of 30000 is refused both by the call that would send a request and by the one that
  // only builds a client.
  EXPECT_EQ(budgeted_get("http://127.0.0.1/", std::nullopt, 30000, true).error().reply(),
            "invalid-health-budget");
  EXPECT_EQ(health_budget_client(true, 30000).error().reply(), "invalid-health-budget");
  // The accepted budget becomes both the read and the total time-out, while the connect time-out
  // is 10 seconds and not the budget.
  const auto client = health_budget_client(false, 45000);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->settings().connect_timeout, milliseconds(10000));
  EXPECT_EQ(client->settings().read_timeout, milliseconds(45000));
  EXPECT_EQ(client->settings().total_timeout, milliseconds(45000));
}

// Accepts one connection, answers whatever arrives with plain text, and closes it: what a
// server that does not speak TLS looks like to a TLS client.
class PlainTextListener {
 public:
  // The listener is ready before the constructor returns, so a client may connect at once. The
  // thread starts last because it reads `fd_`.
  PlainTextListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
    // port back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the socket down before any client came, and the
      // thread then simply ends.
      if (client < 0) return;
      // Sent without reading the client's hello. A TLS client expects a handshake record at this
      // point and gets the letters "HTTP".
      const std::string_view reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed. Joining first could wait forever, and closing first could
  // leave the thread using a number that has been given to another file.
  ~PlainTextListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Runs a lambda that holds `this`, so the object must stay where it is. The thread member rules
  // out copying, and the declared destructor keeps a move constructor from being generated.
  std::thread thread_;
};

TEST(DiscoveryRequest, TlsAndConnectTimeOutFailures) {
  PlainTextListener plain;
  EXPECT_EQ(send_discovery_request(
                evidence_request("https://127.0.0.1:" + std::to_string(plain.port()) + "/"))
                .error().reply(),
            R"({"category":"tls-failure","phase":"connect"})");

  // A full accept queue drops further connection attempts without an answer.
  const testing::SilentListener silent;
  auto request = evidence_request("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // Short, so that the test does not sit through a longer default.
  request.connect = milliseconds(300);
  EXPECT_EQ(send_discovery_request(request).error().reply(), R"({"category":"timeout","phase":"connect"})");
}

// The connection hook hears of a connection ready for the request once per hop, and not of one
// that failed: refused, or a TLS handshake that a plain-text server broke off.
TEST(DiscoveryRequest, ConnectionHookHearsOfReadyConnectionsOnly) {
  // Declared before the client, whose hook keeps a reference to it.
  std::vector<double> heard;
  const HttpClient client({.allow_http = true, .on_connected = [&heard](double ms) { heard.push_back(ms); }});
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  const auto answered = client.get(*parse_url("http://127.0.0.1:" + std::to_string(server.port()) + "/"), {});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status(), 200);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_GE(heard[0], 0);

  // The failing connections go through the same client and hook, so the count must still be 1
  // after both.
  std::uint16_t closed_port = 0;
  { closed_port = serving("").port(); }
  EXPECT_FALSE(client.get(*parse_url("http://127.0.0.1:" + std::to_string(closed_port) + "/"), {}).has_value());
  PlainTextListener plain;
  EXPECT_FALSE(client.get(*parse_url("https://127.0.0.1:" + std::to_string(plain.port()) + "/"), {}).has_value());
  EXPECT_EQ(heard.size(), 1u);
}

// Fixed name answers, and every checked connection routed to the test's own loopback server.
struct FakeNetwork {
  std::map<std::string, std::vector<IpAddress>> answers;
  std::uint16_t loopback_port = 0;
  // Shared, so that the const access() can hand the same list to the route and the test can read
  // it afterwards. Every access made from one FakeNetwork adds to this one list.
  std::shared_ptr<std::vector<std::string>> routed = std::make_shared<std::vector<std::string>>();

  // Both policies use the same table and the same route. With `public_only` the resolver is
  // wrapped in one that drops private addresses, so a difference in outcome comes from that filter
  // alone.
  NetworkAccess access(bool public_only) const {
    std::shared_ptr<const HostResolver> resolver = std::make_shared<TableResolver>(answers);
    if (public_only) resolver = std::make_shared<PublicAddressResolver>(resolver);
    return {resolver, testing::loopback_route(loopback_port, routed)};
  }
};

TEST(DiscoveryRequest, ConnectionsGoOnlyToCheckedAddresses) {
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  FakeNetwork network{.answers = {{"private.example", {ip("10.0.0.5"), ip("192.168.1.2")}},
                                  {"mixed.example", {ip("10.0.0.5"), ip("93.184.216.34")}}},
                      .loopback_port = server.port()};
  const auto public_access = network.access(true);
  EXPECT_EQ(send_discovery_request(evidence_request("http://private.example/"), {}, public_access)
                .error().reply(),
            R"({"category":"dns-failure","phase":"connect"})");
  // Nothing was routed or requested, so the refusal came before any connection.
  EXPECT_TRUE(network.routed->empty());
  EXPECT_TRUE(server.requests().empty());

  const auto response =
      send_discovery_request(evidence_request("http://mixed.example/list.m3u"), {}, public_access);
  ASSERT_TRUE(response.has_value()) << response.error().reply();
  // The route notes the address that was checked, although the bytes go to the loopback server.
  // The Host header still carries the name, without a port because the address has none.
  EXPECT_EQ(*network.routed, std::vector<std::string>{"93.184.216.34"});
  EXPECT_EQ(server.requests().at(0).headers.at("host"), "mixed.example");

  // The general policy reaches private hosts on purpose.
  EXPECT_TRUE(send_discovery_request(evidence_request("http://private.example/"), {},
                                     network.access(false)));
  // Index 1 because the list already holds the public address from the request before.
  EXPECT_EQ(network.routed->at(1), "10.0.0.5");
}

TEST(DiscoveryRequest, ANameResolvedByUsIsPinned) {
  // ".invalid" never resolves through the system, so success shows the pinned address was used.
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  FakeNetwork network{.answers = {{"stream.invalid", {ip("127.0.0.1")}}}};
  const NetworkAccess access{network.access(false).resolver, {}};
  const auto text = fetch_playlist_text(
      "http://stream.invalid:" + std::to_string(server.port()) + "/", true, {}, access);
  ASSERT_TRUE(text.has_value()) << text.error().reply();
  EXPECT_EQ(server.requests().at(0).headers.at("host"),
            "stream.invalid:" + std::to_string(server.port()));
}

TEST(DiscoveryRequest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Answers with a text of its own, so a fetch that went through the proxy would show in the body
  // as well as in the request list.
  const auto proxy = serving(TestHttpServer::response(200, "from the proxy"));
  const auto server = serving(TestHttpServer::response(200, kPlaylist));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.url("").c_str(), 1);
  }
  const auto text = fetch_playlist_text(server.url("/"), true);
  // Removed before the results are checked, so that later tests in this process do not see the
  // variables.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(text.value_or("failed"), kPlaylist);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(PlaylistSniffing, LooksLikeM3uAndMedia) {
  // Byte order mark, line breaks, spaces and tabs may come before the tag. The refused samples
  // below lack the colon after #EXTINF, cut the header tag short, or start with a byte that is no
  // mark.
  EXPECT_TRUE(looks_like_m3u("\xef\xbb\xbf\r\n \t#EXTM3U"));
  EXPECT_TRUE(looks_like_m3u("#EXTINF:-1,A\nhttp://x/"));
  EXPECT_FALSE(looks_like_m3u("#EXTINF"));
  EXPECT_FALSE(looks_like_m3u("#EXTM3"));
  EXPECT_FALSE(looks_like_m3u("\xff#EXTM3U"));

  // Transport stream packets are 188 bytes long and start with 0x47. A size of 377 is the smallest
  // that holds a third packet start, at index 376.
  std::string ts(377, '\0');
  ts[0] = ts[188] = ts[376] = 0x47;
  // Bodies with zero bytes are given an explicit length, since a plain literal would end at the
  // first zero. In the last three rows the bytes say nothing and the label decides, whatever its
  // case, parameters or surrounding spaces.
  const std::pair<std::string, std::string> media[] = {
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       ""},
      {"\x1a\x45\xdf\xa3", ""},
      {"OggS", ""},
      {std::string("RIFF\x10\0\0\0WAVE", 12), ""},
      {ts, ""},
      {"ID3\x04", ""},
      {"fLaC", ""},
      {"\x01\x02", "AUDIO/MPEG; charset=x"},
      {"xx", " video/mp2t "},
      {"xx", "application/ogg"},
  };
  for (const auto& [body, type] : media) EXPECT_TRUE(looks_like_media(body, type)) << type;
  // A media label does not win over a body that looks like JSON or HTML, is blank, or holds only
  // part of a byte order mark. The last row is 376 times 'G' (0x47): packet starts at 0 and 188,
  // but one byte too short for the third.
  const std::pair<std::string, std::string> not_media[] = {
      {"{\"a\":1}", "audio/mpeg"}, {"  <html>", "video/mp4"},
      {"[1]", "audio/aac"},        {"\xef\xbb", "audio/aac"},
      {" \n ", "audio/aac"},       {"\x01\x02", "application/octet-stream"},
      {"\x01\x02", "audio"},       {std::string(376, 'G'), "text/plain"},
  };
  for (const auto& [body, type] : not_media) EXPECT_FALSE(looks_like_media(body, type)) << body;
}

// Fetches and reads in one call, so a server passed as a temporary stays alive until the body has
// been read. A failed request and a failed read come back through the same error.
Result<PlaylistBody> body_of(const TestHttpServer& server) {
  auto response = discovery_get_default(server.url("/"), std::nullopt, true);
  if (!response) return std::unexpected(response.error());
  return read_playlist_body(*response, false);
}

TEST(PlaylistSniffing, ReadPlaylistBodyKinds) {
  // The indented #EXT-X tag makes this "hls" and not "catalog", even after a byte order mark and
  // an empty line. The sent type is kept with its own capitals.
  auto body = body_of(
      serving(TestHttpServer::response(200, "\xef\xbb\xbf\n#EXTM3U\n  #EXT-X-TARGETDURATION:6\n",
                                       "Content-Type: Application/X-MpegURL\r\n")));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->kind, "hls");
  EXPECT_EQ(body->content_type, "Application/X-MpegURL");
  EXPECT_TRUE(body->text.has_value());

  body = body_of(serving(TestHttpServer::response(200, "#EXTINF:-1,A\nhttp://x/1.ts\n")));
  EXPECT_EQ(body->kind, "catalog");
  EXPECT_EQ(body->content_type, "application/octet-stream");

  // Text that is neither playlist nor media is reported as a kind and not as an error, and its
  // text is not handed back.
  body = body_of(serving(
      TestHttpServer::response(200, std::string(20000, 'x'), "Content-Type: text/html\r\n")));
  EXPECT_EQ(body->kind, "unsupported");
  EXPECT_FALSE(body->text.has_value());

  // The label holds bytes outside ASCII, so it is replaced by the default type. It then cannot
  // make the body count as media either, as a clean audio label would.
  body = body_of(serving(
      TestHttpServer::response(200, "\x01\x02\x03", "Content-Type: audio/aac\xc3\xa9\r\n")));
  EXPECT_EQ(body->content_type, "application/octet-stream");
  EXPECT_EQ(body->kind, "unsupported");

  EXPECT_EQ(body_of(serving(TestHttpServer::response(200, "#EXTM3U\n\xc0\xaf"))).error().reply(),
            "playlist-invalid-utf8");
}

TEST(PlaylistSniffing, MediaStreamsAreNotDownloaded) {
  std::string ts(1000, '\0');
  ts[0] = ts[188] = ts[376] = 0x47;
  const TestHttpServer live([ts](const ReceivedRequest&, Connection& c) {
    // With no Content-Length the body lasts until the connection closes. The result must come from
    // the first 1000 bytes, which hold the three packet starts.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + ts);
    c.hold(milliseconds(10000));  // a live stream that never ends
  });
  const auto started = std::chrono::steady_clock::now();
  const auto body = body_of(live);
  ASSERT_TRUE(body.has_value()) << body.error().reply();
  EXPECT_EQ(body->kind, "media");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
}

// The player chooses its engine by this type: a live transport stream under the wrong label
// (a ".ts" file served as TypeScript or text, octet-stream, no type) still reads as one.
TEST(PlaylistSniffing, TransportStreamPacketsNameTheirOwnType) {
  std::string ts(1000, '\0');
  ts[0] = ts[188] = ts[376] = 0x47;
  // The expected type is the same in every row: it comes from the packets, and even a correct
  // label is rewritten in lower case.
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type: text/plain\r\n", "video/mp2t"},
      {"Content-Type: application/octet-stream\r\n", "video/mp2t"},
      {"Content-Type: text/vnd.trolltech.linguist\r\n", "video/mp2t"},
      {"", "video/mp2t"},
      {"Content-Type: video/MP2T\r\n", "video/mp2t"},
  };
  for (const auto& [header, type] : cases) {
    const auto body = body_of(serving(TestHttpServer::response(200, ts, header)));
    ASSERT_TRUE(body.has_value()) << header;
    EXPECT_EQ(body->kind, "media") << header;
    EXPECT_EQ(body->content_type, type) << header;
  }
  // Other media keep the type they were sent with.
  const auto mp4 = body_of(serving(TestHttpServer::response(
      200, std::string("\0\0\0\x18" "ftypisom", 12), "Content-Type: application/octet-stream\r\n")));
  ASSERT_TRUE(mp4.has_value());
  EXPECT_EQ(mp4->content_type, "application/octet-stream");
}

TEST(PlaylistSniffing, M3uLimitsInReadPlaylistBody) {
  auto body = body_of(serving(TestHttpServer::response(200, m3u_of_size(kPlaylistTextLimit))));
  ASSERT_TRUE(body.has_value()) << body.error().reply();
  EXPECT_EQ(body->text->size(), kPlaylistTextLimit);
  EXPECT_EQ(
      body_of(serving(TestHttpServer::response(200, m3u_of_size(kPlaylistTextLimit + 1)))).error().reply(),
      "playlist-too-large");
  const TestHttpServer declared([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n#EXTM3U\n");
    c.hold(milliseconds(10000));
  });
  EXPECT_EQ(body_of(declared).error().reply(), "playlist-too-large");
}

}  // namespace
}  // namespace zorvex::discovery

namespace zorvex::discovery {
namespace {

TEST(DiscoveryRequest, HttpsIsVerifiedAgainstTheTrustStore) {
  // The certificate is self-signed and names only secure.example, so it passes only when it is
  // itself trusted and that host is asked for.
  const auto identity = testing::make_self_signed_identity({"secure.example"});
  const testing::TestHttpServer server(
      [](const testing::ReceivedRequest&, testing::Connection& c) {
        c.send(testing::TestHttpServer::response(200, "#EXTM3U\n"));
      },
      identity);
  // The name resolves to a public address, and the route then leads the connection to the local
  // TLS server.
  NetworkAccess network{
      std::make_shared<TableResolver>(
          std::map<std::string, std::vector<IpAddress>>{{"secure.example", {ip("93.184.216.34")}}}),
      testing::loopback_route(server.port())};
  // Not trusted: the handshake fails.
  EXPECT_EQ(
      send_discovery_request({.url = "https://secure.example/", .evidence = true}, {}, network)
          .error().reply(),
      R"({"category":"tls-failure","phase":"connect"})");
  network.trusted_certificates_pem = identity.certificate_pem;
  const auto text = fetch_playlist_text("https://secure.example/", false, {}, network);
  EXPECT_EQ(text.value_or(text.error().reply()), "#EXTM3U\n");
  // The certificate names another host.
  network.resolver = std::make_shared<TableResolver>(
      std::map<std::string, std::vector<IpAddress>>{{"other.example", {ip("93.184.216.34")}}});
  // The certificate is still trusted from the step above, so the host name is the one thing left
  // that can fail.
  EXPECT_EQ(fetch_playlist_text("https://other.example/", false, {}, network).error().reply(),
            "tls-failure");
}

}  // namespace
}  // namespace zorvex::discovery
