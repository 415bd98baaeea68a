/*
 * Checks the directory client piece by piece, then as a whole. The early tests call the address
 * check, the classifiers and the cache directly, with times they make up. The fixture tests send
 * searches to a TLS server inside the test process, which returns the one response set beforehand
 * and records each request. Their clock is moved by hand, so hours of ageing take no time, and
 * later steps rely on the cache entries that earlier ones left.
 */
#include "discovery/source_directory.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "discovery/address_policy.h"
#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using testing::Connection;
using testing::ReceivedRequest;
using testing::TestHttpServer;

constexpr std::string_view kBase = "https://api.directory.test/";

bool accepted(std::string_view url) { return check_directory_request_url(url, kBase).has_value(); }

TEST(SourceDirectory, RequestShapes) {
  const std::string base(kBase);
  struct Case {
    std::string url;
    bool accepted;
  };
  // Several limits appear from both sides: 512 and 513 characters of query, 100 and 101 for
  // per_page, and 9007199254740991, which is 2^53 - 1, against its successor. A query of plus
  // signs alone is refused although its length is fine.
  const std::vector<Case> cases = {
      {base + "search/repositories?q=iptv+playlist&sort=stars&order=desc&per_page=100&page=1000", true},
      {base + "search/repositories?q=" + std::string(512, 'a'), true},
      {base + "search/repositories?q=" + std::string(513, 'a'), false},
      {base + "search/repositories?q=+++", false},
      {base + "search/repositories", false},
      {base + "search/repositories?sort=stars", false},
      {base + "search/repositories?q=a&sort=name", false},
      {base + "search/repositories?q=a&per_page=0", false},
      {base + "search/repositories?q=a&per_page=101", false},
      {base + "search/repositories?q=a&page=1001", false},
      {base + "search/repositories?q=a&q=b", false},
      {base + "search/repositories?q=a&lang=en", false},
      {base + "search/repositories?q=a%0A", false},
      {base + "search/repositories?q=a%ZZ", false},
      {base + "search/repositories?", false},
      {base + "repositories/9007199254740991", true},
      {base + "repositories/9007199254740992", false},
      {base + "repositories/0", false},
      {base + "repositories/007", false},
      {base + "repos/some-owner/lists", true},
      {base + "repos/some.owner/lists", false},
      {base + "repos/owner/lists/readme?ref=main", true},
      {base + "repos/owner/lists/readme?ref=", false},
      {base + "repos/owner/lists/contents/tv/us.m3u?ref=main", true},
      {base + "repos/owner/lists/contents", false},
      {base + "repos/owner/lists/contents/a%2Fb", false},
      {base + "repos/owner/lists/git/trees/main?recursive=1", true},
      {base + "repos/owner/lists/git/trees/feature/x", true},
      {base + "repos/owner/lists/git/trees/main?recursive=true", false},
      {base + "repos/owner/lists/git/trees", false},
      {base + "repos/owner/lists?ref=main", false},
      {base + "repos/owner/lists/", false},
      {base + "repos/owner/../lists", false},
      {base + "repos/owner/lists#", false},
      {base + "repos/owner/li sts", false},
      {base + "repos/owner/li\\sts", false},
      {"https://api.directory.test:8443/repos/owner/lists", false},
      {"https://user@api.directory.test/repos/owner/lists", false},
      {"https://other.test/repos/owner/lists", false},
      {"https://api.directory.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.url), c.accepted) << c.url;
  const std::string long_contents = base + "repos/o/n/contents/";
  // Each turn adds 255 letters and a slash. The loop stops with 2 to 257 bytes left, so the run of
  // b is never empty and the address does not end in a slash.
  std::string at_limit = long_contents;
  while (at_limit.size() + 257 < kAddressLimit) at_limit += std::string(255, 'a') + "/";
  at_limit += std::string(kAddressLimit - at_limit.size(), 'b');
  ASSERT_EQ(at_limit.size(), kAddressLimit);
  EXPECT_TRUE(accepted(at_limit));
  EXPECT_FALSE(accepted(at_limit + "b"));
}

TEST(SourceDirectory, StatusClassification) {
  // Joins the code and the reset time, with a dash for an absent one. Reading error() directly is
  // valid for failures only, so status 200 is checked apart.
  const auto code = [](std::uint16_t status, std::optional<std::string_view> remaining,
                       std::optional<std::string_view> reset) {
    const auto error = classify_directory_status(status, "60", remaining, reset).error();
    return error.code + "|" + error.rate_limit_reset.value_or("-");
  };
  EXPECT_TRUE(classify_directory_status(200, std::nullopt, std::nullopt, std::nullopt).has_value());
  // A remaining count of 0, even with spaces around it, turns a 403 into a rate limit; with 1 left
  // it is a plain refusal and the reset time is dropped.
  EXPECT_EQ(code(403, " 0 ", "1700000000"), "http-rate-limited|1700000000");
  EXPECT_EQ(code(403, "1", "1700000000"), "http-forbidden|-");
  EXPECT_EQ(code(429, std::nullopt, "1700000000000"), "http-rate-limited|-");  // 13 digits
  EXPECT_EQ(code(500, std::nullopt, std::nullopt), "http-unavailable|-");
  EXPECT_EQ(serialize_directory_error(classify_directory_status(403, "60", "0", "1700000000").error()),
            R"({"code":"http-rate-limited","httpStatus":403,"retryAfter":"60","rateLimitReset":"1700000000"})");
  EXPECT_FALSE(classify_directory_status(500, "a\tb", std::nullopt, std::nullopt).error().retry_after);
  for (const std::string_view body : {"\"text\"", "12", "null", "{"}) {
    EXPECT_EQ(parse_directory_json(body).error().code, "body-invalid-json") << body;
  }
  EXPECT_EQ(parse_directory_json("[\"\xff\"]").error().code, "body-invalid-utf8");
}

TEST(SourceDirectory, CacheBoundsAndEviction) {
  DirectoryCache cache;
  const auto t0 = DirectoryCache::Clock::time_point{} + std::chrono::hours(1000);
  for (int i = 0; i < 128; ++i) cache.store("u" + std::to_string(i), std::nullopt, "[]", t0 + std::chrono::seconds(i));
  EXPECT_EQ(cache.size(), 128u);
  cache.store("u128", std::nullopt, "[]", t0 + std::chrono::seconds(200));
  EXPECT_EQ(cache.size(), 128u);
  // At this time u0 would be 300 s old, far under 86,399 s, so a null here can come only from
  // eviction, not from age.
  EXPECT_FALSE(cache.stale("u0", t0 + std::chrono::seconds(300)));  // the oldest went
  EXPECT_TRUE(cache.stale("u1", t0 + std::chrono::seconds(300)));
  // Seven bodies of 2 MiB with their addresses fit in 16 MiB; every further store evicts one.
  DirectoryCache big;
  // Eight bodies alone are 8 x 2,097,152 = 16,777,216 bytes, exactly the limit; their addresses
  // count too and push the eighth over it.
  const std::string body(kDirectoryBodyLimit, ' ');
  for (int i = 0; i < 9; ++i) big.store("b" + std::to_string(i), std::nullopt, body, t0 + std::chrono::seconds(i));
  EXPECT_EQ(big.size(), 7u);
}

// The directory service on a TLS server of the test, reached under the API host.
class DirectoryService : public ::testing::Test {
 protected:
  DirectoryService()
      : identity_(testing::make_self_signed_identity({"api.directory.test"})),
        server_([this](const ReceivedRequest& request, Connection& c) { c.send(answer(request)); }, identity_) {
    // The table gives the API host an outside address, and the route then turns the connection to
    // the local server. It is assigned in the body because it needs the running server's port.
    network_ = {std::make_shared<testing::TableResolver>(
                    std::map<std::string, std::vector<IpAddress>>{{"api.directory.test", {testing::ip("93.184.216.34")}}}),
                testing::loopback_route(server_.port()), identity_.certificate_pem};
  }

  std::string answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
    return next_;
  }
  void reply_with(std::string response) {
    std::lock_guard lock(mutex_);
    next_ = std::move(response);
  }
  std::vector<ReceivedRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  DirectoryOutcome search(std::string_view url, DirectoryCache::Clock::time_point (*clock)()) {
    return search_source_directory(url, cache_, {std::string(kBase)}, {}, network_, clock);
  }

  // The clock is passed as a plain function pointer, which cannot carry the fixture object, so the
  // time is static. It outlives a test, so each test sets it before its first search.
  static inline DirectoryCache::Clock::time_point clock_;
  static DirectoryCache::Clock::time_point now() { return clock_; }

  // Declaration order matters: the server's threads call answer(), which uses mutex_, next_ and
  // seen_. Standing before server_, these are built first and destroyed only after its destructor
  // has joined those threads.
  testing::TlsIdentity identity_;
  std::mutex mutex_;
  std::string next_;
  std::vector<ReceivedRequest> seen_;
  TestHttpServer server_;
  NetworkAccess network_;
  DirectoryCache cache_;
};

TEST_F(DirectoryService, FreshRevalidatedStaleAndNetworkAnswers) {
  const std::string url = std::string(kBase) + "repos/owner/lists";
  clock_ = DirectoryCache::Clock::time_point{} + std::chrono::hours(1000);
  reply_with(TestHttpServer::response(200, R"({"id":1})", "ETag: \"v1\"\r\n"));
  auto first = search(url, &now);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->cache, "network");
  EXPECT_EQ(write_directory_result(*first), R"({"httpStatus":200,"json":{"id":1},"cache":"network"})");
  EXPECT_EQ(seen().at(0).headers.at("accept"), "application/vnd.github+json");

  clock_ += std::chrono::seconds(899);
  EXPECT_EQ(search(url, &now)->cache, "fresh-cache");
  EXPECT_EQ(seen().size(), 1u);

  clock_ += std::chrono::seconds(1);
  reply_with("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(search(url, &now)->cache, "revalidated");
  EXPECT_EQ(seen().at(1).headers.at("if-none-match"), "\"v1\"");
  EXPECT_EQ(search(url, &now)->cache, "fresh-cache");  // the revalidation restarted the 900 s

  // The age counts from the revalidation, not the first store, so this is the last second at which
  // the entry may stand in for a rate-limited answer.
  clock_ += std::chrono::seconds(86399);
  reply_with(TestHttpServer::response(403, "{}", "X-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: 1700000000\r\n"));
  EXPECT_EQ(search(url, &now)->cache, "stale-cache");
  // At 86,400 s the failure comes through. It also shows that serving the stale answer did not
  // renew the entry's time, or it would be 1 s old and fresh now.
  clock_ += std::chrono::seconds(1);
  const auto limited = search(url, &now);
  ASSERT_FALSE(limited);
  EXPECT_EQ(serialize_directory_error(limited.error()),
            R"({"code":"http-rate-limited","httpStatus":403,"rateLimitReset":"1700000000"})");
}

TEST_F(DirectoryService, FailuresThatNeverFallBack) {
  const std::string url = std::string(kBase) + "repos/owner/lists/readme";
  clock_ = DirectoryCache::Clock::time_point{} + std::chrono::hours(1000);
  // The fixture's cache starts empty in each test, so there is no body for a 304 to confirm and it
  // counts as a failure.
  reply_with("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(serialize_directory_error(search(url, &now).error()), R"({"code":"http-unavailable","httpStatus":304})");
  reply_with(TestHttpServer::response(301, "", "Location: /elsewhere\r\n"));
  EXPECT_EQ(search(url, &now).error().code, "transport-unavailable");  // a request with headers follows no redirect
  reply_with(TestHttpServer::response(200, "[" + std::string(kDirectoryBodyLimit - 2, ' ') + "]"));
  EXPECT_EQ(search(url, &now)->cache, "network");
  // At 1000 s the entry is no longer fresh yet well within the stale limit, so the next failure is
  // not for want of an entry.
  clock_ += std::chrono::seconds(1000);
  reply_with(TestHttpServer::response(200, "[" + std::string(kDirectoryBodyLimit - 1, ' ') + "]"));
  EXPECT_EQ(search(url, &now).error().code, "body-too-large");  // the stored entry is not used
  EXPECT_EQ(search(std::string(kBase) + "repos/owner", &now).error().code, "endpoint-refused");
}

}  // namespace
}  // namespace zorvex::discovery
