/*
 * Exercises provider fetches, the retry table and the Library of Congress gate against a loopback
 * HTTPS server, comparing outcomes as code strings, with "ok" for success. A fixture test sets the
 * server's reply first and then fetches through a call that carries the fixture's own lookup,
 * route, certificate, retry table and gate. Body byte counts and back-offs therefore build up
 * within one test, and later steps in a test often depend on earlier ones. The retry table tests
 * need no server and pass in a fixed clock where exact times matter.
 */
#include "archives/archive_provider_net/provider_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;

namespace dt = discovery::testing;
using namespace std::chrono_literals;

constexpr std::string_view kNasaSearch = "https://images-api.nasa.gov/search?q=moon";
constexpr std::string_view kLocSearch = "https://www.loc.gov/film-and-videos/?fo=json";

class ProviderNetworkTest : public testing::ProviderLoopbackTest {
 protected:
  Result<boost::json::value> fetch(ProviderId provider, std::string_view address, const ProviderCall& c) {
    return archive_provider_fetch(provider, address, c, received_);
  }
  Result<boost::json::value> fetch(std::string_view address = kNasaSearch) {
    return fetch(ProviderId::nasa, address, call());
  }

  // Runs on across the fetches of a test, as it does for a caller's whole operation, so a test
  // that needs a fresh operation budget must reset it.
  std::uint64_t received_ = 0;
};

TEST_F(ProviderNetworkTest, FetchesOneJsonDocumentWithItsHeaders) {
  answer(dt::TestHttpServer::response(200, R"({"collection":{"items":[]}})", "Content-Type: application/json\r\n"));
  const auto document = fetch();
  ASSERT_TRUE(document) << document.error().code;
  EXPECT_TRUE(document->at("collection").is_object());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/search?q=moon");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].headers.at("user-agent"), kProviderUserAgent);
  // The count is of body bytes alone: the JSON text above is 27 bytes long, headers excluded.
  EXPECT_EQ(received_, 27u);
}

TEST_F(ProviderNetworkTest, AnswersThatAreNotOneIdentityJsonDocument) {
  // Two cases differ in where the length goes wrong. "truncated" promises 100 bytes and delivers
  // 6, which is a connection failure, while "declared too long" promises 2097153, one over the
  // body limit, and is refused although only two bytes follow.
  const struct {
    const char* name;
    std::string response;
    std::string code;
  } cases[] = {
      {"gzip", dt::TestHttpServer::response(200, "{}", "Content-Encoding: gzip\r\n"), "public-archive-response-refused"},
      {"identity", dt::TestHttpServer::response(200, "{}", "Content-Encoding: identity\r\n"), "ok"},
      {"redirect", dt::TestHttpServer::response(301, "", "Location: https://images-api.nasa.gov/search?q=x\r\n"),
       "public-archive-response-refused"},
      {"404", dt::TestHttpServer::response(404, "{}"), "public-archive-response-refused"},
      {"not json", dt::TestHttpServer::response(200, "{\"a\":"), "public-archive-metadata-invalid"},
      {"trailing text", dt::TestHttpServer::response(200, "{} x"), "public-archive-metadata-invalid"},
      {"too deep", dt::TestHttpServer::response(200, std::string(129, '[') + std::string(129, ']')),
       "public-archive-metadata-invalid"},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":1", 
       "public-archive-network-unavailable"},
      {"declared too long",
       "HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\nConnection: close\r\n\r\n{}", "public-archive-response-limit"},
      {"other api error", dt::TestHttpServer::response(200, R"({"error":{"code":"badtoken"}})"), "ok"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    EXPECT_EQ(code_of(fetch()), c.code) << c.name;
  }
  // A plain refusal, a 404 or an API error code such as "badtoken" must not be taken for rate
  // limiting, or one bad answer would block the provider for later calls.
  EXPECT_FALSE(retries_.backing_off(ProviderId::nasa));
}

TEST_F(ProviderNetworkTest, BodyLimitsPerDocumentAndPerOperation) {
  // The two quotes count towards the body, so this string is exactly 2097152 bytes, the largest
  // accepted document.
  const std::string exact = "\"" + std::string(kProviderBodyLimit - 2, 'a') + "\"";
  answer(dt::TestHttpServer::response(200, exact));
  EXPECT_EQ(code_of(fetch()), "ok");
  // Sent without a declared length, so the limit is found while reading.
  answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\"" + std::string(kProviderBodyLimit - 1, 'a') + "\"");
  EXPECT_EQ(code_of(fetch()), "public-archive-response-limit");
  // Starting from zero, three bodies of 2097152 bytes add up to 6291456, exactly the operation
  // limit, so the third still passes and the fourth fails.
  received_ = 0;
  answer(dt::TestHttpServer::response(200, exact));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code_of(fetch()), "ok") << i;
  EXPECT_EQ(code_of(fetch()), "public-archive-response-limit");
}

TEST_F(ProviderNetworkTest, RateLimitsStartOneBackOffPerProvider) {
  answer(dt::TestHttpServer::response(503, "", "Retry-After: 120\r\n"));
  EXPECT_EQ(code_of(fetch()), "public-archive-rate-limited");
  const auto until = retries_.retry_not_before(ProviderId::nasa);
  ASSERT_TRUE(until);
  // The clock has moved on since the back-off was recorded, so the check allows one second of the
  // 120 to have passed.
  EXPECT_GE(*until, *archive_clock_ms() + 119000);
  EXPECT_FALSE(retries_.backing_off(ProviderId::loc));
  // Backing off: no request leaves.
  const auto sent = server_.requests().size();
  EXPECT_EQ(code_of(fetch()), "public-archive-rate-limited");
  // The unchanged request count shows that the refusal came from the retry table and not from a
  // second 503.
  EXPECT_EQ(server_.requests().size(), sent);
  // A shorter later answer does not shorten it.
  retries_.note_retry_after(ProviderId::nasa, "5");
  EXPECT_EQ(retries_.retry_not_before(ProviderId::nasa), until);

  answer(dt::TestHttpServer::response(429, "", "Retry-After: 7\r\n"));
  EXPECT_EQ(code_of(fetch(ProviderId::loc, kLocSearch, call())), "public-archive-rate-limited");
  const auto loc_until = retries_.retry_not_before(ProviderId::loc);
  ASSERT_TRUE(loc_until);
  EXPECT_LE(*loc_until, *archive_clock_ms() + 7000);
  EXPECT_GE(*loc_until, *archive_clock_ms() + 6000);

  answer(dt::TestHttpServer::response(200, R"({"error":{"code":"maxlag","info":"lag"}})"));
  // The fixture's table already has NASA backing off, which would refuse the fetch before the
  // "maxlag" body was read. This status 200 reply has no Retry-After, so the 60 s default applies.
  ProviderRetryTable fresh;
  auto c = call();
  c.retry_table = &fresh;
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, c)), "public-archive-rate-limited");
  const auto lag_until = fresh.retry_not_before(ProviderId::nasa);
  ASSERT_TRUE(lag_until);
  EXPECT_GE(*lag_until, *archive_clock_ms() + 59000);
}

TEST(ProviderRetryTable, RetryAfterValues) {
  // This instant is 14 Nov 2023 22:13:20 UTC, and the date cases are written around it. 23:13:20
  // GMT is 3600 s later and gives now + 3600000, while 21:13:20 has passed and falls back to 60 s.
  constexpr std::int64_t now = 1'700'000'000'000;
  const struct {
    std::optional<std::string> text;
    std::int64_t expected;
  } cases[] = {
      {"120", now + 120000},
      {"+3", now + 3000},
      {"0", now},
      {"-1", now + 60000},
      {"1.5", now + 60000},
      {" 30", now + 60000},
      {std::string(129, '1'), now + 60000},
      {std::nullopt, now + 60000},
      {"Tue, 14 Nov 2023 22:13:20 GMT", now},  // exactly now: not before it
      {"Tue, 14 Nov 2023 23:13:20 GMT", now + 3600000},
      {"Tue, 14 Nov 2023 21:13:20 GMT", now + 60000},
      {"Tue, 14 Nov 2023 23:13:20 +0100", now},  // 22:13:20 UTC
      {"14 Nov 2023 23:43:20 +0000", now + 5400000},
      {"soon", now + 60000},
  };
  for (const auto& c : cases) {
    ProviderRetryTable table;
    table.note_retry_after(ProviderId::commons, c.text, now);
    auto guard = table.entries().lock();
    ASSERT_TRUE(guard);
    // Index 2 is the commons entry. It is read directly because a stored time equal to now would
    // look the same as no back-off through the public methods.
    EXPECT_EQ((**guard)[2], c.expected) << c.text.value_or("(none)");
  }
  ProviderRetryTable table;
  table.note_retry_after(ProviderId::nasa, "0", now);
  EXPECT_FALSE(table.backing_off(ProviderId::nasa, now));
  // The stored time itself is already allowed; one millisecond earlier is not.
  EXPECT_TRUE(table.backing_off(ProviderId::nasa, now - 1));
}

TEST(ProviderRetryTable, PoisonedTableNeverBacksOff) {
  ProviderRetryTable table;
  table.note_retry_after(ProviderId::loc, "600");
  // Leaving the scope by an exception while the guard is held is what poisons the table; the catch
  // only keeps the test running.
  try {
    auto guard = table.entries().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(table.backing_off(ProviderId::loc));
  table.note_retry_after(ProviderId::nasa, "600");
  EXPECT_FALSE(table.backing_off(ProviderId::nasa));
  EXPECT_FALSE(table.retry_not_before(ProviderId::loc));
}

TEST_F(ProviderNetworkTest, RefusesPrivateDestinationsWithoutConnecting) {
  answer(dt::TestHttpServer::response(200, "{}"));
  // The last address is a private IPv4 address in IPv6-mapped form, so the check has to look at
  // the embedded address.
  for (const auto* address : {"10.0.0.5", "127.0.0.1", "::ffff:192.168.1.1"}) {
    addresses_ = {dt::ip(address)};
    EXPECT_EQ(code_of(fetch()), "public-archive-destination-refused") << address;
  }
  // Each of these addresses is public; 129 of them fail only because the limit is 128.
  addresses_ = std::vector<discovery::IpAddress>(129, dt::ip("93.184.216.34"));
  EXPECT_EQ(code_of(fetch()), "public-archive-destination-refused");
  addresses_ = {};
  EXPECT_EQ(code_of(fetch()), "public-archive-dns-unavailable");
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

TEST_F(ProviderNetworkTest, AddressRulesAndCommonsComeBeforeAnyRequest) {
  answer(dt::TestHttpServer::response(200, "{}"));
  // The host is right here but the trailing slash makes a different path, which gives the metadata
  // code; the plain http address below gets the general one.
  EXPECT_EQ(code_of(fetch("https://images-api.nasa.gov/search/")), "public-archive-metadata-url-refused");
  EXPECT_EQ(code_of(fetch("http://images-api.nasa.gov/search")), "public-archive-url-refused");
  EXPECT_EQ(code_of(fetch(ProviderId::commons, "https://commons.wikimedia.org/w/api.php?action=query", call())),
            "public-archive-contact-required");
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

TEST_F(ProviderNetworkTest, AdmissionAndDeadlineEndAStalledFetch) {
  // One of ten promised body bytes arrives and then the connection stays open for 3 s, so a prompt
  // end can only come from the admission check or the deadline.
  respond_ = [](const dt::ReceivedRequest&, dt::Connection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{");
    connection.hold(3s);
  };
  auto canceled = std::make_shared<std::atomic<bool>>(false);
  auto c = call();
  // The flag is shared by pointer because the canceling thread sets it while the fetch is polling
  // this check.
  c.admit = [canceled]() -> Result<void> {
    if (canceled->load()) return fail("canceled");
    return {};
  };
  std::thread cancel([canceled] {
    std::this_thread::sleep_for(200ms);
    canceled->store(true);
  });
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, c)), "canceled");
  cancel.join();
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, call(300ms))), "public-archive-timeout");
  auto refused = call();
  refused.admit = [] { return Result<void>(fail("application-closing")); };
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, refused)), "application-closing");
}

TEST_F(ProviderNetworkTest, LibraryOfCongressFetchesQueueAtTheGate) {
  answer(dt::TestHttpServer::response(200, "{}"));
  EXPECT_EQ(code_of(fetch(ProviderId::loc, kLocSearch, call())), "ok");
  const auto next = gate_.next_start();
  ASSERT_TRUE(next);
  // The gate allows the next start 6 s after the last pass, so more than 5 s must still be left.
  EXPECT_GT(*next, ProviderClock::now() + 5s);
  // The next one would have to wait six seconds; its deadline comes first and the gate stays.
  EXPECT_EQ(code_of(fetch(ProviderId::loc, kLocSearch, call(300ms))), "public-archive-timeout");
  EXPECT_EQ(gate_.next_start(), next);
  // Another provider does not wait.
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, call(2s))), "ok");
  // Only the first Library of Congress fetch and the NASA fetch reached the server; the timed-out
  // one never left the gate.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ProviderNetworkTest, TestRerouteHookReachesTheLoopbackServer) {
  answer(dt::TestHttpServer::response(200, R"({"ok":true})"));
  const std::string authority = ::testing::TempDir() + "provider_ca.pem";
  std::ofstream(authority) << identity_.certificate_pem;
  ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(server_.port()).c_str(), 1);
  ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", authority.c_str(), 1);
  auto c = call();
  // The environment variables are read while this default access is built. Clearing them and
  // deleting the certificate file before the fetch shows that the access already holds all it
  // needs.
  c.network = ProviderCall{}.network;  // what every call made without a test's own access gets
  ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
  ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  std::remove(authority.c_str());
  EXPECT_EQ(code_of(fetch(ProviderId::nasa, kNasaSearch, c)), "ok");
  EXPECT_FALSE(default_provider_network().route);
}

}  // namespace
}  // namespace zorvex::archives
