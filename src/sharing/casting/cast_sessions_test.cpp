// Cast sessions against the test receiver in the test's own network namespace: a start that
// puts the media behind the receiver relay and plays, the status that follows it, the stop, the
// close that leaves no relay behind, the start's refusals, and the status rules for unknown,
// connecting and network-changed sessions.
#include "sharing/casting/cast_sessions.h"

#include <gtest/gtest.h>

#include "discovery/test_http_server.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "sharing/casting/cast_test_network.h"
#include "sharing/casting/cast_test_receiver.h"
#include "sharing/casting/network_scope.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::sharing::casting {
namespace {

namespace asio = boost::asio;
using discovery::testing::TestHttpServer;
using sharing::testing::TestCastReceiver;
using zorvex::testing::await_in_test;

// Runs the session procedures end to end and checks error codes, the session table and what the
// receiver was sent. Casting holds the runtime and a manager whose services route to the
// upstream's port; issue() puts a receiver straight into the manager's table and returns the
// handle that request() builds a start from. The helpers start, status and stop each run one
// coroutine to its result on the test's thread. The runtime is declared first because the services
// keep a raw pointer to it, and the destructor shuts the sessions down while it is still alive.
struct Casting {
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  std::shared_ptr<CastingManager> manager = std::make_shared<CastingManager>();
  ReceiverNetworkScope scope;

  // Needs the test network to be up already, because the scope is read from this machine's
  // interfaces here and then reused for each receiver and session the test makes by hand.
  explicit Casting(std::uint16_t upstream_port) {
    auto services = std::make_shared<CastPlaybackServices>();
    services->runtime = &runtime;
    services->network = sharing::testing::routed_access(upstream_port);
    services->receiver_origin = "https://receiver.test";
    manager->playback = services;
    scope = *current_cast_network_scope(*manager);
  }
  ~Casting() { await_in_test(shutdown_cast_sessions(manager)); }

  // A handle for a receiver at the test address without a TXT id: its identity cannot be
  // rechecked, which this issue acknowledged.
  std::string issue(std::uint16_t port) {
    ChromecastCandidate candidate{.instance = "tv._googlecast._tcp.local",
                                  .name = "Living room",
                                  .address = asio::ip::make_address(sharing::testing::kTestLanAddress),
                                  .port = port};
    // The entry goes into the issued table directly, with no discovery before it. It carries the
    // current scope and the present time, so a start finds a fresh handle that belongs to this
    // network.
    const std::string handle = *new_receiver_id();
    (*manager->issued.lock())->emplace(handle, IssuedReceiver{scope, candidate, std::chrono::steady_clock::now(), true});
    return handle;
  }

  // A request that is valid as it stands, so a test changes just the field it is about. The media
  // address is plain http, hence allow_http; the "http without approval" row below turns it off
  // and expects a refusal.
  CastStartRequest request(std::string handle, std::string session_id = "session-a") {
    return CastStartRequest{.device_id = std::move(handle),
                            .session_id = std::move(session_id),
                            .selection = {"channel-1", "Channel One", sharing::testing::upstream_url("/live/index.m3u8"),
                                          "application/x-mpegURL"},
                            .allow_http = true};
  }

  Result<CastSessionStatus> start(CastStartRequest request) { return await_in_test(run_cast_start(manager, std::move(request))); }
  Result<CastSessionStatus> status(std::string id) { return await_in_test(cast_session_status(manager, std::move(id))); }
  Result<bool> stop(std::string id) { return await_in_test(stop_cast_session(manager, std::move(id))); }
  std::size_t sessions() { return (*manager->sessions.lock())->size(); }
};

class CastSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The namespace is made once per process, so
    // the later tests of this fixture reuse it.
    if (!sharing::testing::enter_test_network()) GTEST_SKIP() << "no network namespace (needs root)";
  }
};

// A GET of the relay's address from the receiver's own address.
std::optional<std::string> fetch_through_relay(const std::string& address) {
  // Redirects are refused so that a 200 can come only from the relay's own address and not from a
  // place it points to.
  discovery::HttpClient client(discovery::HttpClientSettings{.allow_http = true, .refuse_redirects = true,
                                                            .connect_timeout = std::chrono::milliseconds(2000),
                                                            .total_timeout = std::chrono::milliseconds(5000)});
  auto response = client.get(*discovery::parse_url(address), {});
  // No connection and a status other than 200 give the same empty result, so the checks after a
  // stop hold whether the port is closed or the address is merely refused.
  if (!response || response->status() != 200) return std::nullopt;
  std::string body;
  while (auto chunk = response->read_chunk()) {
    // An empty chunk inside a good result marks the end of the body.
    if (!*chunk) break;
    body += **chunk;
  }
  return body;
}

TEST_F(CastSessions, StartsThroughTheRelayFollowsTheStateAndStopsLeavingNoRelay) {
  const auto& dir = sharing::testing::hls_fixture();
  ASSERT_TRUE(std::filesystem::exists(dir / "index.m3u8"));
  TestHttpServer upstream(sharing::testing::serve_directory(dir));
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  Casting casting(upstream.port());

  const auto started = casting.start(casting.request(casting.issue(receiver.port())));
  ASSERT_TRUE(started) << started.error().code;
  // The remote id "7" is the mediaSessionId that the test receiver puts in its media status, and
  // "playing" follows from its PLAYING answer to LOAD, as no buffering statuses are configured.
  EXPECT_EQ(write_cast_session_json(*started),
            R"({"sessionId":"session-a","selectionId":"channel-1","state":"playing","remoteSessionId":"7","onScreen":true})");
  // The receiver was given the relay's address on this machine's address facing it.
  const auto loads = receiver.received_of("LOAD");
  // Exactly one LOAD: a start that loaded the media twice would fail here.
  ASSERT_EQ(loads.size(), 1u);
  const std::string content = std::string(loads[0].payload.as_object().at("media").at("contentId").as_string());
  EXPECT_TRUE(content.starts_with(std::string("http://") + sharing::testing::kTestLanAddress + ":")) << content;
  EXPECT_NE(content.find("/media/"), std::string::npos);
  const auto playlist = fetch_through_relay(content);
  ASSERT_TRUE(playlist);
  EXPECT_TRUE(playlist->starts_with("#EXTM3U"));
  EXPECT_NE(playlist->find("/media/"), std::string::npos);  // segments point back into the relay
  // The count covers the start and the fetch above together, so putting the media behind the relay
  // costs no extra request to the upstream.
  EXPECT_EQ(upstream.requests().size(), 1u);

  const auto polled = casting.status("session-a");
  ASSERT_TRUE(polled) << polled.error().code;
  EXPECT_EQ(polled->state, "playing");

  const auto stopped = casting.stop("session-a");
  ASSERT_TRUE(stopped);
  // The value is true only when the relay's shutdown and the receiver's stop were both confirmed;
  // an unconfirmed stop would still be a result, but false.
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(casting.sessions(), 0u);
  EXPECT_FALSE(fetch_through_relay(content)) << "the relay still answers after the stop";
  // The stop removed the table's entry, so a later status or a second stop no longer finds the id.
  EXPECT_EQ(casting.status("session-a").error().code, "cast-session-not-owned");
  EXPECT_EQ(casting.stop("session-a").error().code, "cast-session-not-owned");
}

TEST_F(CastSessions, TheCloseStopsEverySessionAndItsRelayAndRefusesNewStarts) {
  const auto& dir = sharing::testing::hls_fixture();
  TestHttpServer upstream(sharing::testing::serve_directory(dir));
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  Casting casting(upstream.port());
  const std::string handle = casting.issue(receiver.port());
  ASSERT_TRUE(casting.start(casting.request(handle)));
  // Taken before the close, because afterwards the address is needed to show that nothing answers
  // there any more.
  const std::string content =
      std::string(receiver.received_of("LOAD")[0].payload.as_object().at("media").at("contentId").as_string());

  // Casting's destructor calls the same shutdown again at the end of the test, so it has to bear
  // being run twice on one manager.
  await_in_test(shutdown_cast_sessions(casting.manager));
  EXPECT_EQ(casting.sessions(), 0u);
  EXPECT_EQ(receiver.received_of("STOP").size(), 2u);  // media, then the application
  EXPECT_FALSE(fetch_through_relay(content));
  // A new session id keeps this refusal apart from the duplicate-id one: the closing manager
  // itself turns the start down.
  const auto refused = casting.start(casting.request(handle, "session-b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "cast-application-closing");
}

TEST_F(CastSessions, ASecondStartForTheSameReceiverReplacesTheFirst) {
  const auto& dir = sharing::testing::hls_fixture();
  TestHttpServer upstream(sharing::testing::serve_directory(dir));
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  Casting casting(upstream.port());
  const std::string handle = casting.issue(receiver.port());
  ASSERT_TRUE(casting.start(casting.request(handle, "first")));
  // Same receiver but a new session id: the second start takes the first one's place, which leaves
  // one entry and makes "first" unknown.
  ASSERT_TRUE(casting.start(casting.request(handle, "second")));  // the handle starts more than one
  EXPECT_EQ(casting.sessions(), 1u);
  EXPECT_EQ(casting.status("first").error().code, "cast-session-not-owned");
  EXPECT_EQ(casting.status("second")->state, "playing");
  // Here the id itself is still in the table, so the start is refused instead of replacing the
  // running session.
  EXPECT_EQ(casting.start(casting.request(handle, "second")).error().code, "cast-session-duplicate");
}

TEST_F(CastSessions, StartRefusesBadSelectionsAddressesAndHandlesBeforeRegisteringAnything) {
  TestHttpServer upstream(discovery::testing::serving(""));
  Casting casting(upstream.port());
  // No test receiver runs in this test, so the port only fills the candidate: each row must be
  // refused before a receiver is needed.
  const std::string handle = casting.issue(9);
  struct Case {
    const char* name;
    std::function<void(CastStartRequest&)> change;
    const char* code;
  };
  // Each row breaks one field of a valid request. 129 bytes is one over kMaxCastSessionId (128).
  // The unresolvable name is https and no literal address, so it passes the address policy and
  // fails only at name resolution. The HLS type differs from the accepted "application/x-mpegURL"
  // in letter case alone, so the match is case-sensitive.
  const std::vector<Case> cases = {
      {"empty session id", [](auto& r) { r.session_id.clear(); }, "cast-selection-invalid"},
      {"session id of 129 bytes", [](auto& r) { r.session_id.assign(129, 's'); }, "cast-selection-invalid"},
      {"empty selection id", [](auto& r) { r.selection.id.clear(); }, "cast-selection-invalid"},
      {"not an address", [](auto& r) { r.selection.url = "not a url"; }, "cast-media-url-invalid"},
      {"http without approval", [](auto& r) { r.allow_http = false; }, "cast-media-url-policy"},
      {"a user name", [](auto& r) { r.selection.url = "https://user@stream.test/a.m3u8"; }, "cast-media-url-policy"},
      {"ftp", [](auto& r) { r.selection.url = "ftp://stream.test/a.m3u8"; }, "cast-media-url-policy"},
      {"a private literal", [](auto& r) { r.selection.url = "https://192.168.1.4/a.m3u8"; }, "cast-media-public-url-required"},
      {"loopback", [](auto& r) { r.selection.url = "https://127.0.0.1/a.m3u8"; }, "cast-media-public-url-required"},
      {"a name that does not resolve", [](auto& r) { r.selection.url = "https://nowhere.test/a"; }, "cast-media-dns"},
      {"lower-case HLS type", [](auto& r) { r.selection.content_type = "application/x-mpegurl"; }, "cast-media-type-unsupported"},
      {"unknown handle", [](auto& r) { r.device_id = std::string(32, 'f'); }, "cast-issued-handle-expired-revalidate"},
  };
  for (const auto& row : cases) {
    // Built anew for each row, so that one row's change does not carry over into the next.
    auto request = casting.request(handle);
    row.change(request);
    const auto outcome = casting.start(std::move(request));
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error().code, row.code) << row.name;
  }
  // Checked once after the loop: a single row that left a session behind would show here.
  EXPECT_EQ(casting.sessions(), 0u);
}

TEST_F(CastSessions, StatusOfConnectingAndNetworkChangedSessions) {
  TestHttpServer upstream(discovery::testing::serving(""));
  Casting casting(upstream.port());
  // Put in the table without a start, so its remote stays std::monostate, the state that status
  // reports as connecting.
  auto connecting = new_cast_session(casting.runtime.io_executor(), "connecting", "cast:10.231.0.1:8009", "c", casting.scope);
  ReceiverNetworkScope old = casting.scope;
  // A generation one ahead is enough to make this scope differ from the current one, as if the
  // session had begun on another network.
  old.generation += 1;
  auto moved = new_cast_session(casting.runtime.io_executor(), "moved", "cast:10.231.0.2:8009", "m", old);
  (*casting.manager->sessions.lock())->emplace("connecting", connecting);
  (*casting.manager->sessions.lock())->emplace("moved", moved);
  EXPECT_EQ(casting.status("connecting").error().code, "cast-session-connecting");
  EXPECT_EQ(casting.status("moved").error().code, "cast-network-changed-remote-stop-unconfirmed");
  // Asked twice on purpose: the first answer must not drop the session, or the second would be
  // "cast-session-not-owned".
  EXPECT_EQ(casting.status("moved").error().code, "cast-network-changed-remote-stop-unconfirmed");
  // False means the remote stop was not confirmed, yet the entry is removed all the same: the
  // count below is 1, the "connecting" session.
  EXPECT_EQ(casting.stop("moved"), false);  // the receiver of another network is not contacted
  EXPECT_EQ(casting.sessions(), 1u);
  EXPECT_EQ(casting.stop("connecting"), true);  // nothing connected, nothing plays
}

// A plain TEST without the fixture, as it needs no network and so also runs where the others are
// skipped.
TEST(CastCors, AcceptsOnlyTheReceiverOriginOrAStar) {
  const std::string origin = "https://receiver.test";
  struct Row {
    std::optional<std::string_view> header;
    bool allowed;
  };
  // Blanks and tabs around the value are trimmed, but the rest must match byte for byte: a
  // trailing slash, another letter case, a control character or a second origin in the list each
  // fail, as do an empty and an absent header.
  for (const Row& row : {Row{"*", true}, Row{"  https://receiver.test\t", true}, Row{" * ", true},
                         Row{"https://receiver.test/", false}, Row{"HTTPS://receiver.test", false},
                         Row{std::nullopt, false}, Row{"https://receiver.test\x01", false},
                         Row{"https://receiver.test https://other.test", false}, Row{"", false}}) {
    EXPECT_EQ(media_cors_allows_receiver(row.header, origin), row.allowed) << (row.header ? *row.header : "absent");
  }
}

}  // namespace
}  // namespace zorvex::sharing::casting
