/*
 * Runs the account GET against a scripted loopback server and checks the resulting code, the bytes
 * that reached the sink and, where it matters, the number of lookups or requests. `Fixture`
 * supplies a runtime, a cancellable request context and a network whose lookup answers from a
 * small table while every connection is routed to the server. Its `at` builds a request and its
 * `acquire` runs it and reduces the outcome to one string, so most tests are a handler plus rows
 * of paths and expected strings. Handlers read their instructions from the request path. Client
 * settings and the zeroising buffer are tested directly, without a server.
 */
#include "accounts/account_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "accounts/testing/test_provider.h"
#include "discovery/test_http_server.h"
#include "shell/await_in_test.h"

namespace zorvex::accounts {
namespace {

using namespace std::chrono_literals;
using HttpConnection = discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using testing::make_test_request_context;
using testing::TestRequestContext;

// A loopback server reached as provider.example (and two more names), with a counting lookup.
struct Fixture {
  shell::Runtime runtime{{.io_threads = 1, .blocking_threads = 1, .network_threads = 2}};
  TestRequestContext request = make_test_request_context();
  // Shared and atomic, because the lookup that counts runs on a pool thread and is copied along
  // with the network it belongs to.
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  TestHttpServer server;

  explicit Fixture(TestHttpServer::Handler handler) : server(std::move(handler)) {}

  // Built anew for each call, with all copies counting into the same `lookups`. Only the lookup
  // and the route are replaced, so the address policy still judges the answers from the table.
  AccountNetwork network() const {
    AccountNetwork network;
    network.lookup = [lookups = lookups](const std::string& host,
                                         std::uint16_t) -> Result<std::vector<discovery::IpAddress>> {
      ++*lookups;
      // "private.example" is there to resolve to an address the policy refuses, which shows that a
      // harmless-looking name is judged again after its lookup. A name that is not in the table
      // fails the lookup.
      static const std::map<std::string, discovery::IpAddress> table{
          {"provider.example", discovery::IpAddress::v4(0x5DB8D822)},
          {"cdn.example", discovery::IpAddress::v4(0x5DB8D823)},
          {"private.example", discovery::IpAddress::v4(0x0A000007)}};
      const auto found = table.find(host);
      if (found == table.end()) return fail("dns-failure");
      return std::vector{found->second};
    };
    network.route = discovery::testing::loopback_route(server.port());
    return network;
  }

  // The default of 20 s lies well above the client's 5 s step time-out, so the deadline stays out
  // of the way unless a test shortens it. A negative budget gives a deadline that has already
  // passed.
  AccountRequest at(std::string_view path, std::chrono::milliseconds budget = 20s) {
    auto url = discovery::parse_url(std::string(testing::kProviderOrigin) + std::string(path));
    EXPECT_TRUE(url);
    // Takes the context `request` holds at this moment, so a test that replaces `request` affects
    // only the requests built afterwards.
    return AccountRequest{*url, AccountClock::now() + budget, std::string(testing::kProviderOrigin), request.context};
  }

  // The outcome as "ok <bytes delivered>" or the code; `delivered` collects the sink's bytes.
  std::string acquire(AccountRequest request_of, std::uint64_t limit, std::string* delivered = nullptr) {
    auto collected = std::make_shared<std::string>();
    AccountSink sink = [collected](std::string_view chunk) -> Result<void> {
      collected->append(chunk);
      return {};
    };
    const auto result =
        zorvex::testing::await_in_test(account_catalog_acquire(runtime, std::move(request_of), sink, limit, network()));
    // Copied out before the result is examined, so a test can also see what the sink received
    // ahead of a failure. The previous content of `*delivered` is replaced.
    if (delivered) *delivered = *collected;
    if (!result) return result.error().code;
    // Ties the returned count to what the sink really got, in every successful acquisition made
    // through this helper.
    EXPECT_EQ(*result, collected->size());
    return "ok " + std::to_string(*result);
  }
};

std::string redirect_to(std::string_view location) {
  return TestHttpServer::response(302, "", "Location: " + std::string(location) + "\r\n");
}

TEST(AccountHttp, StatusesAndBodies) {
  Fixture fixture([](const ReceivedRequest& request, HttpConnection& connection) {
    // The three digits after the slash are the status to answer. "/200/x" is longer than four
    // characters and gets the body "body", while "/200" gets an empty one.
    const int status = std::stoi(request.target.substr(1, 3));
    connection.send(TestHttpServer::response(status, status == 200 && request.target.size() > 4 ? "body" : ""));
  });
  const struct {
    const char* path;
    std::string expected;
  } rows[] = {
      {"/200/x", "ok 4"},
      {"/200", "account-response-empty"},
      {"/204", "account-server-response-refused"},
      {"/206/x", "account-server-response-refused"},
      {"/401", "account-authentication-refused"},
      {"/403", "account-authentication-refused"},
      {"/404", "account-server-response-refused"},
      {"/429", "account-rate-limited"},
      {"/500", "account-server-response-refused"},
      {"/503", "account-server-response-refused"},
  };
  // The limit of 1000 is far above the four body bytes, so no row can fail on size.
  for (const auto& row : rows) EXPECT_EQ(fixture.acquire(fixture.at(row.path), 1000), row.expected) << row.path;
  // Every request names the program and nothing asks a proxy.
  const auto requests = fixture.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().headers.at("user-agent"), "VYT-TV/0.1");
}

TEST(AccountHttp, FollowsFiveRedirectsByHandAndRefusesTheSixth) {
  Fixture fixture([](const ReceivedRequest& request, HttpConnection& connection) {
    // "/hops/<n>/<left>": <left> more redirects to go.
    const auto left = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (left == 0) {
      connection.send(TestHttpServer::response(200, "done"));
      return;
    }
    // The Location is a bare path, so each hop also depends on being resolved against the address
    // that answered.
    connection.send(redirect_to("/hops/x/" + std::to_string(left - 1)));
  });
  EXPECT_EQ(fixture.acquire(fixture.at("/hops/x/5"), 100), "ok 4");
  // Starting at 6, the sixth request reads a 1 and still answers with a redirect, which is one too
  // many.
  EXPECT_EQ(fixture.acquire(fixture.at("/hops/x/6"), 100), "account-redirect-refused");
  // Every hop resolves its host anew: five redirects and the first request.
  *fixture.lookups = 0;
  EXPECT_EQ(fixture.acquire(fixture.at("/hops/x/5"), 100), "ok 4");
  EXPECT_EQ(fixture.lookups->load(), 6);
}

TEST(AccountHttp, JudgesEveryRedirectTarget) {
  const std::string longest = "http://cdn.example/" + std::string(16384 - 19, 'a');
  ASSERT_EQ(longest.size(), 16384U);
  Fixture fixture([longest](const ReceivedRequest& request, HttpConnection& connection) {
    const std::string& target = request.target;
    if (target == "/long") return void(connection.send(redirect_to(longest)));
    if (target == "/longer") return void(connection.send(redirect_to(longest + "a")));
    // The literal is split after \x01 because a hexadecimal escape takes in every following hex
    // digit, and "b" is one.
    if (target == "/control")
      return void(
          connection.send(redirect_to("/a\x01"
                                      "b")));
    if (target == "/tab") return void(connection.send(redirect_to("/a\tb")));
    if (target == "/missing") return void(connection.send(TestHttpServer::response(302, "")));
    if (target == "/dir/sub/climb") return void(connection.send(redirect_to("../up")));
    // A literal address can be refused when the Location is checked, before another hop starts.
    // The name on the next line passes that check and is refused only once the following hop has
    // resolved it, hence the two different codes in the table.
    if (target == "/private-literal") return void(connection.send(redirect_to("http://10.0.0.7/x")));
    if (target == "/private-name") return void(connection.send(redirect_to("http://private.example/x")));
    if (target == "/other-host") return void(connection.send(redirect_to("https://cdn.example/x")));
    // Echoes the path it was asked for, so the body shows where a redirect led. For "/long" that
    // is the address without its first 18 characters, 16366 bytes in all.
    connection.send(TestHttpServer::response(200, target));
  });
  const struct {
    const char* path;
    std::string expected;
  } rows[] = {
      {"/long", "ok " + std::to_string(longest.size() - 18)},
      {"/longer", "account-redirect-refused"},
      {"/control", "account-redirect-refused"},
      {"/tab", "ok 3"},  // a tab is allowed in the header; the parser removes it: "/ab"
      {"/missing", "account-redirect-refused"},
      {"/dir/sub/climb", "ok 7"},  // "/dir/up"
      {"/private-literal", "account-redirect-refused"},
      {"/private-name", "account-destination-refused"},
  };
  // The limit of 1 MiB leaves ample room for the longest echo.
  for (const auto& row : rows) EXPECT_EQ(fixture.acquire(fixture.at(row.path), 1 << 20), row.expected) << row.path;
  // The table compares only lengths, so the climbing path is fetched once more to compare the
  // resolved path itself.
  std::string body;
  EXPECT_EQ(fixture.acquire(fixture.at("/dir/sub/climb"), 100, &body), "ok 7");
  EXPECT_EQ(body, "/dir/up");
}

TEST(AccountHttp, LimitsTheBodyBeforeTheSinkSeesIt) {
  Fixture fixture([](const ReceivedRequest& request, HttpConnection& connection) {
    if (request.target == "/announced") {
      // One byte more than the limit of 100 used below.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 101\r\nConnection: close\r\n\r\n");
      connection.hold(10s);  // the body never comes: only the announced length can end this early
      return;
    }
    connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // 3c is hexadecimal for 60, so the two chunks make 120 bytes and no total is announced
    // beforehand. The pause keeps them apart, so the first is delivered before the second arrives.
    connection.send("3c\r\n" + std::string(60, 'a') + "\r\n");
    connection.pause(200ms);
    connection.send("3c\r\n" + std::string(60, 'b') + "\r\n0\r\n\r\n");
  });
  std::string delivered;
  EXPECT_EQ(fixture.acquire(fixture.at("/announced"), 100, &delivered), "account-response-too-large");
  EXPECT_EQ(delivered, "");
  EXPECT_EQ(fixture.acquire(fixture.at("/chunked"), 100, &delivered), "account-response-too-large");
  EXPECT_EQ(delivered, std::string(60, 'a'));  // the crossing chunk never reached the sink
  // A body of exactly the limit passes: after the first chunk the room is 60, and the second chunk
  // fills it without exceeding it.
  EXPECT_EQ(fixture.acquire(fixture.at("/chunked"), 120, &delivered), "ok 120");
}

TEST(AccountHttp, CancelCloseAndDeadlineEndTheWaitsEarly) {
  Fixture fixture([](const ReceivedRequest& request, HttpConnection& connection) {
    if (request.target == "/trickle") {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
      // Sends 10 bytes every 50 ms, about 5 s for the whole body, and ends early once the client
      // has gone and sending fails.
      for (int i = 0; i < 100 && connection.send(std::string(10, 'x')); ++i) connection.pause(50ms);
      return;
    }
    connection.hold(30s);  // silent
  });
  // A cancel while the server is silent answers "canceled", long before the client's own 5 s
  // read time-out ("account-timeout") or the deadline.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    fixture.request.cancel();
  });
  EXPECT_EQ(fixture.acquire(fixture.at("/silent"), 100), "canceled");
  // Joined before `fixture.request` is replaced further down, since the thread works on that
  // object by reference.
  canceller.join();
  // The context is still cancelled, so the guard at the start of the first hop answers before any
  // lookup.
  EXPECT_EQ(fixture.acquire(fixture.at("/silent"), 100), "canceled");  // stays canceled

  TestRequestContext closing = make_test_request_context();
  // A fresh context is needed because the old one stays cancelled and would hide the answer to the
  // close.
  fixture.request = std::move(closing);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    fixture.request.close();
  });
  EXPECT_EQ(fixture.acquire(fixture.at("/silent"), 100), "application-closing");
  closer.join();

  // The deadline passes while the body streams, though the rest would fit the limit.
  fixture.request = make_test_request_context();
  // Data arrives far more often than every 5 s, so the client's read time-out cannot fire. The
  // full 1000 bytes would also fit the limit of 5000, which leaves the 300 ms deadline as the only
  // thing that can end this.
  EXPECT_EQ(fixture.acquire(fixture.at("/trickle", 300ms), 5000), "account-timeout");
  // A deadline already passed: nothing is sent.
  const auto sent = fixture.server.requests().size();
  EXPECT_EQ(fixture.acquire(fixture.at("/silent", -1ms), 100), "account-timeout");
  EXPECT_EQ(fixture.server.requests().size(), sent);
}

TEST(AccountHttp, AStallLongerThanTheReadTimeOutIsATimeOut) {
  Fixture fixture([](const ReceivedRequest&, HttpConnection& connection) {
    // The head and three bytes arrive at once, so the stall hits a body read and not the wait for
    // the response. The announced 1000 bytes are under the limit and are not refused up front.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nabc");
    connection.hold(30s);
  });
  // 20 s left, so the client's 5 s read time-out ends the wait, not the deadline.
  EXPECT_EQ(fixture.acquire(fixture.at("/stall"), 5000), "account-timeout");
}

TEST(AccountHttp, ClientTimeOutsFollowTheTimeLeft) {
  const struct {
    std::chrono::milliseconds left;
    std::chrono::milliseconds step;
    std::chrono::milliseconds total;
  } rows[] = {{3s, 3s, 3s}, {60s, 5s, 60s}, {5s, 5s, 5s}, {-2s, 0ms, 0ms}};
  for (const auto& row : rows) {
    const auto settings = account_client_settings(row.left);
    EXPECT_EQ(settings.connect_timeout, row.step) << row.left.count();
    EXPECT_EQ(settings.read_timeout, row.step) << row.left.count();
    EXPECT_EQ(settings.total_timeout, row.total) << row.left.count();
    EXPECT_TRUE(settings.return_redirects);
    // `account_client_settings` does not set this field, so the line pins the default it relies on
    // for not reusing connections.
    EXPECT_FALSE(settings.keep_connections);
  }
}

TEST(AccountHttp, FetchDebitsTheSharedBudgetOnlyOnSuccess) {
  Fixture fixture([](const ReceivedRequest& request, HttpConnection& connection) {
    // The path is the body length, so "/600" answers with 600 bytes.
    connection.send(TestHttpServer::response(200, std::string(std::stoul(request.target.substr(1)), 'z')));
  });
  // Takes `budget` by reference so that each call sees what the earlier ones left. The runs are
  // strictly sequential, as a shared budget requires.
  const auto fetch = [&](std::string_view path, std::uint64_t& budget, std::uint64_t limit) -> std::string {
    auto fetched = zorvex::testing::await_in_test(
        fetch_account_bytes(fixture.runtime, fixture.at(path), budget, limit, fixture.network()));
    return fetched ? "ok " + std::to_string(fetched->size()) : fetched.error().code;
  };
  std::uint64_t budget = 1000;
  // The request limit of 2 MiB is no obstacle, so the budget of 1000 decides and 1001 bytes are
  // one too many. The failure must leave the budget as it was.
  EXPECT_EQ(fetch("/1001", budget, 2 << 20), "account-response-too-large");
  EXPECT_EQ(budget, 1000U);
  EXPECT_EQ(fetch("/600", budget, 2 << 20), "ok 600");
  EXPECT_EQ(budget, 400U);
  // The budget still holds 400, enough for 300 bytes, but the smaller limit of 200 applies. The
  // next fetch proves that nothing was deducted, because it needs all 400.
  EXPECT_EQ(fetch("/300", budget, 200), "account-response-too-large");  // the request's own limit
  EXPECT_EQ(fetch("/400", budget, 2 << 20), "ok 400");
  EXPECT_EQ(budget, 0U);
}

TEST(AccountHttp, ZeroisingBytesKeepsItsContentAcrossGrowth) {
  ZeroisingBytes bytes;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Pieces of 1 to 17 bytes with changing letters add up to 1774 bytes, so the buffer has to
    // grow several times, at varying fill levels. A lost or misplaced piece would show in the
    // comparison.
    const std::string piece(static_cast<std::size_t>(i % 17 + 1), static_cast<char>('a' + i % 26));
    bytes.append(piece);
    expected += piece;
  }
  EXPECT_EQ(bytes.view(), expected);
  // The content must have arrived in the new object while the old one reads as empty, which a
  // plain string move does not promise.
  ZeroisingBytes moved = std::move(bytes);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is wiped
  moved.wipe();
  EXPECT_TRUE(moved.empty());
}

TEST(AccountHttp, TheTestRerouteReachesLoopbackOnlyByName) {
  TestHttpServer server(
      [](const ReceivedRequest&, HttpConnection& connection) { connection.send(TestHttpServer::response(200, "hello")); });
  shell::Runtime runtime({.io_threads = 1, .blocking_threads = 1, .network_threads = 1});
  auto request = make_test_request_context();
  // Uses the given origin both for the address and as the account's stored origin, so the first
  // hop cannot fail on a mismatch and only the judgement of the host is tested.
  const auto acquire = [&](const std::string& origin, const AccountNetwork& network) -> std::string {
    auto url = discovery::parse_url(origin + "/x");
    AccountSink sink = [](std::string_view) -> Result<void> { return {}; };
    const auto result = zorvex::testing::await_in_test(account_catalog_acquire(
        runtime, AccountRequest{*url, AccountClock::now() + 5s, origin, request.context}, sink, 100, network));
    return result ? "ok" : result.error().code;
  };
  const std::string loopback = "http://127.0.0.1:" + std::to_string(server.port());
  ::unsetenv("VYT_TEST_ACCOUNT_PROVIDER_PORT");
  // The variable is removed first, so a value from the surrounding environment cannot influence
  // these two cases. Both the literal address and the name "localhost" must be refused.
  EXPECT_EQ(acquire(loopback, account_network_from_environment()), "account-destination-refused");
  EXPECT_EQ(acquire("http://localhost:" + std::to_string(server.port()), account_network_from_environment()),
            "account-destination-refused");
  ::setenv("VYT_TEST_ACCOUNT_PROVIDER_PORT", std::to_string(server.port()).c_str(), 1);
  // The variable is read during this call and the result keeps the route, so it can be removed
  // again at once without affecting the requests below.
  const auto rerouted = account_network_from_environment();
  ::unsetenv("VYT_TEST_ACCOUNT_PROVIDER_PORT");
  // The address names no port, yet the request arrives, because the route replaces the destination
  // with the port of the test server.
  EXPECT_EQ(acquire("http://provider.example", rerouted), "ok");
  // The literal loopback address is still refused with the reroute in place.
  EXPECT_EQ(acquire(loopback, rerouted), "account-destination-refused");
  // Only the rerouted name got through; the three refused attempts never reached the server.
  EXPECT_EQ(server.requests().size(), 1U);
}

}  // namespace
}  // namespace zorvex::accounts
