#include "discovery/media_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "discovery/http_client.h"
#include "discovery/media_sessions.h"
#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::serving;
using testing::TestHttpServer;

std::string code_of(const Error& error) { return error.code; }

// Numbered packets, so a reader can tell that nothing was lost or reordered.
std::string numbered_packets(std::size_t first, std::size_t count) {
  std::string bytes;
  for (std::size_t i = first; i < first + count; ++i) {
    std::string packet(188, static_cast<char>(i % 251));
    packet[0] = 0x47;
    bytes += packet;
  }
  return bytes;
}

// A live head-end as IPTV servers run it: a wrong type, no CORS header, no length, no end.
// `sent` counts the bytes the server got rid of; `hung_up` turns true when the client left.
struct LiveServer {
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> hung_up{false};
  TestHttpServer server{[this](const ReceivedRequest&, Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")) return;
    for (std::size_t i = 0; i < 400000; i += 100) {
      const auto bytes = numbered_packets(i, 100);
      if (!c.send(bytes)) break;
      sent += bytes.size();
    }
    hung_up = true;
  }};
};

TEST(MediaStream, ReadsALiveBodyInOrderInBoundedPieces) {
  LiveServer live;
  MediaStream stream;
  auto head = stream.open(live.server.url("/channel.ts"), true, {});
  ASSERT_TRUE(head.has_value()) << head.error().reply();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers, (std::map<std::string, std::string>{{"content-type", "text/plain"}}));
  EXPECT_TRUE(head->body.empty());
  std::string received;
  for (int i = 0; i < 20; ++i) {
    auto piece = stream.read({});
    ASSERT_TRUE(piece.has_value()) << piece.error().reply();
    ASSERT_FALSE(piece->ended);
    ASSERT_FALSE(piece->body.empty());
    EXPECT_LE(piece->body.size(), kMediaStreamReadLimit + kHttpChunkLimit);
    received += piece->body;
  }
  ASSERT_GT(received.size(), kMediaStreamReadLimit);  // large reads, not packet-sized ones
  const auto whole = received.size() / 188 * 188;
  EXPECT_EQ(received.substr(0, whole), numbered_packets(0, whole / 188).substr(0, whole));
}

TEST(MediaStream, AReaderThatFallsBehindHoldsTheUpstreamBack) {
  LiveServer live;
  MediaStream stream;
  ASSERT_TRUE(stream.open(live.server.url("/"), true, {}).has_value());
  ASSERT_TRUE(stream.read({}).has_value());
  std::this_thread::sleep_for(milliseconds(700));
  // The server could write 75 MB in that time; only the socket buffers took any.
  EXPECT_LT(live.sent.load(), std::size_t{16} << 20);
  EXPECT_FALSE(live.hung_up.load());
}

TEST(MediaStream, ClosingEndsTheUpstreamAndAReadInProgress) {
  LiveServer live;
  {
    MediaStream stream;
    ASSERT_TRUE(stream.open(live.server.url("/"), true, {}).has_value());
    ASSERT_TRUE(stream.read({}).has_value());
    stream.close();
    EXPECT_EQ(code_of(stream.read({}).error()), "canceled");
  }
  for (int i = 0; i < 50 && !live.hung_up; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(live.hung_up.load());

  const TestHttpServer silent([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
    c.hold(milliseconds(10000));
  });
  MediaStream waiting;
  ASSERT_TRUE(waiting.open(silent.url("/"), true, {}).has_value());
  auto read = std::async(std::launch::async, [&] { return waiting.read({}); });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(code_of(waiting.read({}).error()), "media-stream-busy");  // one reader at a time
  const auto started = std::chrono::steady_clock::now();
  waiting.close();
  EXPECT_EQ(code_of(read.get().error()), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));

  // The caller's stop token ends the stream the same way.
  MediaStream stopped;
  ASSERT_TRUE(stopped.open(silent.url("/"), true, {}).has_value());
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return stopped.read(stop.get_token()); });
  std::this_thread::sleep_for(milliseconds(100));
  stop.request_stop();
  EXPECT_EQ(code_of(cancelled.get().error()), "canceled");
  EXPECT_EQ(code_of(stopped.read({}).error()), "canceled");
}

TEST(MediaStream, EndsStatusesAndFailures) {
  const auto finite = serving(TestHttpServer::response(200, numbered_packets(0, 10), "Content-Type: video/mp2t\r\n"));
  MediaStream ending;
  ASSERT_TRUE(ending.open(finite.url("/"), true, {}).has_value());
  std::string body;
  bool ended = false;
  for (int i = 0; i < 5 && !ended; ++i) {
    auto piece = ending.read({});
    ASSERT_TRUE(piece.has_value()) << piece.error().reply();
    body += piece->body;
    ended = piece->ended;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(body, numbered_packets(0, 10));
  EXPECT_TRUE(ending.read({})->ended);

  const auto missing = serving(TestHttpServer::response(404, "gone", "Retry-After: 30\r\n"));
  MediaStream absent;
  auto head = absent.open(missing.url("/"), true, {});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->headers.at("retry-after"), "30");
  EXPECT_EQ(code_of(absent.read({}).error()), "media-stream-closed");
  EXPECT_EQ(code_of(absent.open(missing.url("/"), true, {}).error()), "media-stream-busy");

  // Bytes that arrived before a failure are delivered; the failure answers the next read.
  const auto cut = numbered_packets(0, 50);
  const TestHttpServer broken([cut](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + cut);
  });
  MediaStream short_body;
  ASSERT_TRUE(short_body.open(broken.url("/"), true, {}).has_value());
  std::string delivered;
  Result<MediaStreamPiece> piece;
  while ((piece = short_body.read({})) && !piece->ended) delivered += piece->body;
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(delivered, cut);
  EXPECT_EQ(code_of(piece.error()), "network-failure");

  const TestHttpServer stalled([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\n\r\n");
    c.hold(milliseconds(10000));
  });
  MediaStream quiet;
  ASSERT_TRUE(quiet.open(stalled.url("/"), true, {}).has_value());
  const auto timed_out = quiet.read({});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().reply(), R"({"category":"timeout","phase":"body"})");
}

TEST(MediaStream, TheMediaAddressPolicy) {
  const struct {
    std::string url;
    bool allow_http;
    std::string code;
  } refused[] = {
      {"ftp://127.0.0.1/x.ts", true, "url-policy-refused"},
      {"http://127.0.0.1:9/x.ts", false, "url-policy-refused"},
      {"http://user:secret@127.0.0.1:9/x.ts", true, "url-policy-refused"},
      {"not an address", true, "invalid-url"},
  };
  for (const auto& row : refused) {
    MediaStream stream;
    const auto head = stream.open(row.url, row.allow_http, {});
    ASSERT_FALSE(head.has_value()) << row.url;
    EXPECT_EQ(code_of(head.error()), row.code) << row.url;
  }
}

TEST(MediaStream, SessionsHoldTheirStreams) {
  MediaSessionRegistry registry;
  EXPECT_EQ(code_of(add_media_stream(registry, "play", "s").error()), "media-session-closed");
  ASSERT_TRUE(register_media_session(registry, "play"));
  EXPECT_EQ(code_of(add_media_stream(registry, "play", "").error()), "invalid-media-stream");
  EXPECT_EQ(code_of(add_media_stream(registry, "play", std::string(129, 's')).error()), "invalid-media-stream");
  std::vector<std::shared_ptr<MediaStream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(*add_media_stream(registry, "play", "s" + std::to_string(i)));
  EXPECT_EQ(code_of(add_media_stream(registry, "play", "s0").error()), "duplicate-media-stream");
  EXPECT_EQ(code_of(add_media_stream(registry, "play", "s4").error()), "media-stream-limit");
  EXPECT_EQ(*find_media_stream(registry, "play", "s1"), streams[1]);
  EXPECT_EQ(code_of(find_media_stream(registry, "play", "s9").error()), "media-stream-closed");

  remove_media_stream(registry, "play", "s1", streams[2].get());  // another stream's: kept
  EXPECT_TRUE(find_media_stream(registry, "play", "s1").has_value());
  remove_media_stream(registry, "play", "s1");
  EXPECT_EQ(code_of(find_media_stream(registry, "play", "s1").error()), "media-stream-closed");
  remove_media_stream(registry, "gone", "s1");  // not an error

  // Closing the session closes its streams: their opening (or reading) is over.
  LiveServer live;
  remove_media_session(registry, "play");
  EXPECT_EQ(code_of(streams[0]->open(live.server.url("/"), true, {}).error()), "canceled");
  EXPECT_EQ(code_of(find_media_stream(registry, "play", "s0").error()), "media-session-closed");

  ASSERT_TRUE(register_media_session(registry, "next"));
  const auto last = *add_media_stream(registry, "next", "s");
  close_media_sessions(registry);
  EXPECT_EQ(code_of(last->open(live.server.url("/"), true, {}).error()), "canceled");
}

}  // namespace
}  // namespace zorvex::discovery
