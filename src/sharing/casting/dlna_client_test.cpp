// The AVTransport client: the exact SOAP envelope, the transport states and SOAP faults against a
// scripted renderer on loopback, and Debian's gmediarender (GStreamer sinks set to fakesink)
// driven for real inside the test's own network namespace, fetching its media through a cast
// receiver relay.
#include "sharing/casting/dlna_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "discovery/http_client.h"
#include "discovery/test_http_server.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "sharing/casting/cast_test_network.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::sharing::casting {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using Kind = CastPlaybackState::Kind;

constexpr std::string_view kServiceType = "urn:schemas-upnp-org:service:AVTransport:1";

// dlna_action_body() adds the InstanceID itself, ahead of the arguments, and inserts the arguments
// as they come. The caller therefore escapes the texts inside them, as is done here for the
// address: its & becomes &amp; and its single quotes &apos;. The service type is escaped by the
// function.
TEST(DlnaEnvelope, IsExactlyTheSoapBodyWithEscapedTextAndServiceType) {
  EXPECT_EQ(dlna_action_body("urn:schemas-upnp-org:service:AVTransport:1", "SetAVTransportURI",
                             "<CurrentURI>" + dlna_xml_escape("http://a.test/x?a=1&b='2'") + "</CurrentURI>"),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:SetAVTransportURI "
            "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID><CurrentURI>"
            "http://a.test/x?a=1&amp;b=&apos;2&apos;</CurrentURI></u:SetAVTransportURI></s:Body></s:Envelope>");
  EXPECT_EQ(dlna_xml_escape("<\"q\">"), "&lt;&quot;q&quot;&gt;");
  // The service type lands inside the xmlns:u attribute, where a bare quote would end the value
  // early.
  EXPECT_NE(dlna_action_body("urn:x\"y", "Stop", "").find("xmlns:u=\"urn:x&quot;y\""), std::string::npos);
}

// A renderer that answers each action from a table, and records the SOAPAction headers.
struct ScriptedRenderer {
  // Guards `actions`. answer() reads the other fields without it, so a test must change them only
  // while no request is under way, which the blocking client calls make possible.
  std::mutex mutex;
  std::vector<std::string> actions;
  std::string current_uri = "http://media.test/live.m3u8?a=1&amp;b=2";  // as a renderer echoes it
  std::string transport_state = "PLAYING";
  bool fault = false;
  // Declared last on purpose: its handler uses the members above through `this`, so they must be
  // built before the server starts and outlive it. Members are destroyed in reverse order, which
  // stops the server first.
  TestHttpServer server{[this](const ReceivedRequest& request, Connection& c) { answer(request, c); }};

  // Takes the action name from the SOAPAction header, whose value is quoted:
  // "urn:schemas-upnp-org:service:AVTransport:1#Play" leaves Play" after the '#', and dropping the
  // last character gives Play. Headers are looked up in lower case, and at() throws when one is
  // absent.
  void answer(const ReceivedRequest& request, Connection& c) {
    std::string action;
    {
      std::lock_guard lock(mutex);
      const auto header = request.headers.at("soapaction");
      action = header.substr(header.find('#') + 1);
      action.pop_back();  // the closing quote
      // A wrong content type is recorded as a suffix of the action name, so a plain comparison
      // with seen() also checks the content type.
      actions.push_back(action + (request.headers.at("content-type") == "text/xml; charset=\"utf-8\"" ? "" : " (type?)"));
    }
    // Comes after the recording, so a faulted action still shows in seen().
    if (fault) {
      c.send(TestHttpServer::response(500, "<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault>"
                                           "</s:Body></s:Envelope>"));
      return;
    }
    // SetAVTransportURI, Play and Stop keep this empty and get a response element without content.
    std::string inner;
    if (action == "GetMediaInfo") inner = "<CurrentURI>" + current_uri + "</CurrentURI>";
    if (action == "GetTransportInfo") inner = "<CurrentTransportState>" + transport_state + "</CurrentTransportState>";
    c.send(TestHttpServer::response(200, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><u:" + action +
                                             "Response xmlns:u=\"y\">" + inner + "</u:" + action +
                                             "Response></s:Body></s:Envelope>",
                                    "Content-Type: text/xml\r\n"));
  }
  // Hands over the recorded actions and leaves the list empty, so a call returns what arrived
  // since the one before.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return std::exchange(actions, {});
  }
};

// Takes one client through its whole life, and the order matters: no media yet, media set, the
// table of states, a stop that is not confirmed, then a stop after another controller took over.
TEST(DlnaClient, MapsTransportStatesAndRecognisesItsOwnEscapedMedia) {
  ScriptedRenderer renderer;
  auto client = make_dlna_client(renderer.server.url("/control"), std::string(kServiceType));
  ASSERT_TRUE(client);
  // Before any SetAVTransportURI the state is ended without a request.
  EXPECT_EQ(dlna_transport_state(*client)->kind, Kind::ended);
  EXPECT_TRUE(renderer.seen().empty());
  // Passed unescaped: the client escapes it for the envelope and later compares this plain form
  // with the CurrentURI it reads back.
  ASSERT_TRUE(start_dlna_playback(*client, "http://media.test/live.m3u8?a=1&b=2"));
  EXPECT_EQ(renderer.seen(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  struct Row {
    const char* state;
    // No value means that the state must be refused with an error.
    std::optional<Kind> kind;
  };
  // The match is case-sensitive, so "paused_playback" is unknown. The empty row stands for an
  // answer without a state, because read_dlna_xml() leaves out elements that have no text.
  for (const Row& row : {Row{"PLAYING", Kind::playing}, Row{"PAUSED_PLAYBACK", Kind::paused},
                         Row{"TRANSITIONING", Kind::buffering}, Row{"STOPPED", Kind::ended},
                         Row{"NO_MEDIA_PRESENT", Kind::ended}, Row{"paused_playback", std::nullopt}, Row{"", std::nullopt}}) {
    renderer.transport_state = row.state;
    const auto state = dlna_transport_state(*client);
    if (row.kind) {
      ASSERT_TRUE(state) << row.state;
      EXPECT_EQ(state->kind, *row.kind) << row.state;
      if (*row.kind == Kind::playing) {
        EXPECT_EQ(state->remote_session_id, "avtransport:0");
      }
    } else {
      ASSERT_FALSE(state) << row.state;
      EXPECT_EQ(state.error().code, "dlna-transport-state-unknown") << row.state;
    }
  }
  // Throws away the requests of the loop above, so that the next comparison sees those of the stop
  // alone.
  renderer.seen();
  // Still transitioning after Stop: not confirmed, the address kept for a later try.
  renderer.transport_state = "TRANSITIONING";
  // The first GetMediaInfo shows that the media is ours, so Stop is sent; the second pair asks for
  // the state afterwards and finds it still transitioning. Comparing the Result with `false` also
  // fails on an error, which equals neither bool value.
  EXPECT_EQ(stop_dlna_playback(*client), false);
  EXPECT_EQ(renderer.seen(), (std::vector<std::string>{"GetMediaInfo", "Stop", "GetMediaInfo", "GetTransportInfo"}));
  EXPECT_TRUE(client->current_uri);
  // Another controller's media now: no Stop is sent, the stop counts as confirmed.
  renderer.current_uri = "http://other.test/";
  // One GetMediaInfo is enough here: the address differs from ours, so there is nothing to stop
  // and the client forgets its own.
  EXPECT_EQ(stop_dlna_playback(*client), true);
  EXPECT_EQ(renderer.seen(), (std::vector<std::string>{"GetMediaInfo"}));
  EXPECT_FALSE(client->current_uri);
}

TEST(DlnaClient, SoapFaultsAndDeadRenderersHaveTheirCodes) {
  ScriptedRenderer renderer;
  renderer.fault = true;
  auto client = make_dlna_client(renderer.server.url("/control"), std::string(kServiceType));
  ASSERT_TRUE(client);
  const auto faulted = start_dlna_playback(*client, "http://media.test/a");
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().code, "dlna-http-action-failed");
  EXPECT_FALSE(client->current_uri);  // SetAVTransportURI failed: nothing of ours is there
  // Nothing is expected to listen on this loopback port, so the connection is refused and no HTTP
  // status exists. That is what separates this code from the fault above.
  auto gone = make_dlna_client("http://127.0.0.1:9/control", std::string(kServiceType));
  const auto unreachable = start_dlna_playback(*gone, "http://media.test/a");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "dlna-action-network");
}

// gmediarender on the test network, with its sinks discarding what it plays.
class Gmediarender {
 public:
  // Starts the renderer as a child process, which inherits the network namespace of its parent. An
  // object must therefore be created after enter_test_network(), or the renderer would not find
  // the test interface.
  explicit Gmediarender(std::uint16_t port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port_text = std::to_string(port);
      ::execlp("gmediarender", "gmediarender", "-I", sharing::testing::kTestLanInterface, "-p", port_text.c_str(), "-f", "Test renderer", "-u",
               "8f3b0a2c-5b1e-4a0c-9d4e-0123456789ab", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink",
               "--logfile=/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Gmediarender() {
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the user may
    // signal. For a real child, waitpid() blocks until it has exited, so no zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The control address of the renderer once its description answers (it may take a moment).
std::optional<std::string> renderer_description(std::uint16_t port) {
  discovery::HttpClient client(discovery::HttpClientSettings{.allow_http = true, .refuse_redirects = true});
  // Up to 100 attempts with 100 ms between them, so about 10 seconds plus the time of the
  // requests. A refused connection is normal while the renderer starts and just leads to the next
  // attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const char* host : {sharing::testing::kTestLanAddress}) {
      const std::string location = std::string("http://") + host + ":" + std::to_string(port) + "/description.xml";
      auto response = client.get(*discovery::parse_url(location), {});
      if (!response || response->status() != 200) continue;
      std::string body;
      // The outer result is false on a read error and the inner optional is empty at the end of
      // the body. After an error the partial body still goes to the parser, which refuses XML that
      // is cut short, and the loop tries again.
      while (auto chunk = response->read_chunk()) {
        if (!*chunk) break;
        body += **chunk;
      }
      // Must be the address just fetched: a relative control address is resolved against it, and
      // the result has to stay on its host.
      auto description = parse_dlna_description(body, location);
      if (description) return description->control_url;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Makes a 30-second HLS stream on first use; the static local runs ffmpeg once per process. At 25
// frames a second, -g 25 puts a key frame at least every second, so 2-second segments can be cut,
// about 15 in all, and -hls_list_size 0 keeps them all in the playlist.
const std::filesystem::path& long_hls_fixture() {
  static const sharing::testing::ScratchMedia media{[] {
    auto dir = std::filesystem::temp_directory_path() / ("zorvex-dlna-hls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=30 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -g 25 -c:a aac -ac 2 -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename '" +
        (dir / "seg%03d.ts").string() + "' '" + (dir / "index.m3u8").string() + "'";
    // Removing the directory is how a failure is told: the caller then finds no index.m3u8 and
    // ends its test with a message.
    if (std::system(command.c_str()) != 0) std::filesystem::remove_all(dir);
    return dir;
  }()};
  return media.path;
}

// The media travels from the upstream server through the relay to the renderer. The namespace must
// be entered before the servers and the renderer start, since sockets and child processes belong
// to the namespace in which they are created.
TEST(DlnaGmediarender, PlaysThroughTheReceiverRelayAndStops) {
  if (::access("/usr/bin/gmediarender", X_OK) != 0) GTEST_SKIP() << "gmediarender is not installed";
  if (!sharing::testing::enter_test_network()) GTEST_SKIP() << "no network namespace (needs root)";
  const auto& dir = long_hls_fixture();
  ASSERT_TRUE(std::filesystem::exists(dir / "index.m3u8")) << "ffmpeg could not make the test stream";
  TestHttpServer upstream(sharing::testing::serve_directory(dir));
  Gmediarender gmediarender(49494);
  const auto control = renderer_description(49494);
  ASSERT_TRUE(control) << "gmediarender did not describe itself";

  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  auto relay = bind_cast_relay(runtime, *discovery::parse_ip_literal(sharing::testing::kTestLanAddress),
                               sharing::testing::upstream_url("/live/index.m3u8"), true, true,
                               lan::stateless_relay_fetch(sharing::testing::routed_access(upstream.port())));
  ASSERT_TRUE(relay) << relay.error().code;
  const std::string media = relay->media_address();
  EXPECT_TRUE(media.starts_with(std::string("http://") + sharing::testing::kTestLanAddress + ":")) << media;

  auto renderer = make_dlna_client(*control, std::string(kServiceType));
  ASSERT_TRUE(renderer);
  ASSERT_TRUE(start_dlna_playback(*renderer, media));
  std::optional<CastPlaybackState> state;
  // Play returning does not mean that playback has begun, so the state is polled for up to about
  // 10 seconds.
  for (int poll = 0; poll < 100; ++poll) {
    state = *dlna_transport_state(*renderer);
    if (state->kind == Kind::playing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, Kind::playing);
  // Wait for the renderer to have fetched the playlist and a segment through the relay.
  std::size_t segments = 0;
  // Recounted from zero in each round, since the loop goes through the server's whole request list
  // again. The .ts ending matches the segment names given to ffmpeg.
  for (int wait = 0; wait < 100 && segments == 0; ++wait) {
    segments = 0;
    for (const auto& request : upstream.requests()) segments += request.target.ends_with(".ts") ? 1u : 0u;
    if (segments == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(segments, 1u);
  EXPECT_EQ(upstream.requests().front().target, "/live/index.m3u8");
  EXPECT_TRUE(check_cast_relay_state(*relay));

  EXPECT_EQ(stop_dlna_playback(*renderer), true);
  EXPECT_EQ(dlna_transport_state(*renderer)->kind, Kind::ended);
  // Done after the renderer has stopped, and awaited while the runtime and the upstream server,
  // both declared before the relay, still exist.
  EXPECT_TRUE(zorvex::testing::await_in_test(shutdown_cast_relay(*relay)));
}

}  // namespace
}  // namespace zorvex::sharing::casting
