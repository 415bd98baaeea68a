/*
 * Runs the whole probe against small local sites and compares status, reason, request count and
 * request id. The sites map paths to playlists, keys and media, so each test describes a tree and
 * states how far the probe gets in it. The request count matters as much as the reason: it shows
 * where the walk stopped and which resources were fetched once, twice or not at all. The last test
 * waits for a real 20-second budget and dominates the running time.
 */
#include "discovery/media_probe.h"

#include <gtest/gtest.h>

#include <map>

#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::TestHttpServer;
using testing::ts_packets;

const std::string kSegment = ts_packets(4, false);
// The explicit 12 is needed because the text begins with NULs. The box size 0x18 is 24: these 12
// bytes and the 12 zeros after them. The literal is split after \x18 because the f of "ftyp" would
// otherwise be read as one more hex digit.
const std::string kFmp4Init = std::string(
                                  "\0\0\0\x18"
                                  "ftypiso6",
                                  12) +
                              std::string(12, '\0');
const std::string kKey(16, 'k');

// A site of fixed resources by path; anything else is 404.
TestHttpServer site(std::map<std::string, std::string> bodies) {
  // The map is captured by copy, so the handler does not depend on this function's argument.
  return TestHttpServer([bodies](const ReceivedRequest& request, Connection& c) {
    const auto found = bodies.find(request.target);
    if (found == bodies.end()) {
      c.send(TestHttpServer::response(404, ""));
      return;
    }
    const auto range = request.headers.find("range");
    if (range == request.headers.end()) {
      c.send(TestHttpServer::response(200, found->second));
      return;
    }
    // Drops "bytes=" and echoes the bounds without applying them: a ranged request gets the whole
    // body with status 206, and "*" leaves the total size open.
    const std::string bounds = range->second.substr(6);
    c.send(
        TestHttpServer::response(206, found->second, "Content-Range: bytes " + bounds + "/*\r\n"));
  });
}

// Leaves the budget at its default and fixes the request id that expect_outcome looks for.
MediaResourcesResult probe(const TestHttpServer& server, std::string_view path,
                           std::optional<std::uint64_t> first_response_ms = std::nullopt) {
  const auto result = probe_media_resources({.url = server.url(path),
                                             .allow_http = true,
                                             .first_response_ms = first_response_ms,
                                             .request_id = "r1"});
  EXPECT_TRUE(result.has_value()) << result.error().code;
  // After a failed expectation an empty record is returned, so the test goes on to report
  // mismatches rather than reading a value that is not there.
  return result.value_or(MediaResourcesResult{});
}

std::string media_playlist(std::string_view extra_tags, std::string_view segment = "seg.ts") {
  // The extra tags stand before the segment's own lines, so a key or map among them applies to
  // that segment.
  return "#EXTM3U\n#EXT-X-TARGETDURATION:6\n" + std::string(extra_tags) + "#EXTINF:6,\n" +
         std::string(segment) + "\n";
}

std::string master(std::string_view variant, std::string_view extra_tags = "") {
  return "#EXTM3U\n" + std::string(extra_tags) +
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e01e,mp4a.40.2\"" +
         (extra_tags.empty() ? "" : ",AUDIO=\"aud\"") + "\n" + std::string(variant) + "\n";
}

struct Outcome {
  std::string status;
  std::string reason;
  std::uint64_t checked;
};

void expect_outcome(const MediaResourcesResult& result, const Outcome& expected) {
  EXPECT_EQ(result.status, expected.status);
  EXPECT_EQ(result.reason_code, expected.reason);
  EXPECT_EQ(result.checked_resources, expected.checked);
  EXPECT_EQ(result.request_id, "r1");
}

TEST(MediaProbe, DirectStreams) {
  // Two bodies fail before any format check of real media: the blank first line keeps the playlist
  // from being recognised as one, and "ab" is shorter than three bytes.
  const auto server = site({{"/pat.ts", kSegment},
                            {"/null.ts", ts_packets(4, true)},
                            {"/blank.m3u8", "\n#EXTM3U\n#EXTINF:6,\nseg.ts\n"},
                            {"/tiny", "ab"}});
  expect_outcome(probe(server, "/pat.ts"), {"resources-responded", "media-resources-responded", 1});
  expect_outcome(probe(server, "/null.ts"), {"unverified", "media-format-unverified", 1});
  expect_outcome(probe(server, "/blank.m3u8"), {"unverified", "media-format-unverified", 1});
  expect_outcome(probe(server, "/tiny"), {"unverified", "media-format-unverified", 1});
}

TEST(MediaProbe, PlaylistTreesDownToOneSegment) {
  const std::string keyed = "#EXT-X-KEY:METHOD=AES-128,URI=\"/key\"\n";
  const auto server = site({
      {"/master.m3u8", master("/media.m3u8")},
      {"/media.m3u8", media_playlist("")},
      {"/seg.ts", kSegment},
      {"/enc-master.m3u8", master("/enc.m3u8")},
      {"/enc.m3u8", media_playlist(keyed, "/opaque.bin")},
      {"/opaque.bin", "not recognisable"},
      {"/key", kKey},
      {"/short-key.m3u8", media_playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"/key15\"\n")},
      {"/key15", std::string(15, 'k')},
      {"/long-key.m3u8", media_playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"/key17\"\n")},
      {"/key17", std::string(17, 'k')},
      // The key is read before the map, so it protects the init section only.
      {"/init-key.m3u8",
       media_playlist(keyed + "#EXT-X-MAP:URI=\"/init.mp4\"\n#EXT-X-KEY:METHOD=NONE\n", "/seg.ts")},
      {"/init.mp4", "encrypted init"},
      {"/bad-init.m3u8", media_playlist("#EXT-X-MAP:URI=\"/plain-init\"\n")},
      {"/plain-init", "not a box"},
      {"/good-init.m3u8", media_playlist("#EXT-X-MAP:URI=\"/fmp4-init\"\n")},
      {"/fmp4-init", kFmp4Init},
  });
  // Master, media playlist and segment make three requests; the relative "seg.ts" resolves to the
  // site's root.
  expect_outcome(probe(server, "/master.m3u8"),
                 {"resources-responded", "media-resources-responded", 3});
  // The segment's bytes match no format, yet the probe succeeds because a key applies to them. The
  // key is the fourth request.
  expect_outcome(probe(server, "/enc-master.m3u8"),
                 {"resources-responded", "encrypted-resources-responded", 4});
  // A 15-byte key arrives but has the wrong length, and the probe stops before asking for the
  // segment.
  expect_outcome(probe(server, "/short-key.m3u8"), {"unavailable", "key-invalid", 2});
  // One byte too many is refused while fetching, so the reason differs from that of the short key.
  // Status 200 also shows that the key was requested without a range, since this site answers
  // ranges with 206.
  const auto long_key = probe(server, "/long-key.m3u8");
  expect_outcome(long_key, {"unavailable", "resource-too-large", 2});
  EXPECT_EQ(long_key.http_status, 200);
  // The segment is in the clear and only the init section has a key, which is enough for the
  // encrypted result. The count is playlist, key, init section and segment.
  expect_outcome(probe(server, "/init-key.m3u8"),
                 {"resources-responded", "encrypted-resources-responded", 4});
  // An init section without a key must be recognisable; the segment is not requested once it
  // fails.
  expect_outcome(probe(server, "/bad-init.m3u8"), {"unverified", "init-map-unverified", 2});
  expect_outcome(probe(server, "/good-init.m3u8"),
                 {"resources-responded", "media-resources-responded", 3});
}

TEST(MediaProbe, AudioRenditions) {
  const std::string audio_group = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"/audio.m3u8\"\n";
  const std::string nested_audio =
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"/audio-master.m3u8\"\n";
  const std::string ts_audio = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"/audio.m3u8\"\n";
  const auto server = site({
      {"/master.m3u8", master("/media.m3u8", audio_group)},
      {"/media.m3u8", media_playlist("")},
      {"/seg.ts", kSegment},
      {"/audio.m3u8", media_playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"/key\"\n", "/aseg.aac")},
      {"/key", kKey},
      {"/aseg.aac", "opaque"},
      {"/nested.m3u8", master("/media.m3u8", nested_audio)},
      {"/audio-master.m3u8", master("/media.m3u8")},
      {"/direct.m3u8", master("/pat.ts", ts_audio)},
      {"/pat.ts", kSegment},
  });
  // Clear video takes three requests; the audio playlist, its key and its segment add three more,
  // and the encrypted audio decides the reason.
  expect_outcome(probe(server, "/master.m3u8"),
                 {"resources-responded", "encrypted-resources-responded", 6});
  // The video is checked in full first. The fourth request finds a multivariant playlist where the
  // audio's media playlist should be.
  expect_outcome(probe(server, "/nested.m3u8"), {"unverified", "external-audio-unverified", 4});
  // The same stream passes on its own in DirectStreams; here the audio named by the master has not
  // been checked, so the result is unverified.
  expect_outcome(probe(server, "/direct.m3u8"), {"unverified", "media-format-unverified", 2});
}

TEST(MediaProbe, DepthCyclesAndTheRequestLimit) {
  const auto server = site({
      {"/m1", master("/m2")},
      {"/m2", master("/m3")},
      {"/m3", master("/m4")},
      {"/m4", master("/m5")},
      {"/a", master("/b")},
      {"/b", master("/a")},
      {"/self", master("/self")},
      // master, variant, two keys, init section, segment, audio playlist, audio segment.
      {"/eight", master("/v", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"/au\"\n")},
      {"/v", media_playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"/k1\"\n#EXT-X-MAP:URI=\"/init\"\n"
                            "#EXT-X-KEY:METHOD=AES-128,URI=\"/k2\"\n")},
      {"/k1", kKey},
      {"/k2", kKey},
      {"/init", "encrypted"},
      {"/seg.ts", kSegment},
      {"/au", media_playlist("", "/aseg")},
      {"/aseg", kSegment},
      {"/nine", master("/v", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"/au-keyed\"\n")},
      {"/au-keyed", media_playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"/k3\"\n", "/aseg")},
      {"/k3", kKey},
  });
  // Four multivariant playlists are read, and /m5 is never requested, so the site does not need
  // it.
  expect_outcome(probe(server, "/m1"), {"unverified", "manifest-depth-unverified", 4});
  expect_outcome(probe(server, "/a"), {"unverified", "manifest-cycle-unverified", 2});
  // The first visit is already recorded when the variant points back to it, so a self-reference
  // costs a single request.
  expect_outcome(probe(server, "/self"), {"unverified", "manifest-cycle-unverified", 1});
  // Exactly at the limit. /k1 and /k2 must stay different addresses, since a shared key would be
  // fetched once and leave only seven requests.
  expect_outcome(probe(server, "/eight"),
                 {"resources-responded", "encrypted-resources-responded", 8});
  // The audio key is the eighth request, so the audio segment would be the ninth; the count stays
  // at 8 because that one is not made.
  expect_outcome(probe(server, "/nine"), {"unverified", "request-limit-unverified", 8});
}

TEST(MediaProbe, RecordedStatusRetryAfterAndRetry) {
  // A 503 is an answer, not a network failure, so it is not retried; its status and Retry-After
  // reach the record.
  const auto unavailable = TestHttpServer([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(503, "", "Retry-After: 120\r\n"));
  });
  const auto result = probe(unavailable, "/live.m3u8");
  expect_outcome(result, {"unavailable", "resource-http-unavailable", 1});
  EXPECT_EQ(result.http_status, 503);
  EXPECT_EQ(result.retry_after, "120");
  EXPECT_EQ(result.header_retry_count, 0);

  // Shared ownership keeps the flag alive in the handler's copy; exchange returns true for the
  // first request alone.
  auto first = std::make_shared<std::atomic<bool>>(true);
  const auto flaky = TestHttpServer([first](const ReceivedRequest&, Connection& c) {
    if (first->exchange(false)) return;  // hang up without a response
    c.send(TestHttpServer::response(200, ts_packets(2, false)));
  });
  const auto retried = probe(flaky, "/live.ts");
  // The retry counts as a request of its own, so one resource gives a count of 2.
  expect_outcome(retried, {"resources-responded", "media-resources-responded", 2});
  EXPECT_EQ(retried.header_retry_count, 1);
  EXPECT_EQ(retried.header_retry_reason, "network-failure");
  EXPECT_FALSE(retried.http_status.has_value());
}

TEST(MediaProbe, InputErrors) {
  // Each row breaks one rule: 30000 is not an accepted budget, 999 is below the least
  // first-response limit, and 20001 exceeds the budget.
  for (const auto& input : std::vector<MediaProbeInput>{
           {.url = "http://127.0.0.1/", .budget_ms = 30000},
           {.url = "http://127.0.0.1/", .budget_ms = 20000, .first_response_ms = 999},
           {.url = "http://127.0.0.1/", .budget_ms = 20000, .first_response_ms = 20001}}) {
    EXPECT_EQ(probe_media_resources(input).error().code, "invalid-health-budget");
  }
  EXPECT_EQ(probe_media_resources({.url = "not an address"}).error().code, "invalid-url");
}

TEST(MediaProbe, PreflightConnection) {
  // Fails every lookup by itself, so the test does not depend on the machine's name service.
  struct NoNames final : HostResolver {
    Result<std::vector<IpAddress>> resolve(std::string_view) const override {
      return fail("dns-failure");
    }
  };
  const NetworkAccess no_names{std::make_shared<NoNames>(), {}};
  const auto unresolved = probe_media_resources({.url = "http://stream.invalid/",
                                                 .allow_http = true,
                                                 .first_response_ms = 3000,
                                                 .request_id = "r1"},
                                                {}, no_names);
  ASSERT_TRUE(unresolved.has_value());
  // No request was sent: a failed pre-flight connection ends the probe before the walk.
  expect_outcome(*unresolved, {"unavailable", "dns-failure", 0});
  EXPECT_FALSE(unresolved->http_status.has_value());

  // The port is taken from a temporary server that is gone when the statement ends, so a
  // connection to it should be refused.
  std::uint16_t closed_port = 0;
  { closed_port = site({}).port(); }
  const auto refused =
      probe_media_resources({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/",
                             .allow_http = true,
                             .first_response_ms = 3000,
                             .request_id = "r1"});
  expect_outcome(refused.value(), {"unavailable", "connectivity-failure", 0});

  const testing::SilentListener silent_host;
  const auto started = std::chrono::steady_clock::now();
  const auto silent =
      probe_media_resources({.url = "http://127.0.0.1:" + std::to_string(silent_host.port()) + "/",
                             .allow_http = true,
                             .first_response_ms = 3000,
                             .request_id = "r1"});
  expect_outcome(silent.value(), {"unavailable", "slow-first-response", 0});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The 1000 ms connect limit ends the attempt, not the 3000 ms first-response limit, hence a
  // window well below 3000.
  EXPECT_GE(elapsed, milliseconds(900));
  EXPECT_LT(elapsed, milliseconds(2500));
}

TEST(MediaProbe, CancellationAndTheBudget) {
  // An MPEG audio stream is never recognised; it trickles so that only the budget ends it.
  const TestHttpServer trickle([](const ReceivedRequest&, Connection& c) {
    // No length is declared, so the body lasts as long as the connection. A failed send means the
    // client has gone, and the handler returns.
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n\xff\xfb\x90\x64")) return;
    // 400 pauses of 100 ms make 40 seconds, twice the budget, so the stream cannot end first.
    for (int i = 0; i < 400; ++i) {
      c.pause(milliseconds(100));
      if (!c.send(std::string(64, 'a'))) return;
    }
  });
  std::stop_source stop;
  // The jthread joins when the test ends; it is declared after the stop source it refers to, so it
  // is destroyed before it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.request_stop();
  });
  // Cancellation gives an error where the timeout below gives a record.
  EXPECT_EQ(
      probe_media_resources({.url = trickle.url("/radio"), .allow_http = true}, stop.get_token())
          .error()
          .code,
      "canceled");

  const auto started = std::chrono::steady_clock::now();
  const auto result = probe(trickle, "/radio");
  expect_outcome(result, {"unavailable", "timeout", 1});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the default budget of 20000 ms ended the probe; the upper one
  // leaves three seconds for winding down.
  EXPECT_GE(elapsed, milliseconds(19500));
  EXPECT_LT(elapsed, milliseconds(23000));
}

}  // namespace
}  // namespace zorvex::discovery
