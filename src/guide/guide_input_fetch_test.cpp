/*
 * Exercises the guide fetches against a loopback HTTP server, and the waits for parse jobs and
 * parser permits with small stand-alone jobs. The response rules, redirects and validators are
 * tested through the blocking fetch, where results are flattened to one string so that bodies and
 * errors can share a table. The awaitable forms run on a real runtime, with a second thread
 * setting the cancellation flag where a wait has to be interrupted. The official schedule pages
 * are not requested here.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/settings.h"
#include "discovery/test_http_server.h"
#include "guide/guide_input.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::guide {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using namespace std::chrono_literals;

// Never set, so the blocking fetches that share it run to their own end.
const std::atomic<bool> kGoOn{false};

// A loopback server answering each path with its scripted response (404 for any other).
class GuideServer {
 public:
  explicit GuideServer(std::map<std::string, std::string> responses)
      : responses_(std::move(responses)),
        server_([this](const ReceivedRequest& request, Connection& connection) {
          const auto found = responses_.find(request.target);
          connection.send(found == responses_.end() ? TestHttpServer::response(404, "") : found->second);
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  // Declared before the server, so the map exists before the handler can look into it and is
  // destroyed only after the server is gone.
  std::map<std::string, std::string> responses_;
  TestHttpServer server_;
};

std::string ok(std::string_view body, std::string_view headers = "") { return TestHttpServer::response(200, body, headers); }

std::string redirect_to(std::string_view target) {
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(target) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Plain http is allowed because the loopback server is reached over it. The defaults give the
// preview's form; tests of the refresh pass conditional as true.
Result<ConditionalGuideFetch> fetch(const std::string& url, std::optional<HttpValidators> cache = std::nullopt,
                                    bool conditional = false) {
  return fetch_guide_blocking({.location = url, .allow_http = true, .cache = std::move(cache), .conditional = conditional},
                              kGoOn, {});
}

// The "error " prefix keeps a failure code from being mistaken for a body with the same text. An
// empty body gives an empty string.
std::string outcome(const Result<ConditionalGuideFetch>& result) {
  if (!result) return "error " + result.error().code;
  return result->not_modified ? "not modified" : std::string(guide_text(result->body));
}

TEST(GuideInputFetch, AppliesTheGenericResponseRules) {
  // The length is given because the text holds a zero byte, at which the string would otherwise
  // end: four header bytes and "rest" make 8. It is no complete gzip stream, so receiving it
  // unchanged shows that the fetch does not decompress.
  const std::string gzip_body("\x1F\x8B\x08\x00rest", 8);
  // Exactly the limit, so one more byte makes the body too large.
  const std::string big(kGuideInputLimit, 'g');
  GuideServer server({
      {"/plain", ok("<tv/>")},
      {"/gzip", ok(gzip_body, "Content-Encoding: GZIP, identity\r\n")},
      {"/three", ok("x", "Content-Encoding: gzip, gzip, gzip\r\n")},
      {"/empty-piece", ok("x", "Content-Encoding: gzip,\r\n")},
      {"/br", ok("x", "Content-Encoding: br\r\n")},
      {"/control", ok("x", "Content-Encoding: gzip\x01\r\n")},
      {"/no-content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/not-modified", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"/gone", TestHttpServer::response(410, "")},
      {"/declared-too-large", "HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\nConnection: close\r\n\r\nxx"},
      {"/at-limit", ok(big)},
      {"/over-limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big + "x"},
      {"/hop", redirect_to("/plain")},
  });
  // The two oversized replies reach different checks. The first declares 20,971,521 bytes but
  // sends two, so only the header can refuse it; the second declares no length and sends one byte
  // too many, so only the count kept during reading can.
  const std::pair<std::string, std::string> cases[] = {
      {"/plain", "<tv/>"},
      {"/gzip", gzip_body},  // handed on still compressed
      {"/three", "error guide-content-encoding-unsupported"},
      {"/empty-piece", "error guide-content-encoding-unsupported"},
      {"/br", "error guide-content-encoding-unsupported"},
      {"/control", "error guide-content-encoding-unsupported"},
      {"/no-content", ""},
      {"/not-modified", "error http-304"},  // only the refresh answers a 304
      {"/gone", "error http-410"},
      {"/missing", "error http-404"},
      {"/declared-too-large", "error guide-input-too-large"},
      {"/over-limit", "error guide-input-too-large"},
      {"/hop", "<tv/>"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(fetch(server.url(path))), expected) << path;
  // Kept out of the table so that just the size is compared and a mismatch does not print 20 MiB
  // of text.
  const auto at_limit = fetch(server.url("/at-limit"));
  ASSERT_TRUE(at_limit) << at_limit.error().code;
  EXPECT_EQ(at_limit->body.size(), kGuideInputLimit);

  // Built without the helper, so allow_http keeps its default of false and the http address is
  // refused.
  EXPECT_EQ(outcome(fetch_guide_blocking({.location = server.url("/plain")}, kGoOn, {})), "error url-policy-refused");
  EXPECT_EQ(outcome(fetch("not a url")), "error invalid-url");
}

TEST(GuideInputFetch, FollowsAtMostFourRedirects) {
  std::map<std::string, std::string> chain{{"/5", ok("<tv/>")}};
  // Builds /0 to /1, /1 to /2 and so on up to /4 to /5, where the document is. Starting at /1
  // takes four redirects and succeeds; starting at /0 takes five and is refused.
  for (int i = 0; i < 5; ++i) chain["/" + std::to_string(i)] = redirect_to("/" + std::to_string(i + 1));
  GuideServer server(chain);
  EXPECT_EQ(outcome(fetch(server.url("/1"))), "<tv/>");
  EXPECT_EQ(outcome(fetch(server.url("/0"))), "error redirect-refused");
}

// The ETag of /fresh is 1,102 bytes long, 1,100 letters and two quotes, which puts it above the
// limit of 1,024, while its Last-Modified is usable.
TEST(GuideInputFetch, SendsCachedValidatorsAndAnswersNotModified) {
  GuideServer server({
      {"/guide", "HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\nConnection: close\r\n\r\n"},
      {"/bare-304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"/fresh", ok("<tv/>", "ETag: \"" + std::string(1'100, 'e') + "\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n")},
      {"/moved", redirect_to("/fresh")},
  });
  const HttpValidators cached{std::string("\"v1\""), std::string("Sun, 31 Dec 2023 00:00:00 GMT")};
  const auto answered = fetch(server.url("/guide"), cached, true);
  ASSERT_TRUE(answered) << answered.error().code;
  EXPECT_TRUE(answered->not_modified);
  // Only what the 304 itself carried is reported. The cached date was sent but does not reappear
  // here, so merging is left to the caller.
  EXPECT_EQ(answered->validators, (HttpValidators{std::string("\"v2\""), std::nullopt}));
  const auto sent = server.requests().back().headers;
  EXPECT_EQ(sent.at("if-none-match"), "\"v1\"");
  EXPECT_EQ(sent.at("if-modified-since"), "Sun, 31 Dec 2023 00:00:00 GMT");

  // An entry without validators sends nothing conditional, and its 304 is still an answer.
  const auto bare = fetch(server.url("/bare-304"), HttpValidators{}, true);
  ASSERT_TRUE(bare) << bare.error().code;
  EXPECT_TRUE(bare->not_modified);
  EXPECT_EQ(bare->validators, HttpValidators{});
  // Looks at the latest request only, since the one before it did carry validators.
  EXPECT_FALSE(server.requests().back().headers.contains("if-none-match"));
  // The same reply without an entry is an error, as there is no earlier document it could refer
  // to.
  EXPECT_EQ(outcome(fetch(server.url("/bare-304"), std::nullopt, true)), "error guide-not-modified-without-cache");

  // A usable validator of the response is kept, an over-long one dropped.
  const auto fresh = fetch(server.url("/fresh"), std::nullopt, true);
  ASSERT_TRUE(fresh) << fresh.error().code;
  EXPECT_EQ(fresh->validators, (HttpValidators{std::nullopt, std::string("Mon, 01 Jan 2024 00:00:00 GMT")}));
  // Redirected: the body without validators; with validators the redirect is refused.
  const auto moved = fetch(server.url("/moved"), HttpValidators{}, true);
  ASSERT_TRUE(moved) << moved.error().code;
  EXPECT_EQ(outcome(moved), "<tv/>");
  EXPECT_EQ(moved->validators, HttpValidators{});
  // The same path as just above; the one difference is that this entry has validators to send, and
  // a request with such headers follows no redirect.
  EXPECT_EQ(outcome(fetch(server.url("/moved"), cached, true)), "error redirect-refused");
}

TEST(GuideInputFetch, RefusesABadCachedValidatorBeforeAnyRequest) {
  GuideServer server({{"/guide", ok("<tv/>")}});
  // The longest validator allowed, 1,024 bytes. It must be accepted and sent unchanged before the
  // refusals of longer ones mean anything.
  const std::string longest(kGuideValidatorLimit, 'e');
  EXPECT_EQ(outcome(fetch(server.url("/guide"), HttpValidators{longest, std::nullopt}, true)), "<tv/>");
  EXPECT_EQ(server.requests().back().headers.at("if-none-match"), longest);
  // Taken after the accepted fetch, so an unchanged count at the end proves that none of the
  // refused ones reached the server.
  const std::size_t sent = server.requests().size();
  // One byte too long, a tab, and a byte outside ASCII. The last case has a good ETag and a bad
  // date, so it fails only if both are checked.
  for (const HttpValidators& bad : {HttpValidators{longest + "e", std::nullopt},
                                    HttpValidators{std::string("a\tb"), std::string("Mon")},
                                    HttpValidators{std::string("good"), std::string("caf\xC3\xA9")}}) {
    EXPECT_EQ(outcome(fetch(server.url("/guide"), bad, true)), "error guide-validator-invalid");
  }
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(GuideInputFetch, AnswersCanceledAtOnceWhileTheBodyStalls) {
  shell::Runtime runtime({.io_threads = 1, .blocking_threads = 1, .network_threads = 2});
  TestHttpServer server([](const ReceivedRequest&, Connection& connection) {
    // Declares 100,000 bytes and sends four, so the client has its headers and then blocks in the
    // middle of the body.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n<tv>");
    connection.hold(10s);
  });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The delay gives the request time to reach the stalled body before the flag is set.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    *cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = testing::await_in_test(fetch_guide_input(runtime, server.url("/slow"), true, 0, cancel));
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "canceled");
  // The read time-out (5 s) would have answered "guide-read-failed".
  EXPECT_LT(waited, 4s);

  // A new flag that is set from the start: the refresh form has to answer the cancellation without
  // waiting for the stalled server.
  cancel = std::make_shared<std::atomic<bool>>(true);
  const auto refreshed = testing::await_in_test(
      fetch_guide_input_conditional(runtime, server.url("/slow"), HttpValidators{}, 0, cancel, true));
  EXPECT_EQ(refreshed.error().code, "canceled");
}

TEST(GuideInputFetch, TheRefreshFormAnswersThroughTheNetworkPool) {
  shell::Runtime runtime({.io_threads = 1, .blocking_threads = 1, .network_threads = 2});
  GuideServer server({{"/guide", ok("<tv/>", "ETag: \"e\"\r\n")}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Fetched without a cache entry, yet the ETag must come back, since that is what the next
  // conditional request will send.
  const auto fetched = testing::await_in_test(
      fetch_guide_input_conditional(runtime, server.url("/guide"), std::nullopt, 0, cancel, true));
  ASSERT_TRUE(fetched) << fetched.error().code;
  EXPECT_EQ(outcome(fetched), "<tv/>");
  EXPECT_EQ(fetched->validators.etag, std::optional<std::string>("\"e\""));
  // The preview form of the same address gives the bare body and has no place for validators.
  const auto preview = testing::await_in_test(fetch_guide_input(runtime, server.url("/guide"), true, 0, cancel));
  ASSERT_TRUE(preview) << preview.error().code;
  EXPECT_EQ(guide_text(*preview), "<tv/>");
}

TEST(GuideParseJobWait, AnswersTheJobALostJobOrTheCancellation) {
  shell::Runtime runtime({.io_threads = 1, .blocking_threads = 2, .network_threads = 1});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto done = testing::await_in_test(
      await_guide_parse_job<int>(runtime, []() -> Result<int> { return 7; }, cancel));
  EXPECT_EQ(done.value_or(0), 7);
  // An exception thrown on the pool must not leave the waiter hanging; it arrives as the code for
  // a lost job.
  const auto lost = testing::await_in_test(
      await_guide_parse_job<int>(runtime, []() -> Result<int> { throw std::runtime_error("boom"); }, cancel));
  EXPECT_EQ(lost.error().code, "guide-parser-worker-failed");

  std::atomic<bool> release{false};
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    *cancel = true;
  });
  // This job never looks at the cancellation flag, so the answer can come only from the waiting
  // side, which polls the flag while the job is still looping.
  const auto stuck = testing::await_in_test(await_guide_parse_job<int>(
      runtime,
      [&release]() -> Result<int> {
        while (!release) std::this_thread::sleep_for(5ms);
        return 1;
      },
      cancel));
  canceller.join();
  // Lets the abandoned loop end; the cancellation stopped the wait but not the job, which would
  // otherwise keep its pool thread busy.
  release = true;
  EXPECT_EQ(stuck.error().code, "canceled");

  // A job that notices the flag first and fails for it still answers the cancellation.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The job sets the flag itself and then fails with its own sentence. The wait sees a failed
  // result together with a set flag and must answer "canceled", not the sentence.
  const auto noticed = testing::await_in_test(await_guide_parse_job<int>(
      runtime,
      [flag]() -> Result<int> {
        *flag = true;
        return fail("Guide parsing was cancelled.");
      },
      flag));
  EXPECT_EQ(noticed.error().code, "canceled");
}

// A permit acquisition that waits on a timer and notes whether it was cancelled.
boost::asio::awaitable<Result<int>> slow_permit(std::shared_ptr<std::atomic<bool>> aborted) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10s);
  try {
    // Cancelling the acquisition aborts the timer, which surfaces here as a system_error; that is
    // how the coroutine learns it was abandoned.
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    *aborted = true;
    co_return fail("aborted");
  }
  co_return 1;
}

// Its own code, "closed", must not reach the caller: the wait replaces any failed acquisition with
// "guide-owner-closed".
boost::asio::awaitable<Result<int>> closed_semaphore() { co_return fail("closed"); }
boost::asio::awaitable<Result<int>> free_permit() { co_return 3; }

TEST(GuideParserPermitWait, AnswersThePermitTheClosedSemaphoreOrTheCancellation) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(testing::await_in_test(await_parser_permit(free_permit(), cancel)).value_or(0), 3);
  EXPECT_EQ(testing::await_in_test(await_parser_permit(closed_semaphore(), cancel)).error().code, "guide-owner-closed");

  auto aborted = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    *cancel = true;
  });
  // The flag is set after about 100 ms, long before the 10 s timer could grant the permit, so the
  // cancellation has to win.
  const auto permit = testing::await_in_test(await_parser_permit(slow_permit(aborted), cancel));
  canceller.join();
  EXPECT_EQ(permit.error().code, "canceled");
  // The abandoned acquisition was cancelled, not left waiting for its 10 s.
  EXPECT_TRUE(*aborted);
}

}  // namespace
}  // namespace zorvex::guide
