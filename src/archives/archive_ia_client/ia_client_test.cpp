/*
 * Tests the Internet Archive client against a loopback server that plays the archive's host. The
 * fixture supplies a lookup with a public address and a byte budget, and each test sets the
 * server's answer, the addresses or the admission check before it fetches. The cases compare the
 * returned code and, where it matters, what the server saw and what was charged to the budget.
 * Timing cases rely on real sleeps, so their delays are chosen to lie well apart. The search
 * address is tested without a server.
 */
#include "archives/archive_ia_client/ia_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;

namespace dt = discovery::testing;
using namespace std::chrono_literals;

constexpr std::string_view kMetadataAddress = "https://archive.org/metadata/big_buck_bunny";

// The providers' loopback server plays the archive's main host too.
class IaClientTest : public testing::ProviderLoopbackTest {
 protected:
  // The lookup must give a public address by default, since the client refuses private and
  // loopback ones before it connects. Tests of the address rules replace this list.
  IaClientTest() { addresses_ = {dt::ip("207.241.224.2")}; }

  // The deadline starts to run when the call is made, not at its first use, so a test that builds
  // a call early spends part of its time on setup.
  ArchiveCall archive_call(std::chrono::milliseconds budget = 5s) {
    ArchiveCall c;
    c.deadline = IaClock::now() + budget;
    c.network = call().network;
    // `pinned` copies the fixture's lookup before the assignment replaces it; reading
    // c.network.lookup inside the lambda would reach the wrapper itself. The wrapper also holds
    // `this`, so the call must not outlive the test.
    c.network.lookup = [this, pinned = c.network.lookup](const std::string& host) {
      looked_up_.push_back(host);
      return pinned(host);
    };
    return c;
  }

  // A new client is built for each fetch, so the host is looked up again each time, while
  // `budget_` keeps growing across the fetches of one test until the test resets it.
  Result<boost::json::value> fetch(const ArchiveCall& c, std::string_view address = kMetadataAddress) {
    auto client = archive_http_client("archive.org", c);
    if (!client) return std::unexpected(client.error());
    auto url = discovery::parse_url(address);
    if (!url) return std::unexpected(url.error());
    return fetch_archive_json_with_deadline(*client, *url, c, budget_);
  }
  Result<boost::json::value> fetch() { return fetch(archive_call()); }

  std::vector<std::string> looked_up_;
  ArchiveByteBudget budget_{0};
};

TEST_F(IaClientTest, FetchesOneJsonDocumentWithTheClientsHeaders) {
  answer(dt::TestHttpServer::response(200, R"({"metadata":{"identifier":"big_buck_bunny"}})"));
  const auto document = fetch();
  ASSERT_TRUE(document) << document.error().code;
  EXPECT_EQ(document->at("metadata").at("identifier").as_string(), "big_buck_bunny");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/metadata/big_buck_bunny");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Zorvex/0.1 (explicit archive search)");
  // The budget counts body bytes alone: the document is 44 characters long, and the response head
  // is not charged.
  EXPECT_EQ(budget_.load(), 44u);
  EXPECT_EQ(looked_up_, std::vector<std::string>{"archive.org"});
}

TEST_F(IaClientTest, StatusHeadAndBodyRules) {
  // The announced length is one byte over 2097152 while the body has two bytes, so the limit can
  // only be found from the header.
  const std::string big_header = "HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\nConnection: close\r\n\r\n{}";
  const struct {
    const char* name;
    std::string response;
    std::string code;
  } cases[] = {
      {"429 with Retry-After", dt::TestHttpServer::response(429, "{}", "Retry-After: 1\r\n"), "archive-rate-limited"},
      {"500", dt::TestHttpServer::response(500, "{}"), "archive-server-unavailable"},
      {"503", dt::TestHttpServer::response(503, "{}"), "archive-server-unavailable"},
      {"599", dt::TestHttpServer::response(599, "{}"), "archive-server-unavailable"},
      {"404", dt::TestHttpServer::response(404, "{}"), "archive-response-refused"},
      {"204", dt::TestHttpServer::response(204, ""), "archive-response-refused"},
      {"301 to a private address",
       dt::TestHttpServer::response(301, "", "Location: https://10.0.0.1/metadata/big_buck_bunny\r\n"),
       "archive-response-refused"},
      {"302 on the same host", dt::TestHttpServer::response(302, "", "Location: https://archive.org/other\r\n"),
       "archive-response-refused"},
      {"gzip", dt::TestHttpServer::response(200, "{}", "Content-Encoding: gzip\r\n"), "archive-response-refused"},
      {"IDENTITY", dt::TestHttpServer::response(200, "{}", "Content-Encoding: IDENTITY\r\n"), "ok"},
      {"announced 2097153 bytes", big_header, "archive-response-limit"},
      // The length is judged before the status: an oversize error page is a limit, not a refusal.
      {"announced oversize 404",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2097153\r\nConnection: close\r\n\r\n{}", "archive-response-limit"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":1",
       "archive-network-unavailable"},
      {"not json", dt::TestHttpServer::response(200, "{\"a\":"), "archive-metadata-invalid"},
      {"text after the document", dt::TestHttpServer::response(200, "{} {}"), "archive-metadata-invalid"},
      {"empty body", dt::TestHttpServer::response(200, ""), "archive-metadata-invalid"},
      {"no response at all", "", "archive-network-unavailable"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    // The server keeps the requests of earlier cases, so each case is measured against the count
    // just before it. Exactly one more means that neither a 429 nor a redirect led to a second
    // request.
    const auto sent = server_.requests().size();
    EXPECT_EQ(code_of(fetch()), c.code) << c.name;
    EXPECT_EQ(server_.requests().size(), sent + 1) << c.name << ": nothing is retried or followed";
  }
}

TEST_F(IaClientTest, DocumentLimitIsExactAndFoundWhileReading) {
  // 2097150 letters and two quotes make a valid JSON string of exactly 2097152 bytes, the largest
  // body accepted.
  const std::string exact = "\"" + std::string(kIaResponseLimit - 2, 'a') + "\"";
  answer(dt::TestHttpServer::response(200, exact));
  EXPECT_EQ(code_of(fetch()), "ok");
  // No declared length: the chunk that crosses the limit fails the fetch.
  answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\"" + std::string(kIaResponseLimit - 1, 'a') + "\"");
  // The first fetch left 2097152 in the budget. Starting again at 0 makes the check below measure
  // the second fetch alone, whose body is 2097153 bytes with its closing quote.
  budget_ = 0;
  EXPECT_EQ(code_of(fetch()), "archive-response-limit");
  EXPECT_LE(budget_.load(), kIaResponseLimit) << "the crossing chunk is not charged to the step";
}

TEST_F(IaClientTest, StepBudgetIsSharedByEveryFetchOfTheStep) {
  const std::string exact = "\"" + std::string(kIaResponseLimit - 2, 'a') + "\"";
  answer(dt::TestHttpServer::response(200, exact));
  // One call serves the ten large fetches and those after them, so its deadline has to cover them
  // all; hence 20 s in place of the usual 5 s.
  const auto c = archive_call(20s);
  auto client = archive_http_client("archive.org", c);
  ASSERT_TRUE(client) << client.error().code;
  const auto url = discovery::parse_url(kMetadataAddress);
  ASSERT_TRUE(url);
  // Ten full documents fill the 20 MiB budget exactly; the next byte crosses it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(code_of(fetch_archive_json_with_deadline(*client, *url, c, budget_)), "ok") << i;
  EXPECT_EQ(budget_.load(), kIaStepBudget);
  answer(dt::TestHttpServer::response(200, "1"));
  EXPECT_EQ(code_of(fetch_archive_json_with_deadline(*client, *url, c, budget_)), "archive-response-limit");
  // Concurrent inspections share one client and one budget.
  budget_ = kIaStepBudget - 3;
  std::atomic<int> limited = 0;
  std::vector<std::thread> inspections;
  for (int i = 0; i < 4; ++i) {
    inspections.emplace_back([&] {
      if (code_of(fetch_archive_json_with_deadline(*client, *url, c, budget_)) == "archive-response-limit") ++limited;
    });
  }
  // Joining comes before `limited` is read, and before the client, call and address that the
  // threads use by reference go away.
  for (auto& t : inspections) t.join();
  EXPECT_EQ(limited.load(), 1) << "three one-byte documents fit the budget left, the fourth does not";
}

TEST_F(IaClientTest, DestinationsAreJudgedBeforeAnyConnection) {
  answer(dt::TestHttpServer::response(200, "{}"));
  // One refused address is enough to refuse the host, even beside a public one. The 129 entries
  // are all the same address, which shows that the count is taken without removing duplicates; 128
  // of them are accepted further down.
  const struct {
    const char* name;
    std::vector<discovery::IpAddress> addresses;
    std::string code;
  } cases[] = {
      {"private", {dt::ip("10.1.2.3")}, "archive-destination-refused"},
      {"loopback", {dt::ip("127.0.0.1")}, "archive-destination-refused"},
      {"mapped private", {dt::ip("::ffff:192.168.1.1")}, "archive-destination-refused"},
      {"one private among public", {dt::ip("207.241.224.2"), dt::ip("100.64.0.1")}, "archive-destination-refused"},
      {"129 public", std::vector<discovery::IpAddress>(129, dt::ip("207.241.224.2")), "archive-destination-refused"},
      {"none", {}, "archive-dns-unavailable"},
  };
  for (const auto& c : cases) {
    addresses_ = c.addresses;
    EXPECT_EQ(code_of(archive_http_client("archive.org", archive_call())), c.code) << c.name;
  }
  // Checked before the 128-address fetch below, which does connect.
  EXPECT_EQ(server_.accepted_connections(), 0u);
  addresses_ = std::vector<discovery::IpAddress>(128, dt::ip("207.241.224.2"));
  EXPECT_EQ(code_of(fetch()), "ok");
  auto lost = archive_call();
  lost.network.lookup = [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
    throw std::runtime_error("resolver failed");
  };
  EXPECT_EQ(code_of(archive_http_client("archive.org", lost)), "archive-dns-unavailable");
}

TEST_F(IaClientTest, ClosingDuringResolutionAnswersAfterTheResolverReturns) {
  // The flags are shared pointers copied into the lambdas because the lookup runs on another
  // thread; each lambda then keeps its flags alive by itself.
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto resolver_done = std::make_shared<std::atomic<bool>>(false);
  auto c = archive_call();
  c.admit = [closing]() -> Result<void> {
    if (closing->load()) return fail("application-closing");
    return {};
  };
  c.network.lookup = [closing, resolver_done](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
    // The lookup itself withdraws admission and then sleeps for 300 ms, so the refusal always
    // falls while the resolver is still busy. `resolver_done` being set afterwards proves that the
    // client waited for it and dropped its good answer.
    closing->store(true);
    std::this_thread::sleep_for(300ms);
    resolver_done->store(true);
    return std::vector{dt::ip("207.241.224.2")};
  };
  EXPECT_EQ(code_of(archive_http_client("archive.org", c)), "application-closing");
  EXPECT_TRUE(resolver_done->load());

  // The deadline passes at 200 ms, halfway through the 400 ms lookup, so the timeout is reported
  // although the resolver returns a valid address.
  auto slow = archive_call(200ms);
  slow.network.lookup = [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
    std::this_thread::sleep_for(400ms);
    return std::vector{dt::ip("207.241.224.2")};
  };
  EXPECT_EQ(code_of(archive_http_client("archive.org", slow)), "archive-request-timeout");
}

TEST_F(IaClientTest, DeadlineAndAdmissionEndAStalledFetch) {
  respond_ = [](const dt::ReceivedRequest&, dt::Connection& connection) {
    // One body byte of the ten announced is sent and then nothing, so the fetch stalls in the body
    // read, after the head has passed its checks.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{");
    connection.hold(3s);
  };
  EXPECT_EQ(code_of(fetch(archive_call(400ms))), "archive-request-timeout");
  auto canceled = std::make_shared<std::atomic<bool>>(false);
  auto c = archive_call();
  c.admit = [canceled]() -> Result<void> {
    if (canceled->load()) return fail("canceled");
    return {};
  };
  // Admission is withdrawn at 300 ms, well before the server's 3 s hold and the call's 5 s
  // deadline end, so "canceled" can only come from the admission check.
  std::thread cancel([canceled] {
    std::this_thread::sleep_for(300ms);
    canceled->store(true);
  });
  EXPECT_EQ(code_of(fetch(c)), "canceled");
  cancel.join();
  // A server that never sends a head.
  respond_ = [](const dt::ReceivedRequest&, dt::Connection& connection) { connection.hold(3s); };
  EXPECT_EQ(code_of(fetch(archive_call(400ms))), "archive-request-timeout");
  // Checked before anything is sent.
  auto past = archive_call();
  past.deadline = IaClock::now() - 1ms;
  EXPECT_EQ(code_of(archive_checkpoint(past)), "archive-request-timeout");
  auto refused = archive_call();
  refused.admit = [] { return Result<void>(fail("storage-not-ready")); };
  EXPECT_EQ(code_of(archive_checkpoint(refused)), "storage-not-ready");
}

TEST(IaSearchAddress, PairsInOrderFormEncoded) {
  const auto url = build_archive_search_url("mediatype:movies AND year:1954 \"a&b\"", 3);
  ASSERT_TRUE(url) << url.error().code;
  // The ampersand of the expression must become %26, or it would end the "q" value and start a new
  // pair. Spaces turn into "+", and the repeated "fl[]" and "sort[]" keys keep their order.
  EXPECT_EQ(*url,
            "https://archive.org/advancedsearch.php?q=mediatype%3Amovies+AND+year%3A1954+%22a%26b%22"
            "&fl%5B%5D=identifier&fl%5B%5D=downloads&rows=20&page=3&output=json"
            "&sort%5B%5D=downloads+desc&sort%5B%5D=identifier+asc");
  const auto unicode = build_archive_search_url("caf\xc3\xa9 *-._~", 1);
  ASSERT_TRUE(unicode);
  // "é" is encoded as its two UTF-8 bytes, C3 and A9. Form encoding leaves "*", "-", "." and "_"
  // alone but not "~". The "&" at the end of the searched text makes sure that the value stops
  // there.
  EXPECT_NE(unicode->find("q=caf%C3%A9+*-._%7E&"), std::string::npos) << *unicode;
}

}  // namespace
}  // namespace zorvex::archives
