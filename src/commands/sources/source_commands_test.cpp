/*
 * Drives the sources commands end to end: each call goes through the command table to its handler,
 * and the reply comes back to the test thread through a future. The upstreams are local HTTP or
 * TLS servers whose handlers decide by request target what to send, how long to stall and when to
 * hang up. Tests share the helpers that build JSON arguments, wait for replies and unpack media
 * frames, and the fixture gives each test its own fake app and native state. Error replies are
 * compared as exact text, so the error codes and the JSON of structured errors are pinned here.
 * Many tests end by checking that no request id is still registered or no operation is in flight,
 * which catches work that answered without cleaning up.
 */
#include "commands/sources/source_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/sources/sources_network.h"
#include "common/record.h"
#include "discovery/discovery_unavailable.h"
#include "discovery/test_http_server.h"
#include "guide/native_guide/native_guides.h"
#include "lib/command_table.h"
#include "lib/command_table_test_support.h"
#include "commands/frame/native_state.h"
#include "shell/fake_app.h"
#include "shell/request_registry.h"

namespace zorvex::source_commands {
namespace {

using command_frame::NativeState;

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using shell::Reply;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;
using zorvex::testing::answer_on;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A command call whose reply can be awaited from the test thread.
std::future<Reply> start(shell::App& app, std::string name, std::string_view args_json) {
  // The promise is shared because the reply may come from another thread after this function has
  // returned; the resolver's copy keeps it alive until then. A second reply to the same call would
  // make set_value throw, since a promise can be fulfilled once.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // The arguments must be the text of a JSON object: value() and as_object() are applied without a
  // check, so a malformed literal fails in the helper and not in the command under test.
  shell::CommandCall call{
      "main", std::move(name),
      std::make_shared<const boost::json::object>(record::read_text<boost::json::value>(args_json).value().as_object()),
      shell::Resolver([promise](Reply reply) { promise->set_value(std::move(reply)); })};
  // Going through the dispatcher rather than calling the handler directly also tests the command's
  // name and the text of its argument errors.
  dispatch_command(app, call);
  return future;
}

// Turns a missing reply into an error reply, so a command that never answers fails the caller's
// comparison instead of hanging the run. A successful wait consumes the future, so each pending
// call can be awaited once; pass a shorter limit where a prompt answer is part of what is tested.
Reply await(std::future<Reply>& pending, seconds limit = seconds(30)) {
  if (pending.wait_for(limit) != std::future_status::ready) return Reply{Reply::Kind::Error, "no reply in time", {}};
  return pending.get();
}

// Starts the command and blocks until it answers, so consecutive calls may reuse one request id as
// long as the command frees it with its answer.
Reply call(shell::App& app, std::string name, std::string_view args_json) {
  auto pending = start(app, std::move(name), args_json);
  return await(pending);
}

// The error text of a reply, or "ok".
std::string error_of(const Reply& reply) { return reply.kind == Reply::Kind::Error ? reply.text : "ok"; }

// A sources network that resolves `host` to a public address and connects it to the test's TLS
// server on 127.0.0.1.
std::shared_ptr<SourcesNetwork> network_to(const std::string& host, const TestHttpServer& server,
                                           const discovery::testing::TlsIdentity& identity) {
  // Starts from the default network and replaces only the access part, so the remaining settings
  // are those the commands normally run with.
  auto network = std::make_shared<SourcesNetwork>(default_sources_network());
  // The three parts work together: the resolver reports a public address for the host, the route
  // sends the connection to the test server's loopback port instead, and the self-signed
  // certificate is supplied so that the TLS handshake can succeed. A host missing from the table
  // has no address here.
  network->access = {std::make_shared<discovery::testing::TableResolver>(
                         std::map<std::string, std::vector<discovery::IpAddress>>{
                             {host, {discovery::testing::ip("93.184.216.34")}}}),
                     discovery::testing::loopback_route(server.port()), identity.certificate_pem};
  return network;
}

// Builds the three arguments that several network commands have in common, which is why tests use
// it for more than playlists. The url and id are pasted in unescaped, so they must not contain
// quotes or backslashes. For example, url "x" and id "a" give
// {"url":"x","allowHttp":true,"requestId":"a"}.
std::string playlist_args(std::string_view url, std::string_view id, bool allow_http = true) {
  return std::string(R"({"url":")") + std::string(url) + R"(","allowHttp":)" + (allow_http ? "true" : "false") +
         R"(,"requestId":")" + std::string(id) + R"("})";
}

// Splits a media frame into its JSON header and body.
std::pair<boost::json::object, std::string> frame_parts(const Reply& reply) {
  const std::string bytes(reply.bytes.begin(), reply.bytes.end());
  // EXPECT does not stop the function, so an answer shorter than four bytes is reported here but
  // still read below; callers therefore assert first that the reply is of kind Bytes.
  EXPECT_GE(bytes.size(), 4u);
  std::uint32_t length = 0;
  // The length is little-endian, so the loop runs from the last byte to the first. Bytes 05 01 00
  // 00 give 0, 0, 1 and then (1 << 8) | 5 = 261. The cast to unsigned char keeps bytes of 0x80 and
  // above from being sign-extended into the upper bits.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  EXPECT_LE(4u + length, bytes.size());
  // The header occupies the `length` bytes after the prefix, and everything behind it is the body,
  // which may be empty.
  auto header = record::read_text<boost::json::value>(bytes.substr(4, length)).value().as_object();
  return {std::move(header), bytes.substr(4 + length)};
}

// A server that sends the head and the first bytes of a body, tells the test so, and then stalls.
class StallingServer {
 public:
  // Members are built in the order they are declared, not in the order of this list, so the
  // promise, the flag and the future exist before the server that uses them can take a connection.
  // They are also destroyed after it.
  explicit StallingServer(std::string head_and_part)
      : sent_(sent_part_.get_future()), server_([this, head_and_part](const ReceivedRequest&, Connection& c) {
          c.send(head_and_part);
          // exchange returns the previous value, so exactly one request sees false and fulfils the
          // promise, even when several connections arrive at once. Without this the second request
          // would fulfil it again and throw.
          if (!told_.exchange(true)) sent_part_.set_value();
          // The hold is far longer than the time limits of the tests, so an early end of the
          // request comes from the client side and not from the server closing.
          c.hold(milliseconds(20000));
        }) {}
  std::string url() const { return server_.url("/"); }
  // Returns true once some request has been sent its partial body; with several requests running
  // it does not tell which one. A false result after ten seconds means no download got that far.
  bool wait_for_part() { return sent_.wait_for(seconds(10)) == std::future_status::ready; }

 private:
  std::promise<void> sent_part_;
  std::atomic<bool> told_ = false;  // the first request tells; later ones just stall
  std::future<void> sent_;
  TestHttpServer server_;
};

// Holds the fake app and the native state for one test. The constructor body registers the state
// after both members are initialised, and the test keeps its own pointer so it can cancel, close
// or inspect what the commands are using.
class SourceCommands : public ::testing::Test {
 protected:
  SourceCommands() { app.manage(state); }

  // Counts the request ids currently held by taking the registry lock and then the lock of its
  // entries. Both are released on return, so the number is a snapshot and is meaningful only when
  // no started call is still running.
  std::size_t registered() {
    auto registry = state->requests.lock();
    auto entries = (*registry)->entries->lock();
    return (*entries)->size();
  }

  FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();
};

TEST_F(SourceCommands, PlaylistDownloadAnswersTheTextOrAPlainCode) {
  const TestHttpServer server([](const ReceivedRequest& request, Connection& c) {
    // The body carries a byte order mark and CRLF line ends because the test requires both to come
    // through unchanged; a download that tidied the text would fail.
    if (request.target == "/list.m3u") c.send(TestHttpServer::response(200, "\xef\xbb\xbf#EXTM3U\r\n#EXTINF:-1,A\r\n"));
    if (request.target == "/missing") c.send(TestHttpServer::response(404, "gone"));
    // 0xFF can never occur in UTF-8, so this body must be refused as a whole rather than repaired
    // with replacement characters.
    if (request.target == "/bad-utf8") c.send(TestHttpServer::response(200, "#EXTM3U\n\xff\n"));
  });
  const auto text = call(app, "fetch_playlist", playlist_args(server.url("/list.m3u"), "a"));
  ASSERT_EQ(text.kind, Reply::Kind::Json) << text.text;
  EXPECT_EQ(record::read_text<std::string>(text.text).value(), "\xef\xbb\xbf#EXTM3U\r\n#EXTINF:-1,A\r\n");
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/missing"), "a"))), "http-404");
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/bad-utf8"), "a"))),
            "playlist-invalid-utf8");
  // The same address worked above; only allowHttp differs, so the refusal comes from the address
  // policy and not from the server.
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/list.m3u"), "a", false))),
            "url-policy-refused");
  EXPECT_EQ(error_of(call(app, "fetch_playlist", R"({"url":"x","allowHttp":true})")),
            "invalid args `requestId` for command `fetch_playlist`: command fetch_playlist missing required key "
            "requestId");
  EXPECT_EQ(registered(), 0u);  // every id was released
}

TEST_F(SourceCommands, AdmissionComesBeforeAnyRequest) {
  const TestHttpServer server([](const ReceivedRequest&, Connection& c) { c.hold(milliseconds(5000)); });
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/"), ""))), "invalid-request-id");
  // 129 characters is too long for a request id and the empty string is too short; both give the
  // same code.
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/"), std::string(129, 'x')))),
            "invalid-request-id");
  auto first = start(app, "fetch_playlist", playlist_args(server.url("/"), "same"));
  // The second call is a different command on purpose: request ids share one space across
  // commands, so "same" is taken while the download holds it. The server's five-second hold keeps
  // the first call running meanwhile.
  EXPECT_EQ(error_of(call(app, "inspect_source", playlist_args(server.url("/"), "same"))), "duplicate-request-id");
  ASSERT_TRUE(cancel_request(app, *state, "same"));
  EXPECT_EQ(error_of(await(first)), "canceled");

  ASSERT_TRUE(cancel_request(app, *state, "early"));  // a cancellation that arrives first wins once
  // The id was cancelled before any command registered it, so the registry has to remember it and
  // apply it to the next call that brings that id.
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", playlist_args(server.url("/"), "early"))), "canceled");

  // Once the state is closing, each of these commands must refuse at admission, whichever kind of
  // fetch it would have started.
  mark_closing(*state);
  for (const char* name : {"fetch_playlist", "fetch_media_bytes", "inspect_source", "inspect_discovery_page"}) {
    EXPECT_EQ(error_of(call(app, name, playlist_args(server.url("/"), "late"))), "application-closing") << name;
  }
  // The bound is "at most one" because the cancellation of the first download may come before its
  // request has reached the server.
  EXPECT_LE(server.requests().size(), 1u);  // only the cancelled download reached the server
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST_F(SourceCommands, CancellingTheRequestIdStopsADownloadMidBody) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#EXTM3U\n");
  auto pending = start(app, "fetch_playlist", playlist_args(server.url(), "mid-body"));
  // Waiting for the partial body makes sure the cancellation meets a download that is already
  // reading, not one still connecting.
  ASSERT_TRUE(server.wait_for_part());
  const auto began = std::chrono::steady_clock::now();
  // The cancel command answers "null" by itself; the stopped download reports "canceled" through
  // its own reply.
  auto cancel = start(app, "cancel_playlist", R"({"requestId":"mid-body"})");
  EXPECT_EQ(await(cancel).text, "null");
  EXPECT_EQ(error_of(await(pending)), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(2));  // not the 5-second read time-out
  EXPECT_EQ(registered(), 0u);
  // The id is free again.
  const TestHttpServer quick([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, "#EXTM3U\n")); });
  // If the cancelled call had left its id registered, this one would answer
  // "duplicate-request-id"; if the cancellation had been remembered, it would answer "canceled".
  EXPECT_EQ(call(app, "fetch_playlist", playlist_args(quick.url("/"), "mid-body")).kind, Reply::Kind::Json);
}

TEST_F(SourceCommands, PlaylistBodyLimits) {
  constexpr std::size_t kLimit = 20 * 1024 * 1024;
  const TestHttpServer server([&](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/declared") {
      // 20971521 is the limit of 20 * 1024 * 1024 plus one byte. Only eight body bytes follow, so
      // the refusal has to come from the declared length and not from counting.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n#EXTM3U\n");
      c.hold(milliseconds(10000));
      return;
    }
    // No length announced: the body ends when the connection closes.
    const std::size_t size = request.target == "/at-limit" ? kLimit : kLimit + 1;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n#EXTM3U\n");
    const std::string block(65536, 'a');
    // Counting starts at 8 because "#EXTM3U\n" has already been sent. For /at-limit that leaves
    // 20971512 bytes: 319 full blocks of 65536 and a last one cut to 65528. The loop condition
    // keeps size - sent from going below zero.
    for (std::size_t sent = 8; sent < size; sent += block.size()) {
      // A failed send means the client has hung up, as it may do once the limit is passed, so the
      // handler stops there.
      if (!c.send(std::string_view(block).substr(0, std::min(block.size(), size - sent)))) return;
    }
  });
  const auto whole = call(app, "fetch_playlist", playlist_args(server.url("/at-limit"), "a"));
  ASSERT_EQ(whole.kind, Reply::Kind::Json) << whole.text.substr(0, 100);
  EXPECT_EQ(record::read_text<std::string>(whole.text).value().size(), kLimit);
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/over"), "a"))), "playlist-too-large");
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/declared"), "a"))), "playlist-too-large");
}

TEST_F(SourceCommands, RedirectsAreJudgedHopByHop) {
  const TestHttpServer server([](const ReceivedRequest& request, Connection& c) {
    // The number after "/r" is how many redirects are still to come: /r4 leads to /r3, /r2, /r1
    // and /r0, and /r0 answers the playlist. A target of two characters or fewer counts as 0,
    // which also keeps stoi away from an empty string.
    const int hop = request.target.size() > 2 ? std::stoi(request.target.substr(2)) : 0;
    if (hop > 0) {
      c.send(TestHttpServer::response(302, "", "Location: /r" + std::to_string(hop - 1) + "\r\n"));
    } else {
      c.send(TestHttpServer::response(200, "#EXTM3U\n"));
    }
  });
  // Four redirects are followed and a fifth is refused. The media fetch below has the same limit
  // but reports it as a JSON error with the phase in which it happened.
  EXPECT_EQ(call(app, "fetch_playlist", playlist_args(server.url("/r4"), "a")).kind, Reply::Kind::Json);
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url("/r5"), "a"))), "redirect-refused");
  const auto followed = call(app, "fetch_media_bytes", playlist_args(server.url("/r4"), "m"));
  ASSERT_EQ(followed.kind, Reply::Kind::Bytes) << followed.text;
  EXPECT_EQ(frame_parts(followed).first.at("url").as_string(), server.url("/r0"));  // the final address
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", playlist_args(server.url("/r5"), "m"))),
            R"({"category":"redirect-refused","phase":"headers"})");

  // An https page that sends the client to plain http: refused at that hop without allowHttp.
  const auto identity = discovery::testing::make_self_signed_identity({"secure.example"});
  const TestHttpServer secure(
      [](const ReceivedRequest&, Connection& c) {
        c.send(TestHttpServer::response(301, "", "Location: http://secure.example/list\r\n"));
      },
      identity);
  auto network = network_to("secure.example", secure, identity);
  // From here on the app's commands use this network, so the test must be done with the plain
  // loopback server by now.
  app.manage(network);
  // The first address is https and passes without allowHttp; the refusal is for the Location it
  // answers with, so it is "redirect-refused" and not "url-policy-refused".
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args("https://secure.example/", "a", false))),
            "redirect-refused");
  EXPECT_EQ(secure.requests().size(), 1u);
}

TEST_F(SourceCommands, AStalledUpstreamIsCutByTheReadTimeOut) {
  const TestHttpServer loris([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#EXTM3U\n");
    // The hold outlasts the nine-second upper bound below, so the server closing the connection
    // cannot be what ends the download.
    c.hold(milliseconds(15000));
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(loris.url("/"), "a"))), "timeout");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound leaves half a second of tolerance under the five-second read time-out, yet
  // still catches a download that gives up at once.
  EXPECT_GE(took, milliseconds(4500));
  EXPECT_LT(took, milliseconds(9000));  // the read time-out, not the 20-second total
  // For media the same time-out also names its phase: the head had arrived, so the stall counts as
  // "body".
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", playlist_args(loris.url("/"), "b"))),
            R"({"category":"timeout","phase":"body"})");
}

TEST_F(SourceCommands, MediaBytesAnswerAFrame) {
  const TestHttpServer server([](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/segment.ts") {
      const auto range = request.headers.count("range") ? request.headers.at("range") : "";
      c.send(TestHttpServer::response(206, "0123456789", "Content-Type: video/mp2t\r\nX-Range-Seen: " + range + "\r\n"));
    } else if (request.target == "/huge") {
      // 16777217 is 16 * 1024 * 1024 + 1. No body byte is ever sent, so the expected error carries
      // the phase "headers".
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n");
      c.hold(milliseconds(5000));
    } else {
      c.send(TestHttpServer::response(404, "not here", "Content-Type: text/plain\r\n"));
    }
  });
  const auto ok = call(app, "fetch_media_bytes",
                       R"({"url":")" + server.url("/segment.ts") + R"(","allowHttp":true,"requestId":"m","range":"bytes=0-9"})");
  ASSERT_EQ(ok.kind, Reply::Kind::Bytes) << ok.text;
  // The frame keeps the body as raw bytes behind the JSON header, while fetch_media at the end of
  // this test delivers the same ten bytes inside JSON.
  const auto [header, body] = frame_parts(ok);
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(header.at("status").to_number<int>(), 206);
  EXPECT_EQ(header.at("headers").as_object().at("content-type").as_string(), "video/mp2t");
  EXPECT_EQ(header.at("timing").as_object().at("version").to_number<int>(), 1);
  // The JSON object keeps its members in the order they were written, so this comparison fixes the
  // order of the header's keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : header) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "url", "headers", "timing"}));
  EXPECT_EQ(server.requests().at(0).headers.at("range"), "bytes=0-9");

  // An HTTP error status is still a successful answer of this command: the frame reports 404, and
  // the text "not here" that the server sent is left out of the body.
  const auto missing = call(app, "fetch_media_bytes", playlist_args(server.url("/missing"), "m"));
  ASSERT_EQ(missing.kind, Reply::Kind::Bytes);
  EXPECT_EQ(frame_parts(missing).first.at("status").to_number<int>(), 404);
  EXPECT_EQ(frame_parts(missing).second, "");

  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", playlist_args(server.url("/huge"), "m"))),
            R"({"category":"media-too-large","phase":"headers"})");
  // The range ends before it starts. The server would have answered /x with a 404, which comes
  // back as a frame, so an error reply shows that the range itself was judged.
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes",
                          R"({"url":")" + server.url("/x") + R"(","allowHttp":true,"requestId":"m","range":"bytes=5-3"})")),
            R"({"category":"range-refused","phase":"unknown"})");

  const auto json = call(app, "fetch_media", playlist_args(server.url("/segment.ts"), "m"));
  ASSERT_EQ(json.kind, Reply::Kind::Json);
  const auto reply = record::read_text<boost::json::value>(json.text).value().as_object();
  EXPECT_EQ(reply.at("data").as_array().size(), 10u);
  // Each byte becomes one number in the array, so the character '0' is expected as 48.
  EXPECT_EQ(reply.at("data").as_array().at(0).to_number<int>(), '0');
}

TEST_F(SourceCommands, MediaBodyLimitCountsTheBytesReceived) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const TestHttpServer server([&](const ReceivedRequest& request, Connection& c) {
    // Without a Content-Length the limit can be noticed only while reading. 16777216 bytes are
    // exactly 256 blocks of 65536, and /over adds a 257th block of one byte, so its error has the
    // phase "body" instead of "headers".
    const std::size_t size = request.target == "/at-limit" ? kLimit : kLimit + 1;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");  // no length announced
    const std::string block(65536, 'x');
    for (std::size_t sent = 0; sent < size; sent += block.size()) {
      if (!c.send(std::string_view(block).substr(0, std::min(block.size(), size - sent)))) return;
    }
  });
  const auto whole = call(app, "fetch_media_bytes", playlist_args(server.url("/at-limit"), "m"));
  ASSERT_EQ(whole.kind, Reply::Kind::Bytes) << whole.text;
  EXPECT_EQ(frame_parts(whole).second.size(), kLimit);
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", playlist_args(server.url("/over"), "m"))),
            R"({"category":"media-too-large","phase":"body"})");
}

TEST_F(SourceCommands, MediaSessionsShareAClientAndRefuseAClosedSession) {
  const TestHttpServer server([](const ReceivedRequest&, Connection& c) {
    // The explicit length tells the client where the body ends without the connection closing,
    // which is what allows the next fetch to use the same connection.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    c.keep_open();
  });
  const auto with_session = [&](std::string_view session) {
    return R"({"url":")" + server.url("/s") + R"(","allowHttp":true,"requestId":"s","sessionId":")" +
           std::string(session) + R"("})";
  };
  // A session has to be opened first; naming an unknown one does not create it, and it gets the
  // same error as a closed one.
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", with_session("never"))), "media-session-closed");
  EXPECT_EQ(call(app, "open_media_session", R"({"sessionId":"p"})").text, "null");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(app, "fetch_media_bytes", with_session("p")).kind, Reply::Kind::Bytes);
  EXPECT_EQ(server.accepted_connections(), 1u);  // one kept connection for the whole session
  EXPECT_EQ(call(app, "close_media_session", R"({"sessionId":"p"})").text, "null");
  EXPECT_EQ(error_of(call(app, "fetch_media_bytes", with_session("p"))), "media-session-closed");
}

TEST_F(SourceCommands, MediaStreamsReadALiveBodyInsideTheSession) {
  // Declared before the server because the handler writes to it by reference, possibly until the
  // server is destroyed.
  std::atomic<bool> hung_up{false};
  const TestHttpServer server([&](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/gone.ts") {
      c.send(TestHttpServer::response(404, "", "Retry-After: 9\r\n"));
      return;
    }
    if (request.target == "/quiet.ts") {
      // A head with no length and no data after it leaves a reader waiting, which the cancellation
      // part of this test depends on.
      c.send("HTTP/1.1 200 OK\r\n\r\n");
      c.hold(milliseconds(10000));
      return;
    }
    // A tuner's live stream: no CORS header, no length, no end.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    while (c.send(std::string(18800, 'G'))) c.pause(milliseconds(20));
    // Reached when a send fails, that is, when the client has dropped the connection. This is how
    // the test sees from the server's side that closing a stream really ends the upstream.
    hung_up = true;
  });
  // Every open uses the request id "o" and every read the id "r", so two opens or two reads must
  // not overlap in this test.
  const auto open_args = [&](std::string_view path, std::string_view stream) {
    return R"({"url":")" + server.url(path) + R"(","allowHttp":true,"requestId":"o","sessionId":"p","streamId":")" +
           std::string(stream) + R"("})";
  };
  const auto read_args = [](std::string_view stream) {
    return R"({"sessionId":"p","streamId":")" + std::string(stream) + R"(","requestId":"r"})";
  };
  EXPECT_EQ(error_of(call(app, "open_media_stream", open_args("/live.ts", "a"))), "media-session-closed");
  ASSERT_EQ(call(app, "open_media_session", R"({"sessionId":"p"})").text, "null");

  const auto head = call(app, "open_media_stream", open_args("/live.ts", "a"));
  ASSERT_EQ(head.kind, Reply::Kind::Bytes) << head.text;
  EXPECT_EQ(frame_parts(head).first.at("status").to_number<int>(), 200);
  EXPECT_EQ(frame_parts(head).first.at("headers").as_object().at("content-type").as_string(), "application/octet-stream");
  EXPECT_EQ(frame_parts(head).second, "");
  // How many bytes a read returns is up to the transport, so the loop checks that each piece is
  // non-empty and consists of 'G' and does not expect a fixed size.
  std::size_t received = 0;
  for (int i = 0; i < 3; ++i) {
    const auto piece = call(app, "read_media_stream", read_args("a"));
    ASSERT_EQ(piece.kind, Reply::Kind::Bytes) << piece.text;
    const auto [header, body] = frame_parts(piece);
    EXPECT_EQ(header.size(), 1u);
    EXPECT_EQ(header.at("ended").as_bool(), false);
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(body.find_first_not_of('G'), std::string::npos);
    received += body.size();
  }
  EXPECT_GT(received, 0u);
  // The session is open and has a running stream, but not under this id, so the error is about the
  // stream and not the session.
  EXPECT_EQ(error_of(call(app, "read_media_stream", read_args("b"))), "media-stream-closed");

  // An error status answers its head and keeps nothing.
  const auto missing = call(app, "open_media_stream", open_args("/gone.ts", "g"));
  ASSERT_EQ(missing.kind, Reply::Kind::Bytes);
  EXPECT_EQ(frame_parts(missing).first.at("status").to_number<int>(), 404);
  EXPECT_EQ(frame_parts(missing).first.at("headers").as_object().at("retry-after").as_string(), "9");
  EXPECT_EQ(error_of(call(app, "read_media_stream", read_args("g"))), "media-stream-closed");

  // Closing the stream ends the upstream connection; the id is then unknown.
  EXPECT_EQ(call(app, "close_media_stream", R"({"sessionId":"p","streamId":"a"})").text, "null");
  // Closing twice is allowed: the second call finds no such stream and still answers null, so a
  // caller need not track whether the stream has already ended.
  EXPECT_EQ(call(app, "close_media_stream", R"({"sessionId":"p","streamId":"a"})").text, "null");
  EXPECT_EQ(error_of(call(app, "read_media_stream", read_args("a"))), "media-stream-closed");
  // The server notices the hang-up only at a later send, so the flag is polled, for at most 40 *
  // 50 ms = two seconds.
  for (int i = 0; i < 40 && !hung_up; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(hung_up.load());

  // Cancelling a read by its request id ends the stream too; closing the session ends the rest.
  ASSERT_EQ(call(app, "open_media_stream", open_args("/quiet.ts", "c")).kind, Reply::Kind::Bytes);
  auto waiting = start(app, "read_media_stream", read_args("c"));
  // Gives the read time to register its id and start waiting on the silent stream, so that the
  // cancellation meets a read in progress.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(call(app, "cancel_playlist", R"({"requestId":"r"})").text, "null");
  EXPECT_EQ(error_of(await(waiting, seconds(3))), "canceled");
  // The cancelled work lets go of its stream just after the answer.
  std::string after_cancel;
  // Repeats the read until the stream is gone, for up to 40 attempts, because other answers are
  // possible while the cancelled work still holds the stream.
  for (int i = 0; i < 40 && after_cancel != "media-stream-closed"; ++i) {
    after_cancel = error_of(call(app, "read_media_stream", read_args("c")));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(after_cancel, "media-stream-closed");
  ASSERT_EQ(call(app, "open_media_stream", open_args("/live.ts", "d")).kind, Reply::Kind::Bytes);
  EXPECT_EQ(call(app, "close_media_session", R"({"sessionId":"p"})").text, "null");
  // The stream was never closed by itself. Its session is gone, and that is checked first, so the
  // answer names the session rather than the stream.
  EXPECT_EQ(error_of(call(app, "read_media_stream", read_args("d"))), "media-session-closed");
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST_F(SourceCommands, MediaFetchCancelledMidBody) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
  // Covers the frame-answering media fetch, whose cancellation is the plain text "canceled" and
  // not the JSON form that its other transfer errors use.
  auto pending = start(app, "fetch_media_bytes", playlist_args(server.url(), "seg"));
  ASSERT_TRUE(server.wait_for_part());
  EXPECT_EQ(call(app, "cancel_playlist", R"({"requestId":"seg"})").text, "null");
  EXPECT_EQ(error_of(await(pending, seconds(3))), "canceled");
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST_F(SourceCommands, SourceAndHealthChecks) {
  const TestHttpServer server([](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/live.m3u8") {
      c.send(TestHttpServer::response(200, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n", "Content-Type: application/x-mpegurl\r\n"));
    } else {
      c.send(TestHttpServer::response(503, "busy", "Retry-After: 120\r\n"));
    }
  });
  const auto hls = call(app, "inspect_source", playlist_args(server.url("/live.m3u8"), "i"));
  EXPECT_EQ(hls.text, R"({"kind":"hls","text":"#EXTM3U\n#EXT-X-TARGETDURATION:4\n","mime":"application/x-mpegurl"})");
  // For this command a 503 is an error, and the Retry-After value travels inside the error text so
  // the caller can still use it.
  EXPECT_EQ(error_of(call(app, "inspect_source", playlist_args(server.url("/busy"), "i"))),
            R"({"category":"http","phase":"headers","status":503,"retryAfter":"120"})");
  // The budget is text pasted in as a JSON number, so callers must pass plain digits.
  const auto health = [&](std::string_view path, std::string_view budget) {
    return call(app, "inspect_health_source",
                R"({"url":")" + server.url(path) + R"(","allowHttp":true,"requestId":"h","budgetMs":)" +
                    std::string(budget) + "}");
  };
  // The health check treats the same 503 as a finding: the command succeeds and the status is part
  // of its answer. For the HLS playlist it gives kind and mime but, unlike inspect_source, not the
  // text.
  EXPECT_EQ(health("/busy", "20000").text, R"({"status":503,"retryAfter":"120"})");
  EXPECT_EQ(health("/live.m3u8", "45000").text, R"({"status":200,"kind":"hls","mime":"application/x-mpegurl"})");
  // 30000 lies between the accepted 20000 and 45000, so the budget is matched against particular
  // values and not against a range.
  EXPECT_EQ(error_of(health("/busy", "30000")), "invalid-health-budget");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(SourceCommands, MediaResourcesProbe) {
  const TestHttpServer server([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(503, "busy", "Retry-After: 120\r\n"));
  });
  // An unavailable resource is a result, not an error: the reply says why, counts the one resource
  // that was checked and repeats the request id. Only an address that cannot be used at all, like
  // "::" below, makes the command fail.
  const auto reply = call(app, "inspect_media_resources",
                          R"({"url":")" + server.url("/a.m3u8") + R"(","allowHttp":true,"requestId":"p","budgetMs":20000})");
  EXPECT_EQ(reply.text,
            R"({"status":"unavailable","reasonCode":"resource-http-unavailable","checkedResources":1,"requestId":"p",)"
            R"("httpStatus":503,"retryAfter":"120"})");
  EXPECT_EQ(error_of(call(app, "inspect_media_resources",
                          R"({"url":"::","allowHttp":true,"requestId":"p","budgetMs":20000})")),
            "invalid-url");
}

TEST_F(SourceCommands, DiscoveryPage) {
  const TestHttpServer server([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(200, "<!doctype html><p>x", "Content-Type: text/html\r\n"));
  });
  // The address is given without a path. The answer keeps it as asked in pageUrl, while
  // responseUrl shows the form with "/" that was requested.
  const auto page = call(app, "inspect_discovery_page", playlist_args(server.url(""), "d"));
  EXPECT_EQ(page.text, R"({"pageUrl":")" + server.url("") + R"(","responseUrl":")" + server.url("/") +
                           R"(","html":"<!doctype html><p>x"})");
  // allowHttp is true here and still does not help: a public listing may not be fetched from this
  // plain http address on the local machine.
  EXPECT_EQ(error_of(call(app, "inspect_discovery_page",
                          R"({"url":")" + server.url("/") + R"(","allowHttp":true,"requestId":"d","publicListing":true})")),
            "url-policy-refused");
}

// The test-only route of public listings: every host to one public address, connected to the
// test's TLS server, whose certificate the file names; other requests and the policy unchanged.
TEST_F(SourceCommands, PublicListingsTakeTheTestRouteOnlyWhenItIsSet) {
  // Checked before the variables are set, so it also proves that the test route is absent by
  // default.
  EXPECT_FALSE(default_sources_network().public_listing_access.has_value());
  const auto identity = discovery::testing::make_self_signed_identity({"www.games.example"});
  const TestHttpServer site(
      [](const ReceivedRequest& request, Connection& c) {
        c.send(TestHttpServer::response(200, "<!doctype html><title>" + request.target + "</title>",
                                        "Content-Type: text/html\r\n"));
      },
      identity);
  // The port in the file name keeps test processes that run side by side from overwriting each
  // other's certificate.
  const auto authority = std::filesystem::temp_directory_path() / ("listing-ca-" + std::to_string(site.port()) + ".pem");
  {
    // The enclosing block closes the stream, and so flushes the certificate to disk, before the
    // network is built from the file.
    std::ofstream file(authority);
    file << identity.certificate_pem;
  }
  ::setenv("VYT_TEST_PUBLIC_LISTING_PORT", std::to_string(site.port()).c_str(), 1);
  ::setenv("VYT_TEST_PUBLIC_LISTING_CA", authority.c_str(), 1);
  // The variables have to be set at this moment, because they are cleared and the file is deleted
  // before the first listing is fetched; the later fetch works only if the network took in both
  // here. Clearing them at once keeps the route out of other tests in the same process.
  app.manage(std::make_shared<SourcesNetwork>(default_sources_network()));
  ::unsetenv("VYT_TEST_PUBLIC_LISTING_PORT");
  ::unsetenv("VYT_TEST_PUBLIC_LISTING_CA");
  std::filesystem::remove(authority);
  const auto listing = [&](std::string_view url) {
    return call(app, "inspect_discovery_page",
                R"({"url":")" + std::string(url) + R"(","allowHttp":false,"requestId":"l","publicListing":true})");
  };
  EXPECT_EQ(listing("https://www.games.example/games/a").text,
            R"({"pageUrl":"https://www.games.example/games/a","responseUrl":"https://www.games.example/games/a",)"
            R"("html":"<!doctype html><title>/games/a</title>"})");
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests().front().headers.at("host"), "www.games.example");
  // The route replaces where a connection goes, not what is allowed: a loopback address and a
  // plain http address are still refused, and the unchanged request count shows that neither
  // reached the server.
  EXPECT_EQ(error_of(listing("https://127.0.0.1/games/a")), "url-policy-refused");
  EXPECT_EQ(error_of(listing("http://www.games.example/games/a")), "url-policy-refused");
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(SourceCommands, ClosingTheRegistryCancelsEveryRunningRequest) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#EXTM3U\n");
  auto playlist = start(app, "fetch_playlist", playlist_args(server.url(), "one"));
  auto health = start(app, "inspect_health_source",
                      R"({"url":")" + server.url() + R"(","allowHttp":true,"requestId":"two","budgetMs":60000})");
  // One of the two requests has received its partial body at this point; the other may still be
  // connecting, and closing the registry has to cancel it in either state.
  ASSERT_TRUE(server.wait_for_part());
  {
    // The guard lives in its own block so the lock is released before the replies are awaited; the
    // admission below and registered() need the same registry.
    auto registry = state->requests.lock();
    close_request_registry(**registry);
  }
  EXPECT_EQ(error_of(await(playlist, seconds(3))), "canceled");
  EXPECT_EQ(error_of(await(health, seconds(3))), "canceled");
  // Closing the registry alone is enough to refuse new requests; this test does not call
  // mark_closing.
  EXPECT_EQ(error_of(call(app, "inspect_source", playlist_args(server.url(), "three"))), "application-closing");
  EXPECT_EQ(registered(), 0u);
}

// The directory service on a TLS server of the test, reached under the configured API host.
TEST_F(SourceCommands, SourceDirectoryAnswersRecordsAndItsOwnCancellation) {
  const auto identity = discovery::testing::make_self_signed_identity({"api.directory.test"});
  // The handler runs outside the test thread and reads this flag while the test changes it, hence
  // the atomic.
  std::atomic<bool> stall = false;
  std::promise<void> stalled;
  const TestHttpServer service(
      [&](const ReceivedRequest& request, Connection& c) {
        if (stall) {
          // A promise can be fulfilled once, so only one request may reach the server after stall
          // is set; the test starts exactly one.
          stalled.set_value();
          c.hold(milliseconds(20000));
        } else if (request.target.starts_with("/search/")) {
          c.send(TestHttpServer::response(429, "{}", "Retry-After: 60\r\n"));
        } else {
          c.send(TestHttpServer::response(200, R"({"full_name":"owner/lists"})"));
        }
      },
      identity);
  auto network = network_to("api.directory.test", service, identity);
  // Both the resolver's table and this base name the same host, so requests to it pass the
  // directory's address check and end at the test server.
  network->directory_api_base = "https://api.directory.test/";
  app.manage(network);
  const auto directory = [&](std::string_view path, std::string_view id) {
    return start(app, "inspect_source_directory",
                 R"({"url":"https://api.directory.test/)" + std::string(path) + R"(","requestId":")" +
                     std::string(id) + R"("})");
  };
  // Each test process has its own cache, so the first answer comes from the network.
  auto repo = directory("repos/owner/lists", "d");
  EXPECT_EQ(await(repo).text, R"({"httpStatus":200,"json":{"full_name":"owner/lists"},"cache":"network"})");
  auto again = directory("repos/owner/lists", "d");
  // Same path, same data, but "fresh-cache" instead of "network": the second answer did not need
  // the server.
  EXPECT_EQ(await(again).text, R"({"httpStatus":200,"json":{"full_name":"owner/lists"},"cache":"fresh-cache"})");
  auto limited = directory("search/repositories?q=iptv", "d");
  // A 429 becomes an error with its own code and keeps the status and the Retry-After value for
  // the caller.
  EXPECT_EQ(error_of(await(limited)), R"({"code":"http-rate-limited","httpStatus":429,"retryAfter":"60"})");
  auto refused = directory("users/someone", "d");
  // The host is right but the path is not one the directory accepts, so the refusal concerns the
  // endpoint.
  EXPECT_EQ(error_of(await(refused)), R"({"code":"endpoint-refused"})");

  stall = true;
  // The path differs from the cached one on purpose; asking for owner/lists again could be
  // answered from the cache and would never stall.
  auto pending = directory("repos/owner/other", "slow");
  ASSERT_EQ(stalled.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(call(app, "cancel_playlist", R"({"requestId":"slow"})").text, "null");
  // The directory has its own cancellation code, "directory-canceled", although it is cancelled
  // through the same command as the other requests.
  EXPECT_EQ(error_of(await(pending, seconds(3))), "directory-canceled");
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

// Without a base of its own the directory asks the built-in code-hosting API, and only it; the
// test's resolver and route keep the request on this machine.
TEST_F(SourceCommands, SourceDirectoryAsksTheBuiltInApiByDefault) {
  const auto identity = discovery::testing::make_self_signed_identity({"api.github.com"});
  const TestHttpServer service(
      [](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, R"({"id":7})")); }, identity);
  // directory_api_base is left as the default network sets it; only name resolution and routing
  // are replaced.
  auto network = network_to("api.github.com", service, identity);
  app.manage(network);
  const auto directory = [&](std::string_view url) {
    auto pending = start(app, "inspect_source_directory", R"({"url":")" + std::string(url) + R"(","requestId":"d"})");
    return await(pending);
  };
  EXPECT_EQ(directory("https://api.github.com/repositories/7").text,
            R"({"httpStatus":200,"json":{"id":7},"cache":"network"})");
  // This is the host the previous test configured. Without that setting it is refused, and the
  // single recorded request shows that the server was not asked.
  EXPECT_EQ(error_of(directory("https://api.directory.test/repositories/7")), R"({"code":"endpoint-refused"})");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests().front().target, "/repositories/7");
  EXPECT_EQ(service.requests().front().headers.at("host"), "api.github.com");
}

TEST_F(SourceCommands, LocalStreamsRefuseABadCodeWithoutAnyRequest) {
  // The code is a string, so it passes argument reading and is refused by the command's own check.
  // The number 212 below fails earlier, with the error for a wrong argument type.
  EXPECT_EQ(error_of(call(app, "local_streams_scan", R"({"areaCode":" 112 "})")), "local-streams-invalid-area-code");
  EXPECT_TRUE(error_of(call(app, "local_streams_scan", R"({"areaCode":212})"))
                  .starts_with("invalid args `areaCode` for command `local_streams_scan`"));
}

TEST_F(SourceCommands, TwentyFourStalledRequestsLeaveTheBlockingPoolFree) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#EXTM3U\n");
  std::vector<std::future<Reply>> stalled;
  // Each download has its own id, so the next refusal is about the number of running requests and
  // not about a duplicate.
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(start(app, "fetch_playlist", playlist_args(server.url(), "r" + std::to_string(i))));
  }
  // The 25th request is refused at once and not queued. Its server never finishes a body, so a
  // queued call could not have answered promptly.
  EXPECT_EQ(error_of(call(app, "fetch_playlist", playlist_args(server.url(), "r24"))), "network-concurrency-limit");
  // The list's file work runs on the shared blocking pool, which the downloads do not hold.
  const auto directory = std::filesystem::temp_directory_path() / ("zorv-pool-" + std::to_string(::getpid()));
  app.manage(std::make_shared<discovery::DiscoveryUnavailableStore>(directory));
  auto listed = start(app, "read_discovery_unavailable", "{}");
  // The three-second limit is shorter than the five-second read time-out of the downloads, so the
  // list cannot simply have waited for them to fail.
  EXPECT_EQ(await(listed, seconds(3)).text, "[]");
  // All requests are cancelled before any reply is awaited, so no download is left to run into its
  // time-out while another is being collected.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(cancel_request(app, *state, "r" + std::to_string(i)));
  for (auto& pending : stalled) EXPECT_EQ(error_of(await(pending, seconds(3))), "canceled");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(SourceCommands, DiscoveryUnavailableListRoundTrip) {
  const auto directory = std::filesystem::temp_directory_path() / ("zorv-unavailable-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, because the first read has to
  // find no list at all.
  std::filesystem::remove_all(directory);
  app.manage(std::make_shared<discovery::DiscoveryUnavailableStore>(directory));
  EXPECT_EQ(call(app, "read_discovery_unavailable", "{}").text, "[]");
  // Reading an empty list must not create the directory; that is left to the first write.
  EXPECT_FALSE(std::filesystem::exists(directory));
  // The command answers with a count, here 2 for two entries. The second entry shows that a scheme
  // in capitals is accepted.
  EXPECT_EQ(call(app, "record_discovery_unavailable",
                 R"({"entries":[{"location":"https://a.example/x.m3u","reason":"http-404"},)"
                 R"({"location":"HTTPS://b.example/","reason":"dns-failure"}]})")
                .text,
            "2");
  const auto read = record::read_text<boost::json::value>(call(app, "read_discovery_unavailable", "{}").text).value();
  ASSERT_EQ(read.as_array().size(), 2u);
  EXPECT_EQ(read.as_array()[0].as_object().at("location").as_string(), "https://a.example/x.m3u");
  // The space in the host makes the location invalid, and the call is refused with an error
  // instead of a count.
  EXPECT_EQ(error_of(call(app, "record_discovery_unavailable",
                          R"({"entries":[{"location":"https://a b.example/","reason":"http-404"}]})")),
            "discovery-unavailable-input-invalid");
  EXPECT_EQ(state->operations->in_flight(), 0u);
  // The list's file work is subject to closing as well, even though it sends no network request.
  mark_closing(*state);
  EXPECT_EQ(error_of(call(app, "read_discovery_unavailable", "{}")), "application-closing");
  std::filesystem::remove_all(directory);
}

// Arguments are read in a fixed order and the first refusal answers, before any admission.
TEST_F(SourceCommands, ArgumentsAreRefusedInTheirOrder) {
  const auto refusal = [](std::string_view key, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
  };
  const auto missing = [&](std::string_view key, std::string_view command) {
    return refusal(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
  };
  // One row per call: the command, its raw arguments and the exact error text expected.
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Many rows contain more than one mistake, and the expected error names the argument that is
  // read first. With range 5 and sessionId 5 the error is about range; with range null, which
  // counts as not given, it moves on to sessionId. The url "x" draws no complaint, because
  // addresses are judged only after all arguments have been read. A new argument changes these
  // results if it is read before an existing one.
  const std::vector<Case> cases{
      {"fetch_playlist", "{}", missing("url", "fetch_playlist")},
      {"fetch_playlist", R"({"url":"x","allowHttp":"yes"})",
       refusal("allowHttp", "fetch_playlist", "invalid type: string \"yes\", expected a boolean")},
      {"inspect_source", R"({"url":"x","requestId":"i"})", missing("allowHttp", "inspect_source")},
      {"fetch_media", R"({"url":"x","allowHttp":true,"range":5})", missing("requestId", "fetch_media")},
      {"fetch_media", R"({"url":"x","allowHttp":true,"requestId":"m","range":5,"sessionId":5})",
       refusal("range", "fetch_media", "invalid type: integer `5`, expected a string")},
      {"fetch_media_bytes", R"({"url":"x","allowHttp":true,"requestId":"m","range":null,"sessionId":5})",
       refusal("sessionId", "fetch_media_bytes", "invalid type: integer `5`, expected a string")},
      {"inspect_health_source", R"({"url":1,"budgetMs":"x"})",
       refusal("url", "inspect_health_source", "invalid type: integer `1`, expected a string")},
      {"inspect_health_source", R"({"url":"x","allowHttp":true,"requestId":"h"})",
       missing("budgetMs", "inspect_health_source")},
      {"inspect_media_resources", R"({"url":"x","allowHttp":true,"requestId":"p","budgetMs":-1})",
       refusal("budgetMs", "inspect_media_resources", "invalid value: integer `-1`, expected u64")},
      {"inspect_discovery_page", R"({"url":"x","publicListing":"yes"})", missing("allowHttp", "inspect_discovery_page")},
      {"inspect_discovery_page", R"({"url":"x","allowHttp":true,"requestId":"d","publicListing":"yes"})",
       refusal("publicListing", "inspect_discovery_page",
               "invalid type: string \"yes\", expected a boolean")},
      {"inspect_source_directory", R"({"url":"x","allowHttp":"not read"})", missing("requestId", "inspect_source_directory")},
      {"local_streams_scan", "{}", missing("areaCode", "local_streams_scan")},
      {"record_discovery_unavailable", "{}", missing("entries", "record_discovery_unavailable")},
      {"record_discovery_unavailable", R"({"entries":[{"location":"a"}]})",
       refusal("entries", "record_discovery_unavailable", "missing field `reason`")},
      {"open_media_session", "{}", missing("sessionId", "open_media_session")},
      {"close_media_session", R"({"sessionId":1})",
       refusal("sessionId", "close_media_session", "invalid type: integer `1`, expected a string")},
      {"cancel_playlist", R"({"requestId":7})",
       refusal("requestId", "cancel_playlist", "invalid type: integer `7`, expected a string")},
  };
  // The command and its arguments are appended to a failure, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(error_of(call(app, c.command, c.args)), c.error) << c.command << " " << c.args;
  EXPECT_EQ(registered(), 0u);
  // A refused argument must leave no trace: nothing registered and nothing counted as running.
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST(MediaSessionCommands, OpenAndCloseAndKeepClosingWorking) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // Hides the file's helper of the same name. It takes the first recorded reply right after
  // dispatching, without waiting, so it suits only commands that answer before dispatch_command
  // returns; for others at(0) would throw.
  const auto call = [&](std::string_view name, std::string_view args) {
    RecordedCall recorded("main", std::string(name), args);
    dispatch_command(app, recorded.call);
    return recorded.replies->at(0).text;
  };
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"a"})"), "null");
  // Opening is strict where closing is lenient: a second open of a live id is an error, while a
  // second close answers null.
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"a"})"), "duplicate-media-session");
  EXPECT_EQ(call("close_media_session", R"({"sessionId":"a"})"), "null");
  EXPECT_EQ(call("close_media_session", R"({"sessionId":"a"})"), "null");
  mark_closing(*state);
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"b"})"), "application-closing");
  // Closing a session still works while the application shuts down, even for an id that was never
  // opened, so ending a playback does not fail at that point.
  EXPECT_EQ(call("close_media_session", R"({"sessionId":""})"), "null");
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST(CancelPlaylist, ReachesTheRequestRegistry) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // The temporary lock guard lives until the end of this statement, so the registry is free again
  // when the cancel command needs it. The registration is kept so that its cancelled state can be
  // read afterwards.
  auto registration = *register_request_id(**state->requests.lock(), "scan-7");
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"scan-7"})"), "null");
  EXPECT_TRUE(shell::is_request_canceled(registration));
  // Nothing is registered under this id, yet the answer is the same null, so the caller cannot
  // tell from it whether a request was running.
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"not-yet"})"), "null");
  // The empty id is a valid string and passes argument reading; the cancellation itself refuses
  // it, unlike the missing key below.
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":""})"), "invalid-request-id");
  EXPECT_EQ(answer_on(app, "cancel_playlist", "{}"),
            "invalid args `requestId` for command `cancel_playlist`: command cancel_playlist missing required key requestId");
  mark_closing(*state);
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"scan-8"})"), "null");  // still answers while closing
}

// The id is also cancelled in the scan resume registry and the guide owner; a broken guide
// owner is reported only after both ran.
TEST(CancelPlaylist, ReachesTheResumeRegistryAndTheGuideOwner) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  auto guides = guide::new_native_guides();
  app.manage(guides);
  // Stands in for a running guide operation, which is listed under its request id with a flag that
  // the cancellation sets.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*guides->state.lock())->active_operations["preview-3"] = flag;
  // The same id is also admitted as a resume that is being opened, so a single cancellation has
  // two owners to reach besides the request registry.
  auto opening = scan::admit_resume_open(state->scan_resume_registry, "preview-3");
  ASSERT_TRUE(opening);

  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"preview-3"})"), "null");
  EXPECT_TRUE(flag->load());
  // The cancellation shows when the opening tries to install its plan, which is where it learns
  // that it must not go on.
  EXPECT_EQ(scan::install_resume_plan(*opening, "plan-1").error().code, "canceled");

  try {
    // The guard has to be inside the try block: it is then destroyed while the exception unwinds,
    // which leaves the lock marked as broken for those who take it next.
    auto broken = guides->state.lock();
    throw std::runtime_error("fails while holding the owner lock");
  } catch (const std::runtime_error&) {
  }
  // The command now reports the broken guide lock instead of answering null, because it could not
  // cancel there.
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"preview-4"})"), "guide-owner-lock");
}

}  // namespace
}  // namespace zorvex::source_commands
