// The Chromecast client against the test receiver (cast_test_receiver.h) on a private address
// inside the test's own network namespace: the whole life of a cast, the heartbeat, the stall
// rule, a receiver that refuses, stalls mid-handshake or sends an oversized frame.
#include "sharing/casting/chromecast_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "sharing/casting/cast_test_network.h"
#include "sharing/casting/cast_test_receiver.h"
#include "shell/await_in_test.h"

namespace zorvex::sharing::casting {
namespace {

namespace asio = boost::asio;
using sharing::testing::TestCastReceiver;
using sharing::testing::TestReceiverOptions;
using zorvex::testing::await_in_test;
using Kind = CastPlaybackState::Kind;

const asio::ip::address kLan = asio::ip::make_address(sharing::testing::kTestLanAddress);

// Base for the tests that open real sockets: each runs only once the test network has been
// entered. The address-refusal test below is a plain TEST, because it fails before a socket is
// needed and so runs without root too.
class ChromecastClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on the
    // private address being there.
    if (!sharing::testing::enter_test_network()) GTEST_SKIP() << "no network namespace (needs root)";
  }
};

// The media each launching test casts. The "&" in the title is deliberate: the LOAD check further
// down expects it unchanged in the JSON, so XML-style escaping creeping in here would show.
CastLoadRequest channel_load() {
  return {.content_id = "http://10.231.0.1:9/media/" + std::string(64, 'a'), .content_type = "application/x-mpegURL",
          .title = "Channel & Co"};
}

TEST(ChromecastClientAddress, RefusesEveryAddressOutsideThePrivateRangesBeforeAnyNetworkActivity) {
  for (const char* address : {"169.254.1.1", "127.0.0.1", "8.8.8.8", "172.32.0.1", "100.64.0.1", "fe80::1", "::1",
                              "::ffff:192.168.1.20", "2001:4860::8888"}) {
    // The coroutine reads its captures through the lambda object, so the lambda has to outlive it.
    // Keeping it in a named local until await_in_test returns ensures that; a temporary lambda
    // would leave the captures dangling. The other tests follow the same pattern.
    auto task = [&]() -> asio::awaitable<std::string> {
      auto connected = co_await connect_chromecast("sender", asio::ip::make_address(address), 8009);
      co_return connected ? std::string("connected") : connected.error().code;
    };
    EXPECT_EQ(await_in_test(task()), "cast-device-address-refused") << address;
  }
}

// Runs one cast from connect to stop, checking the connection's own state after each step, then
// checks what the receiver recorded once the coroutine has finished.
TEST_F(ChromecastClient, LaunchesLoadsPollsAndStopsWithTheMessagesAReceiverExpects) {
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  auto task = [&]() -> asio::awaitable<void> {
    auto connection = co_await connect_chromecast("sender-1", kLan, receiver.port());
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().code);
    if (!connection) co_return;
    EXPECT_EQ(connection->request_counter(), 1u);  // CONNECT counts, without a requestId
    const auto status = co_await cast_receiver_status(*connection);
    EXPECT_TRUE(status && status->contains("applications"));
    // CONNECT took number 1 without showing it, so this first GET_STATUS carries requestId 2,
    // which the check on messages[1] below confirms from the receiver's side.
    EXPECT_EQ(connection->request_counter(), 2u);
    const auto launched = co_await launch_chromecast_media(*connection, channel_load());
    EXPECT_TRUE(launched) << (launched ? "" : launched.error().code);
    EXPECT_EQ(connection->transport_id(), "session-1-transport");
    EXPECT_EQ(connection->session_id(), "session-1");
    const auto polled = co_await cast_media_status(*connection);
    // The remote session id is the media session id as text: the same 7 must come back as the
    // number in the media STOP.
    EXPECT_TRUE(polled && *polled == (CastPlaybackState{Kind::playing, "7"}));
    EXPECT_EQ(connection->on_screen(), OnScreen::yes);
    EXPECT_TRUE(co_await stop_cast_playback(*connection));
    EXPECT_TRUE(connection->session_ended());
    const auto after = co_await cast_media_status(*connection);  // answered without a message
    EXPECT_TRUE(after && after->kind == Kind::ended);
  };
  await_in_test(task());

  const auto messages = receiver.received();
  // The flow adds up to nine: CONNECT, the explicit GET_STATUS, the launch's own GET_STATUS,
  // LAUNCH, the application CONNECT, LOAD, the poll's GET_STATUS and two STOPs. The assertion also
  // guards the indexing that follows.
  ASSERT_GE(messages.size(), 9u);
  EXPECT_EQ(messages[0].namespace_, kCastConnectionNamespace);
  EXPECT_EQ(messages[0].type(), "CONNECT");
  EXPECT_FALSE(messages[0].payload.as_object().contains("requestId"));
  EXPECT_EQ(messages[1].payload.as_object().at("requestId"), 2);
  const auto loads = receiver.received_of("LOAD");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].destination, "session-1-transport");
  // Compares serialized text, and Boost.JSON keeps insertion order, so adding the same keys in
  // another order fails here even though the object would mean the same.
  EXPECT_EQ(boost::json::serialize(loads[0].payload.as_object().at("media")),
            R"({"contentId":"http://10.231.0.1:9/media/)" + std::string(64, 'a') +
                R"(","contentType":"application/x-mpegURL","metadata":{"metadataType":0,"title":"Channel & Co"},"streamType":"LIVE"})");
  EXPECT_EQ(loads[0].payload.as_object().at("autoplay"), true);
  // The application CONNECT precedes LOAD; the stop sends media STOP then receiver STOP.
  const auto stops = receiver.received_of("STOP");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].namespace_, kCastMediaNamespace);
  // The media STOP names the media session and the receiver STOP names the application session;
  // mixing up the two ids would address the wrong thing.
  EXPECT_EQ(stops[0].payload.as_object().at("mediaSessionId"), 7);
  EXPECT_EQ(stops[1].namespace_, kCastReceiverNamespace);
  EXPECT_EQ(stops[1].payload.as_object().at("sessionId"), "session-1");
  for (const auto& message : messages) EXPECT_EQ(message.source, "sender-1");
}

// Starts with another session's application already running and makes the receiver report
// buffering once, so the launch has to clear the old session and then ask again before it may
// succeed.
TEST_F(ChromecastClient, StopsARunningDefaultMediaReceiverBeforeLaunchingAndWaitsThroughBuffering) {
  TestCastReceiver receiver(sharing::testing::kTestLanAddress,
                            TestReceiverOptions{.media_running = true, .buffering_statuses = 1});
  auto task = [&]() -> asio::awaitable<Result<void>> {
    auto connection = co_await connect_chromecast("sender-2", kLan, receiver.port());
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await launch_chromecast_media(*connection, channel_load());
  };
  const auto launched = await_in_test(task());
  ASSERT_TRUE(launched) << launched.error().code;
  std::vector<std::string> order;
  for (const auto& message : receiver.received()) {
    // Both CONNECTs are left out so that the exact comparison covers only the commands and their
    // order.
    if (message.namespace_ != kCastConnectionNamespace) order.push_back(message.type());
  }
  // A BUFFERING answer to LOAD: a media GET_STATUS after the quiet 2 s, then PLAYING.
  EXPECT_EQ(order, (std::vector<std::string>{"GET_STATUS", "STOP", "LAUNCH", "LOAD", "GET_STATUS"}));
  // The STOP must carry the id found in the receiver's status, since this sender has no session of
  // its own yet.
  EXPECT_EQ(receiver.received_of("STOP")[0].payload.as_object().at("sessionId"), "old-session");
}

TEST_F(ChromecastClient, ReceiverRefusalsAndHostileAnswersEndWithTheirCodes) {
  struct Case {
    const char* name;
    TestReceiverOptions options;
    const char* code;
  };
  // Each row makes the receiver fail at a different stage: during the handshake, in a frame it
  // sends, or in its answer to LAUNCH. The code must reach the caller unchanged from whichever
  // call met the failure.
  for (const Case& row : {Case{"launch error", {.launch_error = true}, "cast-receiver-launch-refused"},
                          Case{"frame over 65,536 bytes", {.oversized_frame = true}, "cast-frame-limit"},
                          Case{"stall before the handshake", {.stall_handshake = true}, "cast-tls-timeout"}}) {
    TestCastReceiver receiver(sharing::testing::kTestLanAddress, row.options);
    const auto started = std::chrono::steady_clock::now();
    auto task = [&]() -> asio::awaitable<Result<void>> {
      auto connection = co_await connect_chromecast("sender-3", kLan, receiver.port());
      if (!connection) co_return std::unexpected(connection.error());
      co_return co_await launch_chromecast_media(*connection, channel_load());
    };
    const auto outcome = await_in_test(task());
    // Must be an ASSERT: the next line reads error(), which is not valid on a successful result. A
    // row that wrongly succeeds therefore ends the loop.
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error().code, row.code) << row.name;
    // The stalled handshake is the slow row: it ends at the 3 s step limit, leaving about 2 s of
    // slack. Raising kCastStepLimit to 5 s or more would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << row.name;
  }
}

TEST_F(ChromecastClient, AnswersPingsInsideAndEndsWaitsAtTheCallersDeadline) {
  TestCastReceiver receiver(sharing::testing::kTestLanAddress, TestReceiverOptions{.ping_before_status = true});
  auto task = [&]() -> asio::awaitable<void> {
    auto connection = co_await connect_chromecast("sender-4", kLan, receiver.port());
    EXPECT_TRUE(connection);
    if (!connection) co_return;
    const auto status = co_await cast_receiver_status(*connection);
    EXPECT_TRUE(status);
    // Nothing more comes: the caller's deadline ends the read.
    connection->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    // The read has no limit of its own, so only the 300 ms deadline set above can end it while the
    // receiver is silent.
    const auto nothing = co_await read_cast_frame(*connection);
    EXPECT_TRUE(!nothing && nothing.error().code == "cast-deadline");
    // Never launched: a poll answers "cast-not-loaded", a stop has nothing to stop.
    connection->set_deadline(std::nullopt);
    // The deadline had to be cleared first: once passed, it would end every later wait at once and
    // hide the codes checked here.
    const auto polled = co_await cast_media_status(*connection);
    EXPECT_TRUE(!polled && polled.error().code == "cast-not-loaded");
    // True here does not mean that a STOP was sent; the empty STOP list at the end of the test
    // shows that none was.
    EXPECT_TRUE(co_await stop_cast_playback(*connection));
  };
  await_in_test(task());
  // Waits for the PONGs instead of just reading the record, since the client's write can complete
  // before the receiver has read the frame.
  const auto pongs = receiver.await_of("PONG", 2);
  ASSERT_EQ(pongs.size(), 2u);  // one PING before each of the two receiver statuses
  for (const auto& pong : pongs) {
    EXPECT_EQ(pong.destination, "receiver-0");
    EXPECT_EQ(pong.namespace_, kCastHeartbeatNamespace);
  }
  EXPECT_TRUE(receiver.received_of("STOP").empty());  // nothing of ours was loaded
}

// Polls through four phases: time advancing, frozen, advancing again, and media ended by the
// receiver. The counts follow kCastStallBuffering (3) and kCastStallEnded (15).
TEST_F(ChromecastClient, StallRuleTurnsAFrozenPlaybackTimeIntoBufferingThenEnded) {
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  auto task = [&]() -> asio::awaitable<std::vector<Kind>> {
    std::vector<Kind> kinds;
    auto connection = co_await connect_chromecast("sender-5", kLan, receiver.port());
    // A failed connect or launch returns the empty list, which then differs from the expected one
    // and fails the test.
    if (!connection || !co_await launch_chromecast_media(*connection, channel_load())) co_return kinds;
    for (int poll = 0; poll < 2; ++poll) kinds.push_back((*co_await cast_media_status(*connection)).kind);
    receiver.set_advancing(false);
    for (int poll = 0; poll < 15; ++poll) kinds.push_back((*co_await cast_media_status(*connection)).kind);
    receiver.set_advancing(true);
    // An "ended" that comes from the stall rule is not final: the connection can still be polled,
    // and one advancing time brings back playing.
    kinds.push_back((*co_await cast_media_status(*connection)).kind);
    receiver.end_media_remotely();
    kinds.push_back((*co_await cast_media_status(*connection)).kind);
    co_return kinds;
  };
  const auto kinds = await_in_test(task());
  // Two polls while time advances plus the first two frozen ones, which stay below the threshold
  // of 3. Frozen polls 3 to 14 then give twelve bufferings and the fifteenth gives ended, so 2 +
  // 12 + 1 accounts for all 15.
  std::vector<Kind> expected{Kind::playing, Kind::playing, Kind::playing, Kind::playing};
  for (int stall = 3; stall <= 14; ++stall) expected.push_back(Kind::buffering);
  expected.push_back(Kind::ended);     // the fifteenth unchanged time
  expected.push_back(Kind::playing);   // time moves again
  expected.push_back(Kind::ended);     // IDLE with a reason
  EXPECT_EQ(kinds, expected);
}

TEST_F(ChromecastClient, KnownReceiverRegistrationNeedsAMatchingReceiverStatus) {
  TestCastReceiver receiver(sharing::testing::kTestLanAddress);
  EXPECT_TRUE(await_in_test(register_known_receiver(kLan, receiver.port())));
  // Both receivers live at the same address and differ only by port. This one never completes the
  // handshake, so registration fails with the connect step's own code before any status is
  // requested.
  TestCastReceiver stalled(sharing::testing::kTestLanAddress, TestReceiverOptions{.stall_handshake = true});
  const auto refused = await_in_test(register_known_receiver(kLan, stalled.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "cast-tls-timeout");
}

}  // namespace
}  // namespace zorvex::sharing::casting
