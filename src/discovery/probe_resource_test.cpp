/*
 * Runs the probe's request layer against local HTTP servers whose handlers write a response, delay
 * it, hold the connection open or hang up. The network tests mostly pass one context through
 * several calls, so the request count, the spent retry, the stored Retry-After text and the
 * first-response deadline carry over from step to step and the order of the steps matters.
 * Requests made with one context have to stay within the limit of eight, retries included. Results
 * are judged by the sample's bytes or the verdict's reason, then by what the call left in the
 * context.
 */
#include "discovery/probe_resource.h"

#include <gtest/gtest.h>

#include <atomic>

#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::serving;
using testing::TestHttpServer;
using testing::ts_packets;

// Plain http has to be allowed for the test servers' addresses: RequestLimitAndAdmission switches
// it off and gets "url-policy-refused". The first-response deadline stays empty, so a test that
// wants one sets it just before its call.
ProbeContext context_for_probe() {
  ProbeContext context;
  context.allow_http = true;
  // The 20000 equals the context's default `budget_ms`, so client and context agree. The result is
  // dereferenced unchecked, so the value has to be a budget the factory accepts.
  context.client = std::make_shared<HttpClient>(*health_budget_client(true, 20000));
  return context;
}

Url url_of(const TestHttpServer& server, std::string_view path = "/") {
  return *parse_url(server.url(path));
}

// The walk-bound case works out as 3 * 188 = 564 bytes, which covers the three null packets
// exactly; the real packet starts at offset 564, just outside.
TEST(ProbeResource, MediaSignaturesAndErrorDocuments) {
  EXPECT_TRUE(is_media_sample(ts_packets(2, false), std::nullopt));
  // Four null packets are well-formed transport stream, but framing alone does not count as media.
  EXPECT_FALSE(is_media_sample(ts_packets(4, true), std::nullopt));
  // A real packet beyond the walk bound is not seen.
  EXPECT_FALSE(is_media_sample(ts_packets(3, true) + ts_packets(1, false), 3 * 188));
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string. The box claims 16 bytes and 8 are present, so a box cut short is still
  // recognised.
  EXPECT_TRUE(is_media_sample(std::string("\0\0\0\x10moof", 8), std::nullopt));
  // In 0xf1 the two layer bits are zero, as ADTS requires; 0xfb below shares the sync bits but has
  // layer bits 01.
  EXPECT_TRUE(is_media_sample("\xff\xf1\x50\x80", std::nullopt));
  EXPECT_FALSE(is_media_sample("\xff\xfb\x90\x64", std::nullopt));  // MPEG audio layer III
  EXPECT_FALSE(is_media_sample("#EXTM3U\n", std::nullopt));

  EXPECT_TRUE(is_error_document("\xef\xbb\xbf \r\n<html>"));
  EXPECT_TRUE(is_error_document("{\"error\":1}"));
  // White space alone leaves no first byte to judge.
  EXPECT_FALSE(is_error_document(" \n "));
  EXPECT_FALSE(is_error_document("<html>\xe2\x82"));  // cut inside a character
  EXPECT_FALSE(is_error_document("#EXTM3U"));
}

// Neither server declares a length, so by HTTP rules the body would last until the connection
// closes. The sample has to be settled from the bytes themselves.
TEST(ProbeResource, TransportStreamPlaylistAddressesStopEarly) {
  const auto pat = ts_packets(2, false);
  const TestHttpServer live([pat](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\n\r\n" + pat);
    c.hold(milliseconds(10000));  // an endless live stream
  });
  auto context = context_for_probe();
  const auto sample = probe_resource_range(context, playlist_request(url_of(live)));
  ASSERT_TRUE(sample.has_value()) << sample.error().reason;
  EXPECT_EQ(sample->bytes, pat);

  const TestHttpServer padding([](const ReceivedRequest&, Connection& c) {
    // 1200 * 188 = 225600 bytes lie between the sample limit of 131072 and the playlist limit of
    // 1048576. Null packets are therefore cut to a sample and not refused as an oversized
    // playlist.
    c.send("HTTP/1.1 200 OK\r\n\r\n" + ts_packets(1200, true));
    c.hold(milliseconds(10000));
  });
  const auto cut = probe_resource_range(context, playlist_request(url_of(padding)));
  ASSERT_TRUE(cut.has_value()) << cut.error().reason;
  EXPECT_EQ(cut->bytes.size(), kProbeSampleLimit);

  // MPEG audio layer III is not recognised: a long one is too large for a playlist.
  const auto mp3 =
      serving(TestHttpServer::response(200, "\xff\xfb" + std::string(kProbePlaylistLimit, 'a')));
  // The body is 2 + 1048576 bytes, two more than a playlist may have.
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(mp3))).error().reason,
            "resource-too-large");
}

TEST(ProbeResource, RangedSegments) {
  // Both ends are inclusive, so the segment spans 500000 bytes. The probe asks for the sample
  // limit at most: 1000 + 131072 - 1 = 132071 is the last offset it requests.
  HlsSegment segment{.range = HlsByteRange{1000, 500999}};
  const auto range_reply = [](std::string content_range, int status = 206) {
    return serving(
        TestHttpServer::response(status, "segment", "Content-Range: " + content_range + "\r\n"));
  };
  auto context = context_for_probe();
  {
    // The body is the 7 bytes of "segment" although the header announces 131072; the short body is
    // accepted because the announced range matches the request.
    const auto server = range_reply("bytes 1000-132071/9999999");
    segment.url = url_of(server, "/seg.ts");
    const auto sample = probe_resource_range(context, segment_request(segment));
    ASSERT_TRUE(sample.has_value()) << sample.error().reason;
    EXPECT_EQ(server.requests().at(0).headers.at("range"), "bytes=1000-132071");
  }
  // Three replies that must not pass for the requested bytes 1000-132071: the right range under
  // status 200, the segment's whole range in place of the capped one, and a tab where the accepted
  // reply has a space.
  for (const auto& [content_range, status] :
       std::vector<std::pair<std::string, int>>{{"bytes 1000-132071/9", 200},
                                                {"bytes 1000-500999/9", 206},
                                                {"bytes\t1000-132071/9", 206}}) {
    SCOPED_TRACE(content_range);
    const auto server = range_reply(content_range, status);
    segment.url = url_of(server, "/seg.ts");
    const auto result = probe_resource_range(context, segment_request(segment));
    EXPECT_EQ(result.error().reason, "range-unavailable");
    // The verdict carries the response's status even when the range, not the status, is the
    // reason.
    EXPECT_EQ(result.error().status, status);
  }
}

TEST(ProbeResource, StatusRetryAfterAndDocuments) {
  auto context = context_for_probe();
  const auto unavailable = serving(TestHttpServer::response(503, "", "Retry-After: 120\r\n"));
  auto result = probe_resource_range(context, playlist_request(url_of(unavailable)));
  EXPECT_EQ(result.error().reason, "resource-http-unavailable");
  EXPECT_EQ(result.error().status, 503);
  EXPECT_EQ(context.retry_after, "120");
  // 129 characters are too many to keep. The 429 must also clear the "120" stored by the 503
  // before it, or the old wait would be taken for this response's.
  const auto long_value =
      serving(TestHttpServer::response(429, "", "Retry-After: " + std::string(129, '1') + "\r\n"));
  EXPECT_FALSE(probe_resource_range(context, playlist_request(url_of(long_value))).has_value());
  EXPECT_FALSE(context.retry_after.has_value());

  // A success status is not enough: markup in a 200 reply is refused by its content, and so is an
  // empty body below.
  const auto html = serving(TestHttpServer::response(200, "<html>error</html>"));
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(html))).error().reason,
            "resource-error-document");
  const auto empty = serving(TestHttpServer::response(200, ""));
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(empty))).error().reason,
            "resource-empty");
}

TEST(ProbeResource, KeysAreExactAndSmall) {
  auto context = context_for_probe();
  // Key bytes are arbitrary, so one that starts with "<" must not be taken for an error document.
  // The length is 1 + 15 = 16, exactly the key limit.
  const auto markup_key = serving(TestHttpServer::response(200, "<" + std::string(15, 'k')));
  EXPECT_EQ(probe_resource_range(context, key_request(url_of(markup_key))).value().bytes.size(),
            16u);
  // Fifteen bytes pass, because this layer enforces the upper bound alone. A caller that needs a
  // full key has to check the length itself.
  const auto short_key = serving(TestHttpServer::response(200, std::string(15, 'k')));
  EXPECT_EQ(probe_resource_range(context, key_request(url_of(short_key))).value().bytes.size(),
            15u);
  // The declared 17 bytes are one over the limit, which settles the verdict from the head.
  const TestHttpServer declared([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n");
    c.hold(milliseconds(10000));  // the body is never needed
  });
  EXPECT_EQ(probe_resource_range(context, key_request(url_of(declared))).error().reason,
            "resource-too-large");
  // Without a declared length the excess shows up only while reading: the seventeenth byte crosses
  // the limit.
  const auto undeclared =
      serving("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(17, 'k'));
  EXPECT_EQ(probe_resource_range(context, key_request(url_of(undeclared))).error().reason,
            "resource-too-large");
}

// Answers a request by hanging up without a response while `failures` lasts.
TestHttpServer failing_then(std::shared_ptr<std::atomic<int>> failures, std::string response) {
  // The counter is shared with the test, which can arm it again while the server lives. It is
  // atomic because the handler runs while the test's thread is blocked in the client.
  return TestHttpServer([failures, response](const ReceivedRequest&, Connection& c) {
    // `fetch_sub` returns the value before the subtraction: starting from 1, the first request
    // sees 1 and is dropped, the second sees 0 and is answered. Later requests push the counter
    // below zero, so arming it again takes a store, not an increment.
    if (failures->fetch_sub(1) > 0) return;
    c.send(response);
  });
}

TEST(ProbeResource, OneRetryAfterNetworkFailure) {
  auto context = context_for_probe();
  auto failures = std::make_shared<std::atomic<int>>(1);
  const auto server = failing_then(failures, TestHttpServer::response(200, "#EXTM3U\n"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe_resource_range(context, playlist_request(url_of(server))).has_value());
  // Shows that the second attempt waits first. Only a lower bound is asserted, so a slow machine
  // cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(150));
  EXPECT_EQ(context.request_count, 2u);
  EXPECT_TRUE(context.header_retry);
  // The retry is spent: a later network failure is final.
  failures->store(1);
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(server))).error().reason,
            "network-failure");
  // One request more, not two: 2 + 1 = 3 proves that no second attempt followed the failure.
  EXPECT_EQ(context.request_count, 3u);
}

TEST(ProbeResource, FirstResponseDeadline) {
  // The 600 ms pause comes before the response head, well past the 200 ms deadline but short
  // enough for a request without one.
  const TestHttpServer slow([](const ReceivedRequest&, Connection& c) {
    c.pause(milliseconds(600));
    c.send(TestHttpServer::response(200, "#EXTM3U\n"));
  });
  auto context = context_for_probe();
  context.first_response_deadline = std::chrono::steady_clock::now() + milliseconds(200);
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(slow))).error().reason,
            "slow-first-response");

  // Once a first response has arrived, later requests wait for slow servers.
  const auto fast = serving(TestHttpServer::response(200, "#EXTM3U\n"));
  // A new context drops the deadline that has already passed, along with the count of the first
  // call.
  context = context_for_probe();
  context.first_response_deadline = std::chrono::steady_clock::now() + milliseconds(200);
  ASSERT_TRUE(probe_resource_range(context, playlist_request(url_of(fast))).has_value());
  // The first response clears the deadline, which is why the slow server is accepted in the next
  // call with the same context.
  EXPECT_FALSE(context.first_response_deadline.has_value());
  EXPECT_TRUE(probe_resource_range(context, playlist_request(url_of(slow))).has_value());

  // A retry that runs into the deadline reports the failure it retried.
  auto failures = std::make_shared<std::atomic<int>>(1);
  const auto flaky = failing_then(failures, TestHttpServer::response(200, "#EXTM3U\n"));
  context = context_for_probe();
  // 100 ms is less than the pause of at least 150 ms before a retry, as
  // OneRetryAfterNetworkFailure measures it, so the deadline passes before the second answer can
  // arrive.
  context.first_response_deadline = std::chrono::steady_clock::now() + milliseconds(100);
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(flaky))).error().reason,
            "network-failure");
}

TEST(ProbeResource, ARetryCutShortByTheDeadlineIsStillCountedAndReported) {
  auto failures = std::make_shared<std::atomic<int>>(1);
  const auto flaky = failing_then(failures, TestHttpServer::response(200, "#EXTM3U\n"));
  auto context = context_for_probe();
  context.first_response_deadline = std::chrono::steady_clock::now() + milliseconds(100);
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(flaky))).error().reason, "network-failure");
  // The retry takes its place in the count and sets `header_retry` although the deadline left no
  // time for its answer.
  EXPECT_EQ(context.request_count, 2u);
  EXPECT_TRUE(context.header_retry);
}

TEST(ProbeResource, RequestLimitAndAdmission) {
  const auto server = serving(TestHttpServer::response(200, "#EXTM3U\n"));
  auto context = context_for_probe();
  context.allow_http = false;
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(server))).error().reason,
            "url-policy-refused");
  // A request refused by the address policy still uses up one of the eight, though nothing reaches
  // the server.
  EXPECT_EQ(context.request_count, 1u);
  // Setting the count to 8 makes the next call the ninth without sending the others. Http is
  // allowed again so that the limit is the sole ground for refusal.
  context.request_count = kProbeRequestLimit;
  context.allow_http = true;
  EXPECT_EQ(probe_resource_range(context, playlist_request(url_of(server))).error().reason,
            "request-limit-unverified");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorvex::discovery
