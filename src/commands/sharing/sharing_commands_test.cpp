/*
 * Runs the sharing commands by name against a fake application in which each test registers just
 * the owners it needs. Sessions and shares are mostly written straight into those owners, so the
 * tests can step through states without a network; only the last test starts a real server, on the
 * loopback address. The helper answer_on gives the bare value or code, while outcome_on puts "ok:
 * " or "error: " in front, which matters where the two could be confused.
 */
#include "commands/sharing/sharing_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/casting/cast_sessions.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::sharing_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;
using zorvex::testing::outcome_on;

TEST(SharingCommands, NearbyStatusAndStopAnswerWithoutAShare) {
  FakeApp app;
  // The test keeps its own pointer to the owner, so it can place a share inside without opening
  // one.
  auto nearby = std::make_shared<sharing::nearby_download::NearbyOwner>();
  app.manage(nearby);
  **nearby->share.lock() = sharing::nearby_download::NearbyShare{
      .url = "http://192.168.0.4:8080/424242",
      .expires = std::chrono::steady_clock::now() + std::chrono::seconds(600)};
  // Only this part is compared, because the remaining time in the same answer changes from run to
  // run.
  EXPECT_NE(answer_on(app, "nearby_status").find(R"("active":true,"url":"http://192.168.0.4:8080/424242")"),
            std::string::npos);
  EXPECT_EQ(answer_on(app, "nearby_stop"), "null");
  EXPECT_EQ(answer_on(app, "nearby_stop"), "null");  // nothing left to stop: still null
  // The whole text is compared, which pins the names and their order and shows that no part of the
  // stopped share is left over.
  EXPECT_EQ(answer_on(app, "nearby_status"),
            R"({"active":false,"url":null,"expiresInMs":0,"visitors":0,"downloads":0,"completed":0,"ended":null,"checkIn":null})");
  const auto events = app.emitted();
  // Two stops give two events, although the second found nothing to stop.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("nearby-share-changed"), std::string("null")));
}

TEST(SharingCommands, CastCancelDiscoveryRemembersAnIdNotYetBegun) {
  FakeApp app;
  auto casting = std::make_shared<sharing::casting::CastingManager>();
  app.manage(casting);
  EXPECT_EQ(answer_on(app, "cast_cancel_discovery", R"({"requestId":"cast-1"})"), "null");
  // The id is checked for its form too, so one with a space is refused and not remembered.
  EXPECT_EQ(answer_on(app, "cast_cancel_discovery", R"({"requestId":"no spaces"})"), "cast-discovery-invalid-request");
  // The discovery starts after its cancel and has to fail at once.
  EXPECT_EQ(sharing::casting::begin_cast_discovery(casting, "cast-1").error().code, "cast-discovery-canceled");
}

TEST(SharingCommands, TelevisionCommandsAnswerThatThisBuildHasNoBridge) {
  FakeApp app;
  app.manage(std::make_shared<sharing::nearby_download::NearbyOwner>());
  EXPECT_EQ(answer_on(app, "tv_find"), "tv-unavailable");
  EXPECT_EQ(answer_on(app, "tv_forget"), "tv-unavailable");
  EXPECT_EQ(answer_on(app, "tv_status"), "tv-unavailable");
  EXPECT_EQ(answer_on(app, "tv_get_helper"), "tv-unavailable");
  // Disconnecting succeeds without a bridge, as there is no connection to end.
  EXPECT_EQ(answer_on(app, "tv_disconnect"), "null");
  EXPECT_EQ(answer_on(app, "tv_connect", R"({"host":"192.168.1.20"})"), "tv-unavailable");
  // The address is judged before the bridge is needed: this public one gets its own code, while
  // the private one above gets as far as the missing bridge.
  EXPECT_EQ(answer_on(app, "tv_connect", R"({"host":"203.0.113.5"})"), "tv-address");
  // A tab in the name does not stop the request, which fails only for want of a bridge.
  EXPECT_EQ(answer_on(app, "tv_pair_start", R"({"host":"10.0.0.2","name":"Living\troom"})"), "tv-unavailable");
  // A code of seventeen digits is refused by its form, before the missing bridge could be noticed.
  EXPECT_EQ(answer_on(app, "tv_pair_finish", R"({"code":"12345678901234567"})"), "tv-pair-wrong-code");
}

TEST(SharingCommands, SendingTheProgramToATelevisionStartsTheNearbyShareFirst) {
  FakeApp app;
  app.manage(std::make_shared<command_frame::NativeState>());
  auto nearby = std::make_shared<sharing::nearby_download::NearbyOwner>();
  app.manage(nearby);
  // This test program is a development build: the share's own refusal, before any bridge.
  EXPECT_EQ(outcome_on(app, "tv_send_zorv"), "error: share-app-development");
  EXPECT_EQ(outcome_on(app, "tv_open_zorv"), "error: share-app-development");
  // A running share is reused; its link and a check-in token reach the bridge, which is absent.
  **nearby->share.lock() = sharing::nearby_download::NearbyShare{
      .url = "http://192.168.0.4:8080/424242",
      .expires = std::chrono::steady_clock::now() + std::chrono::seconds(600)};
  // The code changes from the development refusal to the missing bridge, which shows that the
  // active share was taken before the identity check.
  EXPECT_EQ(outcome_on(app, "tv_send_zorv"), "error: tv-unavailable");
  EXPECT_EQ(outcome_on(app, "tv_open_zorv"), "error: tv-unavailable");
  // The failed sending must not end a share that was already running.
  EXPECT_TRUE(nearby_status_snapshot(*nearby).active);
}

TEST(SharingCommands, CastSessionCommandsReadTheirArgumentsAndKnowOnlyTheirSessions) {
  FakeApp app;
  auto casting = std::make_shared<sharing::casting::CastingManager>();
  casting->playback = std::make_shared<sharing::casting::CastPlaybackServices>();
  app.manage(casting);
  // The manager has its playback services but no session, so any id is foreign to it.
  EXPECT_EQ(outcome_on(app, "cast_status", R"({"sessionId":"s-1"})"), "error: cast-session-not-owned");
  EXPECT_EQ(outcome_on(app, "cast_stop", R"({"sessionId":"s-1"})"), "error: cast-session-not-owned");
  // The selection lacks its content type, and the error has to name that field. The search is for
  // the name only, so the rest of the wording is free.
  EXPECT_NE(answer_on(app, "cast_start", R"({"deviceId":"d","sessionId":"s","allowHttp":false,)"
                                         R"("selection":{"id":"1","name":"n","url":"https://a.test/"}})")
                .find("contentType"),
            std::string::npos);
}

TEST(SharingCommands, FavoritesCommandsFollowTheSessionsPhase) {
  FakeApp app;
  auto owner = std::make_shared<sharing::favorites::Owner>();
  app.manage(owner);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string args = R"({"id":")" + id + R"("})";
  // No session has been claimed yet, so the status is idle, and the approval below has nothing to
  // approve.
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"idle"})");
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"12345678"})"), "favorites-disconnected");
  // From here the test plays the part of the network exchange and moves the session through its
  // phases by hand.
  auto session = *sharing::favorites::claim_favorites_session(*owner, id);
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"waiting"})");

  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Pairing, "12345678", {}});
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"pairing","code":"12345678"})");
  // The wrong code gets the same answer as a missing session, and the flag checked next must still
  // be unset.
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"87654321"})"), "favorites-disconnected");
  EXPECT_FALSE(session->approved.load());
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"12345678"})"), "null");
  EXPECT_TRUE(session->approved.load());

  **session->received.lock() = R"({"list":"a \"quoted\" name"})";
  EXPECT_EQ(answer_on(app, "favorites_take", args), "null");  // not received yet
  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Received, {}, {}});
  // The received text already has escaped quotes, and writing it as a JSON string escapes it once
  // more: each \" inside the list becomes \\\" in the answer.
  EXPECT_EQ(answer_on(app, "favorites_take", args), R"("{\"list\":\"a \\\"quoted\\\" name\"}")");
  EXPECT_EQ(answer_on(app, "favorites_take", args), "null");  // handed over once

  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Failed, {}, "favorites-session-expired"});
  // The failed phase carries a reason and no code member; the unused one is left out, not written
  // as null.
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"failed","reason":"favorites-session-expired"})");
  // This id differs from the session's in its first character only.
  EXPECT_EQ(answer_on(app, "favorites_stop", R"({"id":"1f8fad5b-d9cb-469f-a165-70867728950e"})"), "null");
  EXPECT_FALSE(session->canceled.load());  // another id: nothing ends
  EXPECT_EQ(answer_on(app, "favorites_stop", args), "null");
  EXPECT_TRUE(session->canceled.load());
  // The stopped session no longer shows its failed phase, and the id is idle again.
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"idle"})");
}

TEST(SharingCommands, FavoritesSendRefusesBadArgumentsBeforeClaimingASession) {
  FakeApp app;
  auto owner = std::make_shared<sharing::favorites::Owner>();
  app.manage(owner);
  app.manage(std::make_shared<command_frame::NativeState>());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The payload is a run of one letter, so its length in the request equals the given byte count.
  const auto send = [&](const std::string& session, const std::string& address, std::size_t bytes) {
    return outcome_on(app, "favorites_send", R"({"id":")" + session + R"(","address":")" + address +
                                                 R"(","payload":")" + std::string(bytes, 'x') + R"("})");
  };
  struct Case {
    std::string address;
    std::size_t bytes;
    std::string outcome;
  };
  // The addresses fail one rule each: port 0, a public address, a link-local one, a space before
  // or after, a malformed number, a host name, a port above 65535 and a signed port. The last two
  // rows have a good address but a payload that is empty or one byte over 1,048,576.
  const Case cases[] = {
      {"192.168.1.20:0", 10, "error: favorites-invalid-address"},
      {"8.8.8.8:5000", 10, "error: favorites-invalid-address"},
      {"[fe80::1]:5000", 10, "error: favorites-invalid-address"},
      {" 10.0.0.7:41000", 10, "error: favorites-invalid-address"},
      {"10.0.0.7:41000 ", 10, "error: favorites-invalid-address"},
      {"010.0.0.7x:41000", 10, "error: favorites-invalid-address"},
      {"receiver.local:41000", 10, "error: favorites-invalid-address"},
      {"10.0.0.7:65536", 10, "error: favorites-invalid-address"},
      {"10.0.0.7:+4100", 10, "error: favorites-invalid-address"},
      {"10.0.0.7:41000", 0, "error: favorites-list-too-large"},
      {"10.0.0.7:41000", 1'048'577, "error: favorites-list-too-large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(id, c.address, c.bytes), c.outcome) << c.address << " with " << c.bytes << " bytes";
    // The status must still be idle after each refusal, so a bad request cannot block a later good
    // one.
    EXPECT_EQ(answer_on(app, "favorites_status", R"({"id":")" + id + R"("})"), R"({"phase":"idle"})") << c.address;
  }
  // An id with a letter beyond "f" is refused by the claim. (A send that passes every check
  // connects, so it runs only in the exchange's own network namespace, favorites_exchange_test.)
  EXPECT_EQ(send("0f8fad5b-d9cb-469f-a165-70867728950g", "10.0.0.7:41000", 10), "error: favorites-network-unavailable");
  // Thirty-six hyphens are accepted by the claim, so an id need not be a real UUID. This session
  // now occupies the owner.
  const std::string hyphens(36, '-');
  ASSERT_TRUE(sharing::favorites::claim_favorites_session(*owner, hyphens));
  // A payload of exactly 1,048,576 bytes passes the size check, and the request ends at the claim
  // because another session is active. Without that session the command would go on to connect.
  EXPECT_EQ(send(id, "10.0.0.7:41000", 1'048'576), "error: favorites-session-active");
  EXPECT_EQ(outcome_on(app, "favorites_receive", R"({"id":")" + id + R"("})"), "error: favorites-session-active");
  // Stopping needs the id of the session that holds the owner; the id used for sending would leave
  // it in place.
  EXPECT_EQ(answer_on(app, "favorites_stop", R"({"id":")" + hyphens + R"("})"), "null");
  EXPECT_EQ(answer_on(app, "favorites_status", R"({"id":")" + hyphens + R"("})"), R"({"phase":"idle"})");
}

TEST(SharingCommands, StartAndStopServerRunTheLanShareServer) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel test runs out of each other's files.
  const auto dir = fs::temp_directory_path() / ("lan-commands-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // Makes a throwaway self-signed certificate and its key. This is an assertion that ends the
  // test, because nothing after it can work without the two files.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()),
            0);
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  auto lan = std::make_shared<sharing::lan::LanManager>();
  app.manage(state);
  app.manage(lan);
  // Port 0 lets the system pick a free port, which is why the expected address below has a number
  // pattern in that place.
  auto args = [&](const std::string& address) {
    return R"({"bindAddress":")" + address + R"(","port":0,"certPath":")" + cert + R"(","keyPath":")" + key +
           R"(","allowHttp":false})";
  };
  // A host name is refused by the command itself, the wildcard address below by the server start.
  // Neither leaves a server behind, since the third start succeeds.
  EXPECT_EQ(outcome_on(app, "start_server", args("localhost")), "error: lan-bind-address-invalid");
  EXPECT_EQ(outcome_on(app, "start_server", args("0.0.0.0")), "error: lan-interface-must-be-explicit-private-address");
  const auto started = outcome_on(app, "start_server", args("127.0.0.1"));
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(ok: \{"address":"https://127\.0\.0\.1:\d+","pairingSecret":"[0-9a-f]{64}"\})")))
      << started;
  // The second start fails with its own code, and the requests that follow still reach the first
  // server.
  EXPECT_EQ(outcome_on(app, "start_server", args("127.0.0.1")), "error: lan-already-running");
  EXPECT_TRUE(std::regex_match(outcome_on(app, "sharing_invite", R"({"controller":false})"), std::regex(R"(ok: "[0-9a-f]{64}")")));
  // Two equal ids without labels fail, while the next request, with one id and its label, gets an
  // invitation code.
  EXPECT_EQ(outcome_on(app, "sharing_invite", R"({"controller":true,"channelIds":["x","x"]})"),
            "error: controller-labels-invalid");
  EXPECT_TRUE(std::regex_match(
      outcome_on(app, "sharing_invite", R"({"controller":true,"channelIds":["x"],"channelLabels":[{"id":"x","name":"News"}]})"),
      std::regex(R"(ok: "[0-9a-f]{64}")")));
  EXPECT_EQ(outcome_on(app, "sharing_viewers"), "ok: []");
  EXPECT_EQ(outcome_on(app, "next_remote_control"), "ok: null");
  const auto published = outcome_on(app, "sharing_publish", R"({"url":"https://stream.example/a.m3u8"})");
  EXPECT_TRUE(std::regex_match(published, std::regex(R"(ok: \{"revision":1,"mediaId":"[0-9a-f]{64}"\})"))) << published;
  // Preserving keeps revision 1 from the publication above; the next change leaves the flag out
  // and the revision falls to 0.
  EXPECT_EQ(outcome_on(app, "sharing_selection_changed", R"({"generation":4,"preservePublication":true})"),
            R"(ok: {"generation":4,"publicationRevision":1})");
  EXPECT_EQ(outcome_on(app, "sharing_selection_changed", R"({"generation":5})"),
            R"(ok: {"generation":5,"publicationRevision":0})");
  // The closing brace is left off so that each use can add its own fields. The id has sixty-four
  // characters, but no controller ever sent it.
  const auto unknown = std::string(R"({"commandId":")") + std::string(64, 'a') + R"(")";
  EXPECT_EQ(outcome_on(app, "remote_control_active", unknown + "}"), "ok: false");
  // The same question as remote_control_allows, asked through the command's second name.
  EXPECT_EQ(outcome_on(app, "sharing_control_allows", unknown + R"(,"channelId":"x"})"), "ok: false");
  EXPECT_EQ(outcome_on(app, "acknowledge_remote_control", unknown + R"(,"applied":true})"), "ok: false");
  EXPECT_EQ(outcome_on(app, "sharing_revoke", R"({"viewerId":"nobody"})"), "ok: null");
  EXPECT_EQ(state->operations->in_flight(), 0u);  // the identity job's operation ended with it
  EXPECT_EQ(outcome_on(app, "stop_server"), "ok: null");
  // Stopping again is no error, even though the manager is still registered.
  EXPECT_EQ(outcome_on(app, "stop_server"), "ok: null");
  // After the stop, viewers and the next command are errors, while the question about a channel is
  // still answered with false.
  EXPECT_EQ(outcome_on(app, "sharing_viewers"), "error: lan-not-running");
  EXPECT_EQ(outcome_on(app, "next_remote_control"), "error: lan-not-running");
  EXPECT_EQ(outcome_on(app, "remote_control_allows", unknown + R"(,"channelId":"x"})"), "ok: false");
  // With closing set, a start that would otherwise succeed must be refused.
  state->closing->store(true);
  EXPECT_EQ(outcome_on(app, "start_server", args("127.0.0.1")), "error: application-closing");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorvex::sharing_commands
