/*
 * Drives the media fetch against local test servers and checks the range parser and the frame
 * builder directly. The servers answer with fixed or deliberately delayed responses, and the tests
 * compare the resulting status, headers, body, address and timing. Errors are compared as whole
 * reply texts, which pins both the code and the stage. The last test counts accepted connections
 * to tell a connection-keeping client from a default one.
 */
#include "discovery/media_fetch.h"

#include <gtest/gtest.h>

#include "discovery/address_policy.h"
#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::serving;
using testing::TestHttpServer;

// Built on first use and shared by the tests, so they must not depend on state left in it.
const HttpClient& media_client() {
  static const HttpClient client(media_client_settings(true));
  return client;
}

Result<MediaResponse> fetch(const TestHttpServer& server, std::string_view path,
                            std::optional<std::string> range = std::nullopt) {
  // Plain http has to be allowed twice: in the client's settings and in this call's admission
  // check.
  return fetch_media_range(media_client(), server.url(path), true, range);
}

TEST(MediaFetch, StatusHeadersAndTiming) {
  // Three headers are sent and two are expected back, since X-Other is not among the kept names.
  const auto missing = serving(TestHttpServer::response(
      404, "not here", "Content-Type: text/plain\r\nRetry-After: 5\r\nX-Other: 1\r\n"));
  auto media = fetch(missing, "/seg.ts");
  ASSERT_TRUE(media.has_value()) << media.error().reply();
  EXPECT_EQ(media->status, 404);
  EXPECT_TRUE(media->body.empty());
  EXPECT_EQ(media->headers, (std::map<std::string, std::string>{{"content-type", "text/plain"},
                                                                {"retry-after", "5"}}));
  EXPECT_EQ(media->timing.version, 1);
  EXPECT_GE(media->timing.complete_ms, media->timing.first_byte_ms);

  // The head goes out at once and the body 150 ms later, so a first-byte time taken from the head
  // would fail the 140 ms check.
  const TestHttpServer slow_body([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: video/mp2t\r\n\r\n");
    c.pause(milliseconds(150));
    c.send("GGGG");
  });
  media = fetch(slow_body, "/seg.ts");
  ASSERT_TRUE(media.has_value()) << media.error().reply();
  EXPECT_EQ(media->body, "GGGG");
  EXPECT_GE(media->timing.first_byte_ms, 140.0);
  EXPECT_GE(media->timing.complete_ms, media->timing.first_byte_ms);

  // Content-Type holds bytes above 0x7e and Content-Range is 266 bytes long, so both are dropped;
  // the tab in Retry-After is allowed.
  const auto odd_values =
      serving(TestHttpServer::response(200, "x",
                                       "Content-Type: video/mp2t\xc3\xa9\r\nContent-Range: bytes " +
                                           std::string(260, '1') + "\r\nRetry-After: 1\t2\r\n"));
  EXPECT_EQ(fetch(odd_values, "/")->headers,
            (std::map<std::string, std::string>{{"retry-after", "1\t2"}}));

  // A 416 comes back as a response, not an error, and its Content-Range still tells the player the
  // full size of 100 bytes.
  const auto unsatisfiable =
      serving(TestHttpServer::response(416, "", "Content-Range: bytes */100\r\n"));
  media = fetch(unsatisfiable, "/", "bytes=200-");
  EXPECT_EQ(media->status, 416);
  EXPECT_EQ(media->headers.at("content-range"), "bytes */100");
}

TEST(MediaFetch, AdmissionAndRanges) {
  // The same server serves the whole test, so its request list can show that the refused calls
  // sent nothing.
  const auto server = serving(TestHttpServer::response(206, "abc"));
  // The client itself allows http; the refusal comes from the false passed to the call.
  EXPECT_EQ(fetch_media_range(media_client(), server.url("/"), false, std::nullopt).error().reply(),
            R"({"category":"url-policy-refused","phase":"unknown"})");
  // The range is wrong as well, but the address is judged first and its code wins.
  EXPECT_EQ(fetch_media_range(media_client(), server.url("/"), false, "bytes=5-3").error().reply(),
            R"({"category":"url-policy-refused","phase":"unknown"})");
  EXPECT_EQ(fetch(server, "/", "bytes=5-3").error().reply(),
            R"({"category":"range-refused","phase":"unknown"})");
  // The path alone exceeds the address limit by its leading slash, before scheme and host are
  // added.
  EXPECT_EQ(fetch(server, "/" + std::string(kAddressLimit, 'a')).error().reply(),
            R"({"category":"invalid-url","phase":"unknown"})");
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(fetch(server, "/", "bytes=0-").has_value());
  EXPECT_EQ(server.requests().at(0).headers.at("range"), "bytes=0-");

  // The rows sit on the parser's edges. 18446744073709551616 is 2^64, one past the largest value;
  // the 47 nines make 49 bytes of bounds, one over the limit; and the two runs of 20 zeros both
  // read as 0, so the range is 0 to 0.
  const std::pair<std::string, bool> ranges[] = {
      {"bytes=0-99", true},
      {"bytes=+5-+9", true},
      {"bytes=100-", true},
      {"bytes=-500", true},
      {"bytes=5-5", true},
      {"bytes=5-3", false},
      {"bytes=-0", false},
      {"bytes=-", false},
      {"bytes=+-5", false},
      {"bytes=0-1,5-6", false},
      {"Bytes=0-1", false},
      {"bytes=a-1", false},
      {"bytes=18446744073709551616-", false},
      {"bytes=0-" + std::string(47, '9'), false},
      {"bytes=" + std::string(20, '0') + "-" + std::string(20, '0'), true},
  };
  for (const auto& [value, expected] : ranges) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_single_byte_range(value), expected);
  }
}

TEST(MediaFetch, BodyLimitsAndRedirects) {
  // Exactly the limit, used first as an accepted body and then with one more byte as a refused
  // one.
  const std::string full(kMediaBodyLimit, 'G');
  EXPECT_EQ(fetch(serving(TestHttpServer::response(200, full)), "/")->body.size(), kMediaBodyLimit);
  // No Content-Length is sent, so the check on the declared length cannot fire and the bytes
  // received must trip the limit.
  EXPECT_EQ(
      fetch(serving("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full + "G"), "/").error().reply(),
      R"({"category":"media-too-large","phase":"body"})");
  // Declares the limit plus one and then sends no body, so the refusal has to come from the
  // headers alone.
  const TestHttpServer announced([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n");
    c.hold(milliseconds(10000));
  });
  EXPECT_EQ(fetch(announced, "/").error().reply(), R"({"category":"media-too-large","phase":"headers"})");

  const TestHttpServer moved([](const ReceivedRequest& request, Connection& c) {
    c.send(request.target == "/a" ? TestHttpServer::response(302, "", "Location: /b\r\n")
                                  : TestHttpServer::response(200, "seg"));
  });
  // The response carries the address after the redirect, not the one asked for.
  EXPECT_EQ(fetch(moved, "/a")->url, moved.url("/b"));
}

TEST(MediaFetch, FrameLayout) {
  const std::string header = R"({"status":200,"url":"https://a.example/","headers":{}})";
  // The explicit length of 3 keeps the NUL in the body; a plain C string would end at it.
  const auto bytes = assemble_media_frame(header, std::string("\x47\0\x01", 3));
  ASSERT_TRUE(bytes.has_value());
  const auto frame = std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
  ASSERT_EQ(frame->size(), 4 + header.size() + 3);
  // Each char goes through unsigned char first, because a negative char would spread its sign bits
  // over the higher bytes of the length.
  const auto length = static_cast<std::uint32_t>(static_cast<unsigned char>((*frame)[0])) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>((*frame)[1])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>((*frame)[2])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>((*frame)[3])) << 24;
  EXPECT_EQ(length, header.size());
  EXPECT_EQ(frame->substr(4, header.size()), header);
  EXPECT_EQ(frame->substr(4 + header.size()), std::string("\x47\0\x01", 3));
}

}  // namespace
}  // namespace zorvex::discovery

namespace zorvex::discovery {
namespace {

// A player's segments reuse the session client's connection; fetches without a session do not.
TEST(MediaFetch, SessionClientsKeepConnections) {
  // The connection stays open after each answer, so whether it is used again is up to the client.
  const TestHttpServer server([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nseg");
    c.keep_open();
  });
  auto settings = media_client_settings(true);
  // The default media settings do not keep connections; a session has to switch this on before it
  // builds its client.
  settings.keep_connections = true;
  const HttpClient session(settings);
  for (const char* path : {"/1.ts", "/2.ts", "/3.ts"}) {
    EXPECT_EQ(fetch_media_range(session, server.url(path), true, std::nullopt)->body, "seg");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.accepted_connections(), 1u);

  const HttpClient single(media_client_settings(true));
  for (const char* path : {"/4.ts", "/5.ts"}) {
    EXPECT_EQ(fetch_media_range(single, server.url(path), true, std::nullopt)->body, "seg");
  }
  // The count runs on from the session's single connection: two more fetches without reuse make 1
  // + 2 = 3.
  EXPECT_EQ(server.accepted_connections(), 3u);
}

}  // namespace
}  // namespace zorvex::discovery
