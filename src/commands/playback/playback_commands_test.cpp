// The playback commands through the real command table: argument refusals in order, the viewing
// flag and its closing rules, and the settings commands against a ready database.
#include "commands/playback/playback_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/storage_writer_lock.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "playback/native_live.h"
#include "playback/ts_test_packets.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"

namespace zorvex::playback_commands {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// Thirty-two hex digits. make_ready(true) stores this id in the vault table, which makes it an
// account that a settings write accepts.
constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";

// The text of the one reply, waiting for replies that come from runtime tasks.
std::string answer(FakeApp& app, std::string_view name, std::string_view args = "{}") {
  RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  // The limit turns a command that never answers into a readable mismatch instead of a test that
  // hangs.
  if (!recorded.wait_for_reply(std::chrono::seconds(10))) return "<no reply>";
  // A command must answer once. A second reply recorded by now yields a text of its own, so the
  // comparison fails even if the first reply was right.
  return recorded.replies->size() == 1 ? recorded.replies->at(0).text : "<several replies>";
}

// An app with the frame's state but no database, so storage commands answer storage-initializing
// until make_ready has run. The scratch directory is declared first and so destroyed last, after
// the app and the state that may still use its files.
struct Fixture {
  database::testing::ScratchDirectory scratch;
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();

  Fixture() {
    // The app and the test share this object: a test sets closing or reads the operation count
    // through state, and the commands see the same values.
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    // The viewing flag belongs to the whole process, so it is cleared here and again in the
    // destructor; otherwise one test's switch would carry over into the next.
    database::viewing_active() = false;
  }
  ~Fixture() { database::viewing_active() = false; }
  void make_ready(bool with_vault) {
    auto ready = archives::testing::prepare_database_in(scratch.path());
    // A failed ASSERT leaves only this function, not the test that called it, and it is the reason
    // the function returns void. The test goes on and then fails on its replies.
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    // The vault table decides which refusal an account write can meet: without it
    // account-sign-in-required, with it account-not-found for an id that is not listed.
    if (!with_vault) return;
    auto connection = database::testing::open_raw(scratch.database());
    database::testing::exec(connection, "CREATE TABLE account_vault_meta_v1(id TEXT PRIMARY KEY);"
                                        "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(kAccount) + "')");
  }
};

// Compared as whole text, so the order of the keys counts. This state keeps its record's order,
// unlike the sorted diagnostics, and foreground is false here but null there.
constexpr std::string_view kWakeOn =
    R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":true,"foreground":false,)"
    R"("windowKeepScreenOn":null,"webViewKeepScreenOn":null,"decorKeepScreenOn":null,"platform":"linux"})";
// Differs from kWakeOn in requestedActive alone.
constexpr std::string_view kWakeOff =
    R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":false,"foreground":false,)"
    R"("windowKeepScreenOn":null,"webViewKeepScreenOn":null,"decorKeepScreenOn":null,"platform":"linux"})";
// The keys stand in byte order, which puts webViewKeepScreenOn before windowKeepScreenOn because
// "e" sorts before "i".
constexpr std::string_view kDiagnostics =
    R"({"adapterVersion":"viewing-wake-v1","decorKeepScreenOn":null,"foreground":null,"nodes":[],)"
    R"("platform":"linux","requestedActive":null,"schemaVersion":1,"truncated":false,)"
    R"("webViewKeepScreenOn":null,"windowKeepScreenOn":null})";

// No database is installed in this test, so a refusal that names an argument, and not
// storage-initializing, shows that the arguments were checked ahead of the storage.
TEST(PlaybackCommands, ArgumentRefusalsComeFirstAndInOrder) {
  Fixture f;
  struct Case {
    std::string command, args, starts_with;
  };
  // For write_viewing_settings the request is read before the requestId: with only an id the
  // refusal names request, and with only a good request it names requestId. The array [1] has too
  // few fields to be read at all, while [1,null,null,null] reads well and is refused for its
  // values. Schema version 2 takes that second path too.
  const std::vector<Case> cases = {
      {"set_viewing_active", "{}", "invalid args `active` for command `set_viewing_active`"},
      {"set_viewing_active", R"({"active":"yes"})", "invalid args `active` for command `set_viewing_active`"},
      {"acknowledge_back", "{}", "invalid args `requestId` for command `acknowledge_back`"},
      {"set_fullscreen", R"({"enabled":1})", "invalid args `enabled` for command `set_fullscreen`"},
      {"read_viewing_settings", "{}", "invalid args `requestId` for command `read_viewing_settings`"},
      {"write_viewing_settings", R"({"requestId":"r"})", "invalid args `request` for command `write_viewing_settings`"},
      {"write_viewing_settings", R"({"request":{"schemaVersion":1,"hideAdult":true,"more":1},"requestId":"r"})",
       "invalid args `request` for command `write_viewing_settings`"},
      {"write_viewing_settings", R"({"request":{"schemaVersion":1,"hideAdult":true}})",
       "invalid args `requestId` for command `write_viewing_settings`"},
      // The record reads as an object or as an array of its four fields, and its errors name it.
      {"write_viewing_settings", R"({"request":[1],"requestId":"r"})",
       "invalid args `request` for command `write_viewing_settings`: invalid length 1, expected struct Write with 4 "
       "elements"},
      {"write_viewing_settings", R"({"request":"fast","requestId":"r"})",
       "invalid args `request` for command `write_viewing_settings`: invalid type: string \"fast\", expected struct "
       "Write"},
      {"write_viewing_settings", R"({"request":{"schemaVersion":1,"accountId":"a","buffer":"Fast"},"requestId":"r"})",
       "invalid args `request` for command `write_viewing_settings`: unknown variant `Fast`, expected one of `fast`, "
       "`balanced`, `smooth`"},
      {"write_viewing_settings", R"({"request":[1,null,null,null],"requestId":"r"})", "viewing-settings-invalid"},
      // The shape check answers before the request id is registered or storage is looked at.
      {"write_viewing_settings", R"({"request":{"schemaVersion":2,"hideAdult":true},"requestId":"r"})",
       "viewing-settings-invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // Cases match by prefix, so most can leave out the parser's detail. The second call to answer
    // sits in the failure message and runs only when the check has failed.
    EXPECT_TRUE(answer(f.app, c.command, c.args).starts_with(c.starts_with)) << answer(f.app, c.command, c.args);
  }
  // One accepted call, showing that acknowledge_back needs neither storage nor an id it has seen
  // before.
  EXPECT_EQ(answer(f.app, "acknowledge_back", R"({"requestId":"any"})"), "null");
}

TEST(PlaybackCommands, FullscreenAsksTheCallingWindowAndMapsARefusal) {
  Fixture f;
  EXPECT_EQ(answer(f.app, "set_fullscreen", R"({"enabled":true})"), "null");
  f.state->closing->store(true);  // no closing check: leaving fullscreen must work while closing
  // From here the fake window reports failure to the command's callback.
  f.app.fullscreen_available = false;
  EXPECT_EQ(answer(f.app, "set_fullscreen", R"({"enabled":false})"), "fullscreen-unavailable");
  // The failed request is recorded as well, so it did reach the window under the caller's label
  // and was not stopped earlier by the closing flag.
  ASSERT_EQ(f.app.fullscreen_requests.size(), 2u);
  EXPECT_EQ(f.app.fullscreen_requests[0], (std::pair<std::string, bool>("main", true)));
  EXPECT_EQ(f.app.fullscreen_requests[1], (std::pair<std::string, bool>("main", false)));
}

TEST(PlaybackCommands, ViewingFlagFollowsEveryRequestAndClosingRefusesOnlyActivation) {
  Fixture f;
  EXPECT_EQ(answer(f.app, "set_viewing_active", R"({"active":true})"), kWakeOn);
  EXPECT_TRUE(database::viewing_active().load());
  // The diagnostics never read the flag.
  EXPECT_EQ(answer(f.app, "get_viewing_wake_diagnostics"), kDiagnostics);
  // The reply repeats the value this call asked for, and the flag is checked separately because
  // the reply is not read from it.
  EXPECT_EQ(answer(f.app, "set_viewing_active", R"({"active":false})"), kWakeOff);
  EXPECT_FALSE(database::viewing_active().load());

  f.state->closing->store(true);
  EXPECT_EQ(answer(f.app, "set_viewing_active", R"({"active":true})"), "application-closing");
  EXPECT_TRUE(database::viewing_active().load());  // set before the closing check
  EXPECT_EQ(answer(f.app, "get_viewing_wake_diagnostics"), "application-closing");
  EXPECT_EQ(answer(f.app, "set_viewing_active", R"({"active":false})"), kWakeOff);
  EXPECT_FALSE(database::viewing_active().load());
  // Nothing stays counted once the replies are in, neither for the answered calls nor for the
  // refused ones.
  EXPECT_EQ(f.state->operations->in_flight(), 0u);
}

TEST(PlaybackCommands, SettingsWriteAndReadThroughTheStorageFrame) {
  Fixture f;
  f.make_ready(true);
  // Nothing has been written yet, so this reply shows the defaults: adult content hidden and no
  // account with a buffer of its own.
  EXPECT_EQ(answer(f.app, "read_viewing_settings", R"({"requestId":"r1"})"),
            R"({"schemaVersion":1,"hideAdult":true,"accountBuffers":{}})");
  // One request changes both settings, and its reply is the full stored record, with the buffer
  // filed under the account id.
  EXPECT_EQ(answer(f.app, "write_viewing_settings",
                   R"({"request":{"schemaVersion":1,"hideAdult":false,"accountId":")" + std::string(kAccount) +
                       R"(","buffer":"smooth"},"requestId":"r2"})"),
            R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"smooth"}})");
  // The request also asks for hideAdult true, but the unknown account refuses it as a whole. The
  // next read still shows false and the one buffer stored before.
  EXPECT_EQ(answer(f.app, "write_viewing_settings",
                   R"({"request":{"schemaVersion":1,"hideAdult":true,"accountId":"00000000000000000000000000000000",)"
                   R"("buffer":"fast"},"requestId":"r3"})"),
            "account-not-found");
  EXPECT_EQ(answer(f.app, "read_viewing_settings", R"({"requestId":"r4"})"),
            R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"smooth"}})");
  // The ids were released: the same id serves again.
  EXPECT_EQ(answer(f.app, "read_viewing_settings", R"({"requestId":"r1"})"),
            R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"smooth"}})");
}

TEST(PlaybackCommands, SettingsAnswerTheAdmissionAndStorageCodes) {
  Fixture f;
  // Before start-up has installed the storage, the frame's own code.
  EXPECT_EQ(answer(f.app, "read_viewing_settings", R"({"requestId":"r"})"), "storage-initializing");
  f.make_ready(false);
  // The request leaves hideAdult out, which is allowed when it sets an account's buffer. It gets
  // past the shape check and is refused only because the database has no vault table.
  EXPECT_EQ(answer(f.app, "write_viewing_settings",
                   R"({"request":{"schemaVersion":1,"accountId":")" + std::string(kAccount) +
                       R"(","buffer":"fast"},"requestId":"r"})"),
            "account-sign-in-required");
  // Storage is ready by now, so the closing flag alone accounts for this refusal.
  f.state->closing->store(true);
  EXPECT_EQ(answer(f.app, "read_viewing_settings", R"({"requestId":"r"})"), "application-closing");
}

// The equivalent channels through the real table: the argument record's refusals, the storage
// codes, then the search's own answers on an empty catalog (revision 0, no guide).
TEST(PlaybackCommands, EquivalentLiveChannelsAnswerInTheStorageFrame) {
  Fixture f;
  struct Case {
    std::string args, reply;  // reply: exact, or a prefix ending in ": "
  };
  const std::string refused = "invalid args `query` for command `equivalent_live_channels`: ";
  // The catalog revision has to be a string: the number 12 is refused, "0" is taken. Only the last
  // query is well formed, so it alone gets as far as the storage frame.
  const std::vector<Case> before_ready = {
      {"{}", refused},
      {R"({"query":{"channelId":"a","catalogRevision":12}})", refused},
      {R"({"query":{"channelId":"a","catalogRevision":"0","more":1}})", refused},
      {R"({"query":{"channelId":"a","catalogRevision":"0"}})", "storage-initializing"},
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      const std::string reply = answer(f.app, "equivalent_live_channels", c.args);
      // The ending tells the two kinds apart, so an exact reply in these tables must not end in a
      // colon and a space.
      if (c.reply.ends_with(": ")) {
        EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
      } else {
        EXPECT_EQ(reply, c.reply);
      }
    }
  };
  check(before_ready);
  // Looks at the detail that check has matched only by prefix: the refusal names the unknown field
  // and the two that are accepted.
  EXPECT_NE(answer(f.app, "equivalent_live_channels", R"({"query":{"channelId":"a","catalogRevision":"0","more":1}})")
                .find("unknown field `more`, expected `channelId` or `catalogRevision`"),
            std::string::npos);
  f.make_ready(false);
  auto connection = database::testing::open_raw(f.scratch.database());
  // The revision is read from the database just prepared, so the cases below follow the stored
  // number instead of assuming one.
  const auto stored = database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata");
  ASSERT_TRUE(stored.has_value());
  const std::string current = std::to_string(*stored);
  const std::string query = R"({"query":{"channelId":"a","catalogRevision":")";
  // With a stored revision of 0, "0" is current, "1" is stale, and "00" is invalid for its leading
  // zero although it is the same number. The current query is answered with the selected channel
  // itself as the only candidate, and validUntilMs is null as there is no guide to take an end
  // from.
  const std::vector<Case> ready = {
      {query + current + R"("}})",
       R"({"channelId":"a","catalogRevision":")" + current + R"(","validUntilMs":null,"candidates":["a"]})"},
      {query + std::to_string(*stored + 1) + R"("}})", "equivalent-source-stale"},
      {query + "0" + current + R"("}})", "equivalent-source-invalid"},
      {R"({"query":{"channelId":"","catalogRevision":")" + current + R"("}})", "equivalent-source-invalid"},
  };
  check(ready);
  f.state->closing->store(true);
  // The query is well formed and the database is ready, which leaves closing as the reason for the
  // refusal.
  EXPECT_EQ(answer(f.app, "equivalent_live_channels", R"({"query":{"channelId":"a","catalogRevision":"0"}})"),
            "application-closing");
  EXPECT_EQ(f.state->operations->in_flight(), 0u);
}

// The paid equivalents through the real table: the query as an object or as four strings, its
// refusals, and the storage codes of a main database without account tables.
TEST(PlaybackCommands, EquivalentPaidChannelsReadTheQueryAndAnswerInTheStorageFrame) {
  Fixture f;
  const std::string refused = "invalid args `query` for command `equivalent_paid_channels`: ";
  const std::string object = R"({"query":{"accountId":"a","accountRevision":"3","mediaRevision":"7","channelId":"c"}})";
  // Four ways to miss the record: no query, an array with three of the four fields, a number where
  // a revision string belongs, and a field the record does not have.
  for (const std::string& args : {std::string("{}"), std::string(R"({"query":["a","3","7"]})"),
                                 std::string(R"({"query":{"accountId":"a","accountRevision":3,"mediaRevision":"7","channelId":"c"}})"),
                                 std::string(R"({"query":{"accountId":"a","accountRevision":"3","mediaRevision":"7","channelId":"c","x":1}})")}) {
    EXPECT_TRUE(answer(f.app, "equivalent_paid_channels", args).starts_with(refused)) << args;
  }
  EXPECT_EQ(answer(f.app, "equivalent_paid_channels", object), "storage-initializing");
  f.make_ready(false);
  EXPECT_EQ(answer(f.app, "equivalent_paid_channels", object), "equivalent-source-storage");  // no account tables
  // The array is read in the order accountId, accountRevision, mediaRevision, channelId, and gets
  // exactly as far as the object did.
  EXPECT_EQ(answer(f.app, "equivalent_paid_channels", R"({"query":["a","3","7","c"]})"), "equivalent-source-storage");
  // An account revision of 0 is refused before the search meets the missing tables: same database,
  // but invalid in place of storage.
  EXPECT_EQ(answer(f.app, "equivalent_paid_channels", R"({"query":["a","0","7","c"]})"), "equivalent-source-invalid");
  f.state->closing->store(true);
  EXPECT_EQ(answer(f.app, "equivalent_paid_channels", object), "application-closing");
  EXPECT_EQ(f.state->operations->in_flight(), 0u);
}

// An open of the live relay's address passes while that session serves it, and is refused once
// the session is gone; the reply of a request that passes is always "native-video-unavailable".
TEST(PlaybackCommands, NativeVideoComparesAnOpenWithTheLiveSessionsAddress) {
  Fixture f;
  auto live = std::make_shared<playback::NativeLive>();
  f.app.manage(live);
  const std::string relay = "http://127.0.0.1:40500/live/index.m3u8";
  // The request's session is 4 while the live session set below is 1. The open still passes there,
  // so the address is what gets compared and not the number.
  const std::string open = R"({"request":{"action":"open","session":4,"publicLive":true,"url":")" + relay + R"("}})";
  EXPECT_TRUE(answer(f.app, "native_video", "{}").starts_with("invalid args `request` for command `native_video`"));
  // The owner is managed but has no session yet, so there is no current address that the open
  // could match.
  EXPECT_EQ(answer(f.app, "native_video", open), "native-video-source-refused");
  // The slot is filled by hand, with no relay behind it, because only the address text matters to
  // this check.
  live->slot = playback::LiveSession{1, relay};
  EXPECT_EQ(answer(f.app, "native_video", open), "native-video-unavailable");
  // The address matches here, yet session 0 is refused, and with the code for a malformed request
  // rather than for a wrong source.
  EXPECT_EQ(answer(f.app, "native_video", R"({"request":{"action":"open","session":0,"publicLive":true,"url":")" +
                                              relay + R"("}})"),
            "native-video-invalid");
  // The request may also be an array of its fields. A status request carries no address, so it
  // passes the checks without a source.
  EXPECT_EQ(answer(f.app, "native_video", R"({"request":["status",9,null,null,null,null,null,null,null,null,null,)"
                                          R"(null,null,null,null,null]})"),
            "native-video-unavailable");
  live->slot.reset();
  EXPECT_EQ(answer(f.app, "native_video", open), "native-video-source-refused");
}

// Plain http, which is why LiveFixture::open allows http unless a test says otherwise.
constexpr std::string_view kLivePlaylist = "http://stream.test/live/index.m3u8";

// Native live sessions through the real command table, against a loopback upstream reached
// under a public test name.
void serve_live_playlist(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& c) {
  if (request.target == "/live/index.m3u8") {
    c.send(discovery::testing::TestHttpServer::response(200, "#EXTM3U\n#EXTINF:1,\nseg0.ts\n"));
  } else {
    c.send(discovery::testing::TestHttpServer::response(200, "segment"));
  }
}

// Manages only the live owner and none of the storage states that Fixture adds. The live commands
// ask for no admission, so they work without them. The upstream is declared first and so outlives
// the app and the sessions that read from it.
struct LiveFixture {
  discovery::testing::TestHttpServer upstream;
  FakeApp app;
  std::shared_ptr<playback::NativeLive> live = std::make_shared<playback::NativeLive>();

  explicit LiveFixture(discovery::testing::TestHttpServer::Handler handler = serve_live_playlist)
      : upstream(std::move(handler)) {
    // Routes requests for the test name to the local upstream. The URL cannot name the loopback
    // address itself, because the open refuses such literals, as the refusal cases below show.
    live->network = sharing::testing::routed_access(upstream.port());
    app.manage(live);
  }
  // A destructor's body runs before its members are destroyed, so the relay is stopped while the
  // app and the upstream are still there.
  ~LiveFixture() { zorvex::testing::await_in_test(playback::shutdown_native_live(*live)); }
  std::string open(std::string_view url = kLivePlaylist, bool allow_http = true, bool progressive = false) {
    // progressive is sent only when true, so every plain open also covers the argument being
    // absent.
    return answer(app, "native_live_open", R"({"url":")" + std::string(url) + R"(","allowHttp":)" +
                                               (allow_http ? "true" : "false") +
                                               (progressive ? R"(,"progressive":true})" : "}"));
  }
  // The relay address of an open's reply, checked against the expected session number.
  sharing::testing::RelayAddress opened(std::uint64_t session, std::string_view url = kLivePlaylist,
                                        bool progressive = false) {
    const std::string reply = open(url, true, progressive);
    const std::string prefix = R"({"session":)" + std::to_string(session) + R"(,"url":")";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    // A failed EXPECT does not leave the function, and cutting a refusal text by these lengths
    // would give nonsense. The empty address comes back instead, and callers notice it by its port
    // of 0.
    if (!reply.starts_with(prefix)) return {};
    // For session 1 the prefix is 20 characters long. The further 2 taken off are the closing
    // quote and brace, which leaves the bare address.
    return sharing::testing::split_relay_address(reply.substr(prefix.size(), reply.size() - prefix.size() - 2));
  }
};

std::string playlist_through(const sharing::testing::RelayAddress& relay) {
  return sharing::testing::relay_exchange(relay.port, sharing::testing::get_request(relay.path)).status_line();
}

TEST(PlaybackCommands, NativeLiveOpenRenewReplaceAndClose) {
  LiveFixture f;
  const auto first = f.opened(1);
  ASSERT_NE(first.port, 0);
  EXPECT_EQ(playlist_through(first), "HTTP/1.1 200 Response");
  // This is the address that native_video compares an open with, so it has to equal the one the
  // caller was given.
  EXPECT_EQ(playback::current_relay_address(*f.live), "http://127.0.0.1:" + std::to_string(first.port) + first.path);
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":1})"), "null");
  // Session 2 has not been opened yet; a number ahead of the current one is as stale as one behind
  // it.
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":2})"), "native-live-stale");

  // A second open replaces the first: its relay is gone before the reply comes.
  const auto second = f.opened(2);
  // The new relay listens on a port of its own. The failed connection to the old port therefore
  // shows that the first relay has really stopped.
  EXPECT_NE(second.port, first.port);
  EXPECT_FALSE(sharing::testing::RawConnection(first.port).connected());
  EXPECT_EQ(playlist_through(second), "HTTP/1.1 200 Response");
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":1})"), "native-live-stale");
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":2})"), "null");

  // Closing a stale session changes nothing; closing the current one stops its relay.
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":1})"), "null");
  EXPECT_EQ(playlist_through(second), "HTTP/1.1 200 Response");
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":2})"), "null");
  EXPECT_FALSE(sharing::testing::RawConnection(second.port).connected());
  // Closing the same session again finds nothing to stop and still answers null.
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":2})"), "null");
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":2})"), "native-live-stale");
  EXPECT_EQ(playback::current_relay_address(*f.live), std::nullopt);
  // Numbers keep growing after closes.
  EXPECT_NE(f.opened(3).port, 0);
}

TEST(PlaybackCommands, NativeLiveRefusalsConsumeNoSessionNumber) {
  LiveFixture f;
  struct Case {
    std::string command, args, starts_with;
  };
  const std::string long_url = "https://stream.test/" + std::string(16384 - 20, 'a');
  // Plain opens keep one code per cause: text that is no URL is source-invalid, http without
  // allowHttp or a private address is source-policy, and credentials or a foreign scheme are
  // upstream-url-refused. Allowing http does not open loopback addresses. The length check answers
  // with a code of its own, native-live-source-invalid, which progressive opens use for all the
  // causes listed here.
  const std::vector<Case> cases = {
      {"native_live_open", R"({"allowHttp":true})", "invalid args `url` for command `native_live_open`"},
      {"native_live_open", R"({"url":"https://stream.test/a"})", "invalid args `allowHttp` for command `native_live_open`"},
      {"native_live_open", R"({"url":"https://stream.test/a","allowHttp":true,"progressive":1})",
       "invalid args `progressive` for command `native_live_open`"},
      {"native_live_renew", R"({"session":"1"})", "invalid args `session` for command `native_live_renew`"},
      {"native_live_renew", R"({"session":-1})", "invalid args `session` for command `native_live_renew`"},
      {"native_live_renew", R"({"session":1.5})", "invalid args `session` for command `native_live_renew`"},
      {"native_live_close", "{}", "invalid args `session` for command `native_live_close`"},
      {"native_live_open", R"({"url":"not a url","allowHttp":true})", "cast-relay-source-invalid"},
      {"native_live_open", R"({"url":"http://stream.test/a.m3u8","allowHttp":false})", "cast-relay-source-policy"},
      {"native_live_open", R"({"url":"https://10.1.2.3/a.m3u8","allowHttp":false})", "cast-relay-source-policy"},
      {"native_live_open", R"({"url":"http://127.0.0.1:1/a.m3u8","allowHttp":true})", "cast-relay-source-policy"},
      {"native_live_open", R"({"url":"https://user:pw@stream.test/a.m3u8","allowHttp":false})", "upstream-url-refused"},
      {"native_live_open", R"({"url":"ftp://stream.test/a.m3u8","allowHttp":true})", "upstream-url-refused"},
      {"native_live_open", R"({"url":")" + long_url + R"(b","allowHttp":true})", "native-live-source-invalid"},
      // Every refusal of a progressive open is the same code, whatever the relay would say.
      {"native_live_open", R"({"url":"http://stream.test/a.mp4","allowHttp":false,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"https://user:pw@stream.test/a.mp4","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"https://user@stream.test/a.mp4","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"ftp://stream.test/a.mp4","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"not a url","allowHttp":true,"progressive":true})", "native-live-source-invalid"},
      // Private and loopback literals are refused when the proxy starts, before any session.
      {"native_live_open", R"({"url":"http://127.0.0.1:1/a.mp4","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"https://192.168.1.20/a.mp4","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":"http://[::1]:8080/a.ts","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
      {"native_live_open", R"({"url":")" + long_url + R"(b","allowHttp":true,"progressive":true})",
       "native-live-source-invalid"},
  };
  for (const auto& c : cases) {
    const std::string reply = answer(f.app, c.command, c.args);
    // The arguments are cut to 80 characters so that the over-long URLs do not fill the message.
    EXPECT_TRUE(reply.starts_with(c.starts_with)) << c.command << " " << c.args.substr(0, 80) << ": " << reply;
  }
  // 16,384 bytes pass the length check and reach the relay's own limit.
  EXPECT_EQ(f.open(long_url), "cast-relay-source-policy");
  // The refused opens took no number, so the first one that succeeds is still session 1.
  EXPECT_NE(f.opened(1).port, 0);
}

// The session's relay brings an MPEG-TS stream whose audio clock runs 100 s ahead onto the video
// timeline when it serves the stream whole; a ranged piece passes as it came.
TEST(PlaybackCommands, NativeLiveRelayAlignsTransportStreamsItServesWhole) {
  using namespace playback::ts_test;
  // Four packets of 188 bytes: two tables, then one video and one audio packet, 752 bytes in all,
  // which gives the range 0-751/752 below. Timestamps count 90,000 to the second, so the video
  // starts at 10 s and the audio at 110 s.
  const Bytes stream = join({pat(0x1000), pmt(0x1000, {{0x1B, 0x100}, {0x0F, 0x101}}), pes(0x100, 900'000),
                             pes(0x101, 9'900'000)});
  const std::string body(stream.begin(), stream.end());
  LiveFixture f([body](const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& c) {
    // The same full body is sent either way. Only the status and the Content-Range header tell the
    // relay that it holds a piece.
    const bool ranged = request.headers.contains("range");
    c.send(discovery::testing::TestHttpServer::response(ranged ? 206 : 200, body,
                                                        ranged ? "Content-Range: bytes 0-751/752\r\n" : ""));
  });
  const auto relay = f.opened(1, "http://stream.test/live/stream.ts");
  const auto pts_at = [](const std::string& bytes, std::size_t packet) {
    // The timestamp lies 13 bytes into a packet: 4 bytes of packet header and 9 of PES header come
    // before it. Packet 2 starts at byte 376, so its timestamp is read at 389. This holds only
    // while the PES header follows the packet header directly.
    return get_timestamp(reinterpret_cast<const std::uint8_t*>(bytes.data()) + packet * 188 + 13);
  };
  const auto whole = sharing::testing::relay_exchange(relay.port, sharing::testing::get_request(relay.path));
  ASSERT_EQ(whole.status_line(), "HTTP/1.1 200 Response");
  // The clock is corrected in place: the size stays the same, the video keeps 900,000, and the
  // audio comes down from 9,900,000 to that value.
  ASSERT_EQ(whole.body().size(), body.size());
  EXPECT_EQ(pts_at(whole.body(), 2), 900'000);
  EXPECT_EQ(pts_at(whole.body(), 3), 900'000);
  // The range bytes=0- covers the whole stream, but the upstream's 206 makes it a piece, so the
  // audio keeps its early clock and the body equals the original.
  const auto ranged = sharing::testing::relay_exchange(
      relay.port, sharing::testing::get_request(relay.path, "Range: bytes=0-\r\n"));
  EXPECT_EQ(ranged.status_line(), "HTTP/1.1 206 Response");
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 0-751/752");
  EXPECT_EQ(ranged.body(), body);
}

// A two-second H.264 file made by ffmpeg at test time, once per format and test program.
const std::string& media_file(const std::string& extension) {
  // Callers keep the returned reference, which stays valid because a std::map does not move its
  // entries when others are added.
  static std::map<std::string, std::string> files;
  static std::mutex mutex;
  // Held while ffmpeg runs, so a second caller waits for the finished bytes instead of writing to
  // the same path.
  std::lock_guard lock(mutex);
  auto& bytes = files[extension];
  // An empty entry means not made yet or failed last time, so a failed run is tried again on the
  // next call.
  if (!bytes.empty()) return bytes;
  // The process id keeps test programs that run side by side from overwriting each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvex-progressive-" + std::to_string(::getpid()) + "." + extension);
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -c:v libx264 "
      "-preset ultrafast -pix_fmt yuv420p '" + path.string() + "'";
  // If ffmpeg fails or is not installed, the bytes stay empty and the size check in the test
  // reports it.
  if (std::system(command.c_str()) == 0) bytes = sharing::testing::read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

// Serves the test files under "/live/movie.EXT" with their own type, 404 for anything else.
void serve_media_files(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& c) {
  for (const auto& [extension, type] : {std::pair{"mp4", "video/mp4"}, std::pair{"mkv", "video/x-matroska"}}) {
    if (request.target != "/live/movie." + std::string(extension)) continue;
    c.send(discovery::testing::TestHttpServer::response(200, media_file(extension),
                                                        "Content-Type: " + std::string(type) + "\r\n"));
    return;
  }
  c.send(discovery::testing::TestHttpServer::response(404, "missing"));
}

TEST(PlaybackCommands, NativeLiveProgressiveServesAMediaFileByteForByte) {
  LiveFixture f(serve_media_files);
  // Both formats go through one owner, so the second open replaces the first and must get number
  // 2.
  std::uint64_t session = 0;
  for (const auto& [extension, type] : {std::pair{"mp4", "video/mp4"}, std::pair{"mkv", "video/x-matroska"}}) {
    const std::string& file = media_file(extension);
    // Checked before the open, so that a missing ffmpeg is not mistaken for a fault of the proxy.
    ASSERT_GT(file.size(), 4096u) << "ffmpeg could not make the ." << extension << " test file";
    const auto proxy = f.opened(++session, "http://stream.test/live/movie." + std::string(extension), true);
    ASSERT_NE(proxy.port, 0);
    // A progressive open is served under /account/, by the proxy whose account-proxy codes appear
    // in the refusal test below.
    EXPECT_TRUE(proxy.path.starts_with("/account/")) << proxy.path;
    const auto reply = sharing::testing::relay_exchange(proxy.port, sharing::testing::browser_request(proxy));
    ASSERT_EQ(reply.status_line(), "HTTP/1.1 200 Response") << reply.text.substr(0, 300);
    EXPECT_EQ(reply.header("Content-Type"), type);
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
    // The proxy sends the body in chunks, so the chunk framing has to come off before the bytes
    // can be compared with the file.
    const std::string body = sharing::testing::dechunked(reply.body());
    EXPECT_EQ(body.size(), file.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary bodies on a mismatch;
    // the sizes above give the readable hint.
    EXPECT_TRUE(body == file) << extension;
  }
}

// An endless chunked transport stream: what the player gets keeps pace with what the upstream
// sends, so pieces arrive while the upstream is still producing.
TEST(PlaybackCommands, NativeLiveProgressivePassesAnEndlessStreamThrough) {
  const std::string piece = discovery::testing::ts_packets(7, false);
  // The upstream's handler counts up while the test reads, hence the atomic.
  auto sent = std::make_shared<std::atomic<int>>(0);
  LiveFixture f([piece, sent](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = sharing::testing::chunk_of(piece);
    // At 50 ms apart, 600 pieces last about 30 s, which stands in for endless here. The loop ends
    // sooner once a send fails, that is, after the proxy has let go of the upstream.
    for (int i = 0; i < 600 && c.send(chunk); ++i) {
      sent->fetch_add(1);
      c.pause(std::chrono::milliseconds(50));
    }
  });
  const auto proxy = f.opened(1, "http://stream.test/live/endless", true);
  sharing::testing::RawConnection client(proxy.port);
  client.send(sharing::testing::browser_request(proxy));
  std::string received = client.read_until("\r\n\r\n");
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200 Response\r\nContent-Type: video/mp2t\r\n")) << received;
  // Five upstream pieces through, one after the other, while the upstream goes on.
  std::string body;
  while (body.size() < 5 * piece.size()) {
    // Reads on to the last 16 bytes of a piece and the line break that closes its chunk. A read
    // may bring more or less than one piece, so the loop goes by the size of the unpacked body and
    // not by the number of reads.
    const std::string more = client.read_until(piece.substr(piece.size() - 16) + "\r\n");
    // An empty read brings no progress, so the loop stops and the size check below fails instead
    // of the test spinning.
    if (more.empty()) break;
    received += more;
    // Unpacked afresh from all that has arrived, because a chunk may be split between two reads.
    // The 4 skips the blank line that ends the headers.
    body = sharing::testing::dechunked(received.substr(received.find("\r\n\r\n") + 4), false);
  }
  // The upstream had pieces left to send when five had come through, so the proxy did not collect
  // the stream before passing it on.
  EXPECT_LT(sent->load(), 600);
  ASSERT_GE(body.size(), 5 * piece.size());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(body.substr(i * piece.size(), piece.size()) == piece) << i;
  // The player is still connected and the upstream still sending, so this close has to stop a
  // stream in the middle.
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":1})"), "null");
  EXPECT_FALSE(sharing::testing::RawConnection(proxy.port).connected());
}

TEST(PlaybackCommands, NativeLiveProgressiveRenewReplaceAndClose) {
  LiveFixture f(serve_media_files);
  const auto first = f.opened(1, "http://stream.test/live/movie.mp4", true);
  ASSERT_NE(first.port, 0);
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":1})"), "null");
  // A progressive open replaces an HLS one and the other way round; the replaced one is gone.
  const auto second = f.opened(2);
  EXPECT_FALSE(sharing::testing::RawConnection(first.port).connected());
  const auto third = f.opened(3, "http://stream.test/live/movie.mkv", true);
  EXPECT_FALSE(sharing::testing::RawConnection(second.port).connected());
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":1})"), "native-live-stale");
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":3})"), "null");
  // The owner reports a progressive session's address just as it does an HLS one, so native_video
  // can match both.
  EXPECT_EQ(playback::current_relay_address(*f.live), "http://127.0.0.1:" + std::to_string(third.port) + third.path);
  // Session 2 has already been replaced, so closing it must leave session 3 listening, as the
  // connection below shows.
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":2})"), "null");
  EXPECT_TRUE(sharing::testing::RawConnection(third.port).connected());
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":3})"), "null");
  EXPECT_FALSE(sharing::testing::RawConnection(third.port).connected());
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":3})"), "native-live-stale");
}

// The upstream is first asked when the player asks: what it refuses then is the proxy's 502,
// and every redirect target is checked as the first address was.
TEST(PlaybackCommands, NativeLiveProgressiveUpstreamRefusalsReachThePlayerAs502) {
  LiveFixture f([](const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& c) {
    using discovery::testing::TestHttpServer;
    if (request.target == "/to-private") {
      c.send(TestHttpServer::response(302, "", "Location: http://10.1.2.3/movie.mp4\r\n"));
    } else if (request.target == "/to-unknown-host") {
      c.send(TestHttpServer::response(302, "", "Location: http://elsewhere.test/movie.mp4\r\n"));
    } else if (request.target == "/relative-redirect") {
      // Resolved against the address that sent it, this leads to /missing, whose 404 gives the
      // same code as asking for that path directly.
      c.send(TestHttpServer::response(302, "", "Location: /missing\r\n"));
    } else {
      c.send(TestHttpServer::response(404, "<html>missing</html>", "Content-Type: text/html\r\n"));
    }
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/missing", "account-proxy-upstream-404"},
      {"/to-private", "account-proxy-source-refused"},
      // A name that does not resolve is a network failure, not a refused address.
      {"/to-unknown-host", "account-proxy-network-failed"},
      {"/relative-redirect", "account-proxy-upstream-404"},
  };
  std::uint64_t session = 0;
  for (const auto& [path, code] : cases) {
    // Each open succeeds, even for the paths that fail later, because nothing is fetched until the
    // player's request. The sessions therefore run from 1 to 4.
    const auto proxy = f.opened(++session, "http://stream.test" + path, true);
    const auto reply = sharing::testing::relay_exchange(proxy.port, sharing::testing::browser_request(proxy));
    // The player gets 502 whatever went wrong upstream; the header carries the cause, with the
    // upstream's own 404 kept in the code.
    EXPECT_EQ(reply.status_line(), "HTTP/1.1 502 Bad Gateway") << path;
    EXPECT_EQ(reply.header("X-Zorv-Proxy-Error"), code) << path;
  }
}

TEST(PlaybackCommands, NativeLiveClosedOwnerRefusesOpens) {
  LiveFixture f;
  const auto relay = f.opened(1);
  // The fixture's destructor shuts the same owner down again, so a second shutdown has to work as
  // well.
  zorvex::testing::await_in_test(playback::shutdown_native_live(*f.live));
  EXPECT_FALSE(sharing::testing::RawConnection(relay.port).connected());
  // The owner is still managed by the app, so this code comes from its closed state and not from
  // its absence.
  EXPECT_EQ(f.open(), "native-live-closed");
  // Renew and close do not report the shutdown. Session 1 is simply no longer current, which makes
  // the renewal stale and the close an ordinary null.
  EXPECT_EQ(answer(f.app, "native_live_renew", R"({"session":1})"), "native-live-stale");
  EXPECT_EQ(answer(f.app, "native_live_close", R"({"session":1})"), "null");
}

}  // namespace
}  // namespace zorvex::playback_commands
