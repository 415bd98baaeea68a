// The cast receiver relay against loopback upstreams the tests start: an ffmpeg HLS stream
// relayed and rewritten, hostile requests, a dead and a stalled upstream, the peer and
// connection limits, the lease and the shutdown.
#include "sharing/casting/cast_receiver_relay.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::sharing::casting {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using namespace sharing::testing;

// A relay on loopback with a runtime of its own for each test. `runtime` is declared before
// `handle`, so it is destroyed after it; the handle's destructor still posts to the runtime's
// strand.
struct Relay {
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  std::optional<CastRelayHandle> handle;
  std::uint16_t port = 0;

  Result<void> start(std::uint16_t upstream_port, std::string_view source_path, bool allow_http = true) {
    auto listener = bind_loopback_cast_relay_listener(runtime);
    if (!listener) return std::unexpected(listener.error());
    // Read before the listener is moved into the registration, which takes its acceptor.
    const std::string address = listener->local_address();
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto source = discovery::parse_url(upstream_url(source_path));
    auto started = register_cast_relay_source(runtime, std::move(*listener), "http://" + address,
                                              discovery::IpAddress::v4(0x7F000001), *source, allow_http,
                                              lan::stateless_relay_fetch(routed_access(upstream_port)));
    if (!started) return std::unexpected(started.error());
    handle.emplace(std::move(*started));
    activate_cast_relay_source(*handle);
    return {};
  }
  // Runs the shutdown coroutine to its end from the test's own thread. Needs a handle, so `start`
  // must have succeeded.
  Result<void> shutdown() { return zorvex::testing::await_in_test(shutdown_cast_relay(*handle)); }
  // Without a handle, `start` failed and there is nothing to stop. A test that already shut the
  // relay down reaches this as a second call, which the relay allows.
  ~Relay() {
    if (handle) (void)shutdown();
  }
};

// Keeps the lines that are neither empty nor begin with '#': "#EXTM3U", "#EXTINF:1," and "seg.ts"
// give just "seg.ts".
std::vector<std::string> playlist_uris(const std::string& playlist) {
  std::vector<std::string> uris;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') uris.push_back(line);
  }
  return uris;
}

// Fetches the playlist through the relay, follows each rewritten entry and compares the bytes with
// the fixture files, so both the rewriting and the token lookup behind it are covered.
TEST(CastReceiverRelay, RelaysAnHlsStreamWithEveryPlaylistEntryPointingIntoTheRelay) {
  const auto& dir = hls_fixture();
  // Asserted first, so a missing fixture is reported as such and not as a relay failure.
  ASSERT_TRUE(std::filesystem::exists(dir / "index.m3u8")) << "ffmpeg could not make the test stream";
  TestHttpServer upstream(serve_directory(dir));
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/index.m3u8"));

  const auto playlist = relay_exchange(relay.port, get_request(relay.handle->path()));
  ASSERT_EQ(playlist.status_line(), "HTTP/1.1 200 Response") << playlist.text;
  EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(playlist.header("Connection"), "close");
  const auto uris = playlist_uris(playlist.body());
  const auto upstream_uris = playlist_uris(read_file(dir / "index.m3u8"));
  // The loop below indexes both lists with the same `i`, so equal sizes are a precondition for it.
  // The next assertion keeps an empty playlist from passing without one comparison.
  ASSERT_EQ(uris.size(), upstream_uris.size());
  ASSERT_FALSE(uris.empty());
  // `regex_match` has to cover the whole string, so an entry with a host, a query or a token of
  // another length fails.
  const std::regex relay_path("/media/[0-9a-f]{64}");
  for (std::size_t i = 0; i < uris.size(); ++i) {
    ASSERT_TRUE(std::regex_match(uris[i], relay_path)) << uris[i];
    const auto segment = relay_exchange(relay.port, get_request(uris[i]));
    EXPECT_EQ(segment.status_line(), "HTTP/1.1 200 Response");
    // Segments are paired with the upstream entries by position, which also checks that rewriting
    // keeps their order.
    EXPECT_EQ(segment.body(), read_file(dir / upstream_uris[i])) << upstream_uris[i];
  }
  // A fetched playlist again maps the same segments to the same tokens.
  EXPECT_EQ(playlist_uris(relay_exchange(relay.port, get_request(relay.handle->path())).body()), uris);
  // Every request reached upstream through the route as the relay's own fetch.
  for (const auto& request : upstream.requests()) EXPECT_TRUE(request.target.starts_with("/live/")) << request.target;
}

// Sends the cases one after another to the same relay, each on its own connection. The requests
// near the end of the table expect success, so they also show that the refusals before them left
// the relay working.
TEST(CastReceiverRelay, HostileRequestsAreRefused) {
  TestHttpServer upstream([](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/live/index.m3u8") {
      // The playlist is sent as text/plain, yet the ranged case below expects it to be treated as
      // a manifest, so that treatment cannot depend on an HLS content type.
      c.send(TestHttpServer::response(200, "#EXTM3U\n#EXTINF:1,\nseg.ts\n", "Content-Type: text/plain\r\n"));
    } else {
      c.send(TestHttpServer::response(200, "segment"));
    }
  });
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/index.m3u8"));
  const std::string path = relay.handle->path();
  // Upper-casing also changes the prefix, so its first 7 characters are put back and the token
  // alone differs. The cast matters because `toupper` is undefined for negative char values.
  std::string upper = path;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "/media/");
  struct Case {
    std::string name, request, status_line, body;
  };
  // A malformed request expects 400, a well-formed one with an unknown token 404. The path cases
  // keep the length of a real token after "/media/": "../" plus 61 characters, "%2f" plus 61 and
  // "%2e%2e/" plus 57 each make 64, so their length does not give them away.
  const std::vector<Case> cases = {
      {"unknown token", get_request("/media/" + std::string(64, 'a')), "HTTP/1.1 404 Response", "resource-not-admitted"},
      {"upper-case token", get_request(upper), "HTTP/1.1 404 Response", "resource-not-admitted"},
      {"dot segments", get_request("/media/../" + path.substr(7, 61)), "HTTP/1.1 400 Response", "request-refused"},
      {"encoded slash", get_request("/media/%2f" + path.substr(10)), "HTTP/1.1 400 Response", "request-refused"},
      {"encoded dots", get_request("/media/%2e%2e/" + path.substr(7, 57)), "HTTP/1.1 400 Response", "request-refused"},
      {"query", get_request(path + "?x=1"), "HTTP/1.1 400 Response", "request-refused"},
      {"absolute target", get_request("http://127.0.0.1" + path), "HTTP/1.1 400 Response", "request-refused"},
      {"lower-case method", "get " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Response", "request-refused"},
      {"POST", "POST " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Response", "request-refused"},
      {"HTTP/2.0", "GET " + path + " HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Response", "request-refused"},
      {"two spaces", "GET  " + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Response", "request-refused"},
      {"fourth part", "GET " + path + " HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Response", "request-refused"},
      {"header without colon", get_request(path, "Broken\r\n"), "HTTP/1.1 400 Response", "request-refused"},
      {"request body", get_request(path, "Content-Length: 5\r\n") + "12345", "HTTP/1.1 400 Response",
       "request-refused"},
      {"declared body", get_request(path, "Content-Length: 5\r\n"), "HTTP/1.1 400 Response", "request-refused"},
      {"chunked body", get_request(path, "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 400 Response",
       "request-refused"},
      {"pipelined", get_request(path) + get_request(path), "HTTP/1.1 400 Response", "request-refused"},
      {"two ranges", get_request(path, "Range: bytes=0-1\r\nRange: bytes=2-3\r\n"), "HTTP/1.1 400 Response",
       "request-refused"},
      {"multi range", get_request(path, "Range: bytes=0-1,4-5\r\n"), "HTTP/1.1 400 Response", "request-refused"},
      {"oversize head", get_request(path, "X: " + std::string(8192, 'a') + "\r\n"), "HTTP/1.1 400 Response",
       "request-refused"},
      {"not UTF-8", get_request(path, "X: \xff\r\n"), "HTTP/1.1 400 Response", "request-refused"},
      {"empty body length", get_request(path, "Content-Length: 0\r\n"), "HTTP/1.1 200 Response", ""},
      {"ranged playlist", get_request(path, "Range: bytes=0-3\r\n"), "HTTP/1.1 416 Response", "manifest-range-refused"},
      {"OPTIONS", get_request(path, "", "OPTIONS"), "HTTP/1.1 204 Response", ""},
  };
  for (const auto& c : cases) {
    const auto reply = relay_exchange(relay.port, c.request);
    EXPECT_EQ(reply.status_line(), c.status_line) << c.name;
    // An empty `body` in the table means the body is not compared, which the successful playlist
    // case needs because its tokens are random.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body(), c.body) << c.name;
    }
  }
  // HEAD must announce the length of the body it withholds. OPTIONS, tested next, has no body at
  // all and announces 0.
  const auto head = relay_exchange(relay.port, get_request(path, "", "HEAD"));
  EXPECT_EQ(head.status_line(), "HTTP/1.1 200 Response");
  EXPECT_NE(head.header("Content-Length"), "0");
  EXPECT_EQ(head.body(), "");
  const auto options = relay_exchange(relay.port, get_request(path, "", "OPTIONS"));
  EXPECT_EQ(options.header("Content-Length"), "0");
  EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS");
}

// Covers the two grounds on which `admit` turns a peer away while the lease is live: the wrong
// address and a full connection set.
TEST(CastReceiverRelay, ServesOnlyItsReceiverAndAtMostFourConnections) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "x")); });
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
  const std::string request = get_request(relay.handle->path());
  // Another local address of this machine is not the receiver: closed without an answer.
  const auto other = relay_exchange(relay.port, request, "127.0.0.2");
  // The connect succeeds because the relay reads the peer's address only after accepting; the
  // refusal then shows as a close without a byte of HTTP.
  EXPECT_TRUE(other.connected);
  EXPECT_EQ(other.text, "");
  // Four idle connections hold every slot; a fifth is closed at once.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Four equals `kRelayConnectionLimit`. These connections send nothing, so each one keeps its
  // slot until the head timer ends it.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(relay.port));
  // Gives the relay time to accept all four, yet stays well below the head budget, after which the
  // slots would free themselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(relay_exchange(relay.port, request).text, "");
  // Closing the clients ends their reads in the relay. The sleep after it lets those connection
  // tasks finish and leave the set before the slot is needed.
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(relay_exchange(relay.port, request).body(), "x");
}

// Shows that the head timer cancels the read without closing the socket: the client still receives
// a 400.
TEST(CastReceiverRelay, AnIdleConnectionIsAnsweredAfterTheHeadBudget) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "x")); });
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
  RawConnection slow(relay.port);
  slow.send("GET " + relay.handle->path());  // never finished
  // Started after the connection was made, so the measured wait can be a little shorter than the
  // relay's own budget. The bounds below are loose for that reason and for slow machines.
  const auto started = std::chrono::steady_clock::now();
  const auto reply = slow.read_all();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 400 Response");
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_LT(waited, std::chrono::seconds(6));
}

// "/live/a.ts" redirects to "/r1", "/r1" to "/r2" and so on; "/r<hops>" answers "x".
TestHttpServer::Handler redirect_chain(int hops) {
  return [hops](const ReceivedRequest& request, Connection& c) {
    // The starting path does not begin with "/r" and counts as 0; "/r3" gives 3.
    const int at = request.target.starts_with("/r") ? std::stoi(request.target.substr(2)) : 0;
    // With `hops` at 5, requests 0 to 4 are redirected and "/r5" answers, so the relay follows
    // five redirects over six requests.
    if (at >= hops) return (void)c.send(TestHttpServer::response(200, "x"));
    c.send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(at + 1) + "\r\nContent-Length: 0\r\n\r\n");
  };
}

// Each case pairs an upstream behaviour with the status and text the receiver should see. The
// upstream's own error text must not come through: "busy" turns into "source-refused".
TEST(CastReceiverRelay, UpstreamFailuresBecomeRelayAnswers) {
  struct Case {
    std::string name;
    TestHttpServer::Handler upstream;
    std::string status_line, body;
    // `nullopt` is an expectation as well: the answer must carry no Retry-After header.
    std::optional<std::string> retry_after;
  };
  const std::vector<Case> cases = {
      {"busy", [](const ReceivedRequest&, Connection& c) {
         // Both the 503 status and the Retry-After value are expected to reach the receiver.
         c.send(TestHttpServer::response(503, "busy", "Retry-After: 7\r\n"));
       }, "HTTP/1.1 503 Response", "source-refused", "7"},
      {"redirect to a private address", [](const ReceivedRequest&, Connection& c) {
         // The relay accepts the first URL; it is the redirect's target that has to be refused.
         c.send("HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/x.ts\r\nContent-Length: 0\r\n\r\n");
       }, "HTTP/1.1 502 Response", "source-unavailable", std::nullopt},
      {"redirect to loopback", [](const ReceivedRequest&, Connection& c) {
         c.send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x.ts\r\nContent-Length: 0\r\n\r\n");
       }, "HTTP/1.1 502 Response", "source-unavailable", std::nullopt},
      {"five redirects", redirect_chain(5), "HTTP/1.1 200 Response", "x", std::nullopt},
      {"six redirects", redirect_chain(6), "HTTP/1.1 502 Response", "source-unavailable", std::nullopt},
      {"declared too large", [](const ReceivedRequest&, Connection& c) {
         // One byte over 32 MiB (33,554,432), with just two bytes actually sent.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\nxx");
       }, "HTTP/1.1 502 Response", "source-unavailable", std::nullopt},
      {"redirect to another scheme", [](const ReceivedRequest&, Connection& c) {
         c.send("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
       }, "HTTP/1.1 502 Response", "source-unavailable", std::nullopt},
      {"broken playlist", [](const ReceivedRequest&, Connection& c) {
         // Here the fetch succeeds and the playlist's ftp entry is what gets refused, hence
         // "manifest-refused" where the failed fetches give "source-unavailable".
         c.send(TestHttpServer::response(200, "#EXTM3U\nftp://stream.test/a.ts\n"));
       }, "HTTP/1.1 502 Response", "manifest-refused", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new upstream and relay for each case. The relay is declared second, so it shuts down while
    // its upstream still exists.
    TestHttpServer upstream(c.upstream);
    Relay relay;
    ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
    const auto reply = relay_exchange(relay.port, get_request(relay.handle->path()));
    EXPECT_EQ(reply.status_line(), c.status_line) << c.name;
    EXPECT_EQ(reply.body(), c.body) << c.name;
    EXPECT_EQ(reply.header("Retry-After"), c.retry_after) << c.name;
  }
}

TEST(CastReceiverRelay, ADeadUpstreamAnswersSourceUnavailable) {
  // The temporary server is destroyed at the end of the statement below, which leaves a port
  // number that was valid a moment ago but has no listener.
  std::uint16_t dead_port = 0;
  { dead_port = TestHttpServer([](const ReceivedRequest&, Connection&) {}).port(); }
  Relay relay;
  ASSERT_TRUE(relay.start(dead_port, "/live/a.ts"));
  const auto reply = relay_exchange(relay.port, get_request(relay.handle->path()));
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 502 Response");
  EXPECT_EQ(reply.body(), "source-unavailable");
}

// Promises a megabyte, sends five bytes and then nothing until the relay hangs up.
void stalled_body(const ReceivedRequest&, Connection& c) {
  // The hold of 30 s is far longer than the 2 s and 8 s limits in the tests that use this handler,
  // so an end within those limits must come from the relay's side.
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstart");
  c.hold(std::chrono::seconds(30));
}

// A stalled upstream holds a fetch; shutting the relay down ends it at once, answers nothing
// more, and the relay's port stops accepting.
TEST(CastReceiverRelay, ShutdownEndsAFetchStuckOnAStalledUpstream) {
  TestHttpServer upstream(stalled_body);
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
  RawConnection waiting(relay.port);
  waiting.send(get_request(relay.handle->path()));
  // Lets the request get through to the upstream, so the shutdown meets a running fetch and not
  // one that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(relay.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The abort closes the socket before a response is written, so the client sees the end of the
  // stream and no error reply.
  EXPECT_EQ(waiting.read_all().text, "");
  EXPECT_FALSE(RawConnection(relay.port).connected());
  // The lease is only moments old here, so this error comes from the ended server task, not from
  // the clock.
  EXPECT_EQ(check_cast_relay_state(*relay.handle).error().code, "cast-relay-expired");
  EXPECT_TRUE(relay.shutdown());  // a second call is harmless
}

// Nobody stops the relay here: the fetch has to give up by itself, early enough for the connection
// to still carry a 502.
TEST(CastReceiverRelay, AStalledBodyEndsWithinTheReadTimeOut) {
  TestHttpServer upstream(stalled_body);
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
  const auto started = std::chrono::steady_clock::now();
  const auto reply = relay_exchange(relay.port, get_request(relay.handle->path()));
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 502 Response");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// Moves `kept_alive_at` into the past instead of sleeping for a minute. A successful check resets
// it to the present, so the 59 s and 60 s steps each start from a fresh lease.
TEST(CastReceiverRelay, TheLeaseExpiresWithoutKeepAlive) {
  TestHttpServer upstream([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "x")); });
  Relay relay;
  ASSERT_TRUE(relay.start(upstream.port(), "/live/a.ts"));
  EXPECT_TRUE(check_cast_relay_state(*relay.handle));
  (*relay.handle->state()->lock())->kept_alive_at -= std::chrono::seconds(59);
  EXPECT_TRUE(check_cast_relay_state(*relay.handle));  // 59 s: still live, renewed
  (*relay.handle->state()->lock())->kept_alive_at -= std::chrono::seconds(60);
  // 60 s is not less than 60 s, so the lease has run out. The failed check must not renew it, or
  // the server would keep running below.
  EXPECT_EQ(check_cast_relay_state(*relay.handle).error().code, "cast-relay-expired");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // more than two ticks
  // No shutdown was called: the expiry ticks noticed the dead lease and stopped the server by
  // themselves.
  EXPECT_FALSE(relay.handle->serving());
  EXPECT_FALSE(RawConnection(relay.port).connected());
  EXPECT_EQ(check_cast_relay_state(*relay.handle).error().code, "cast-relay-expired");
}

// Calls the check directly, with no relay or network. "upstream-url-refused" marks the general URL
// check, which runs first; that is why ftp is refused with this code even where http is allowed.
TEST(CastReceiverRelay, SourcePolicy) {
  struct Case {
    std::string source;
    bool allow_http;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://stream.test/live.m3u8", false, ""},
      {"http://stream.test/live.m3u8", true, ""},
      {"http://stream.test/live.m3u8", false, "cast-relay-source-policy"},
      {"https://10.1.2.3/live.m3u8", false, "cast-relay-source-policy"},
      {"https://127.0.0.1/live.m3u8", false, "cast-relay-source-policy"},
      {"https://[::1]/live.m3u8", false, "cast-relay-source-policy"},
      {"https://[::ffff:192.168.1.1]/live.m3u8", false, "cast-relay-source-policy"},
      {"https://0x7f.1/live.m3u8", false, "cast-relay-source-policy"},
      {"https://8.8.8.8/live.m3u8", false, ""},
      {"https://user@stream.test/live.m3u8", false, "upstream-url-refused"},
      {"https://:pw@stream.test/live.m3u8", false, "upstream-url-refused"},
      {"ftp://stream.test/live.m3u8", true, "upstream-url-refused"},
      {"file:///etc/passwd", true, "upstream-url-refused"},
      {"https://stream.test/" + std::string(8192 - 20, 'a'), false, ""},
      {"https://stream.test/" + std::string(8192 - 19, 'a'), false, "cast-relay-source-policy"},
  };
  for (const auto& c : cases) {
    const auto url = discovery::parse_url(c.source);
    // The cases test the policy and not the parser, so each URL has to parse before its code means
    // anything.
    ASSERT_TRUE(url) << c.source;
    const auto checked = check_cast_relay_source(*url, c.allow_http);
    EXPECT_EQ(checked ? std::string() : checked.error().code, c.code) << c.source.substr(0, 60);
  }
}

// Works on a bare state with no server and no other thread, so the lock that the function normally
// expects is not needed.
TEST(CastReceiverRelay, AdmissionReusesTokensPrunesIdleEntriesAndStopsAtTheLimit) {
  // `primary_token` stays empty, so no entry is exempt from pruning on its account; the final
  // count depends on this.
  CastRelayState state{.kept_alive_at = RelayClock::now(), .started_at = RelayClock::now(), .allow_http = true};
  const auto url = [](int i) { return *discovery::parse_url(upstream_url("/seg" + std::to_string(i) + ".ts")); };
  const auto first = admit_cast_relay_resource(state, url(0));
  ASSERT_TRUE(first);
  // The same URL gives the same path and adds no entry, so the loop below starts with a table of
  // one.
  EXPECT_EQ(admit_cast_relay_resource(state, url(0)), first);
  // 2,047 more sources join the first and fill the table to exactly 2,048. None is idle yet, so
  // the next new source finds nothing to prune and is refused.
  for (int i = 1; i < 2048; ++i) ASSERT_TRUE(admit_cast_relay_resource(state, url(i)));
  EXPECT_EQ(admit_cast_relay_resource(state, url(2048)).error().code, "cast-relay-resource-limit");
  // A full table still answers for a source it knows. The path is 7 characters of prefix plus 64
  // of token.
  EXPECT_EQ(admit_cast_relay_resource(state, url(7)).value().size(), 71u);
  // Idle for 180 s: pruned by the next admission, which then fits.
  for (auto& [token, entry] : state.resources) entry.last_used_at -= std::chrono::seconds(180);
  EXPECT_TRUE(admit_cast_relay_resource(state, url(2048)));
  // The prune removed all 2,048 old entries at once, not just enough to make room, so the newly
  // admitted source stands alone.
  EXPECT_EQ(state.resources.size(), 1u);
}

}  // namespace
}  // namespace zorvex::sharing::casting
