// The source snapshot commands through the real command table against a ready main database:
// records read whole before admission, the runtime profile refused before anything is
// registered, and the road of a playlist from begin to status and check listing.
#include "commands/sources/source_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "commands/sources/source_command_test_support.h"
#include "common/json/writer.h"
#include "discovery/test_http_server.h"
#include "lib/command_table.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"
#include "sources/cleanup_test_support.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::source_commands {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using sources::testing::channel;
using sources::testing::kProfile;
using sources::testing::SnapshotFixture;
using testing::BasicCommandFixture;
using testing::CommandFixture;

// Builds a begin request that the runtime accepts as it stands: "linux" and kProfile pass the
// profile check, so a refusal test overwrites just the one key it wants to spoil. count is the
// number of entries the stage will take, and revision is the source revision the caller believes
// current, sent as a decimal string.
bj::object begin(std::uint64_t count, std::string_view revision) {
  return {{"schemaVersion", 1},     {"source", sources::testing::catalog_source()},
          {"expectedSourceRevision", revision}, {"entryCount", count},
          {"platform", "linux"}, {"observerProfile", kProfile}};
}

// Builds one page of entries. next must equal the number of entries the stage already holds: 0 for
// the first page, 1 after a page with one channel. Each entryId is copied from its channel's own
// id, so a channel without an id makes at() throw here and not in the command.
bj::object append(std::string_view snapshot_id, std::uint64_t next, const std::vector<bj::object>& channels) {
  bj::array entries;
  for (const auto& c : channels) entries.push_back(bj::object{{"entryId", c.at("id")}, {"channel", c}});
  return {{"snapshotId", snapshot_id}, {"expectedNextIndex", next}, {"entries", entries}};
}

// Asks for the first page, since no afterOrdinal is set; a caller adds that key to go on. The
// limit of 2 is below the three channels promoted later, which forces a second page.
// definiteFailureTtlMs is left out, which is accepted, while the decoding test shows an explicit
// null for it refused.
bj::object listing(std::string_view revision) {
  return {{"sourceId", "src-1"}, {"expectedSourceRevision", revision}, {"limit", 2}, {"nowMs", 0},
          {"positiveTtlMs", 0},  {"retryAfterMs", 0},                   {"platform", "linux"},
          {"observerProfile", kProfile}};
}

TEST(SourceSnapshotCommands, RecordsAreReadWholeBeforeAdmission) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string_view mentions;
  };
  // Each case spoils the arguments in one way: a missing key, a negative index, a number where a
  // bool or string belongs, an unknown key, or a null. Ids such as "s" name nothing stored, which
  // does not matter because decoding fails first.
  const std::vector<Case> cases = {
      {"begin_source_snapshot", R"({"requestId":"r"})", "request"},
      {"begin_source_snapshot",
       R"({"request":{"schemaVersion":1,"expectedSourceRevision":"0","entryCount":1,"platform":"linux",)"
       R"("observerProfile":"p"},"requestId":"r"})",
       "`source`"},
      {"append_source_snapshot", R"({"request":{"snapshotId":"s","expectedNextIndex":0,"entries":[{"entryId":"e"}]},"requestId":"r"})",
       "channel"},
      {"append_source_snapshot",
       R"({"request":{"snapshotId":"s","expectedNextIndex":-1,"entries":[]},"requestId":"r"})", "-1"},
      {"promote_source_snapshot", R"({"request":{"snapshotId":"s","expectedSourceRevision":"0","completed":1},"requestId":"r"})",
       "bool"},
      {"source_snapshot_status", R"({"request":{"schemaVersion":1,"sourceId":"s","extra":0},"requestId":"r"})", "extra"},
      {"list_source_snapshot_checks",
       R"({"request":{"sourceId":"s","expectedSourceRevision":"0","limit":1,"nowMs":0,"positiveTtlMs":0,)"
       R"("retryAfterMs":0,"definiteFailureTtlMs":null,"platform":"linux","observerProfile":"p"},"requestId":"r"})",
       "null"},
      {"begin_source_cleanup", R"({"request":{"schemaVersion":1},"requestId":"r"})", "expectedCatalogRevision"},
      {"cancel_source_cleanup", R"({"request":{"schemaVersion":1,"roundId":7},"requestId":"r"})", "`7`"},
  };
  for (const auto& c : cases) {
    // The test registers no state on this app, so an "invalid args" reply also shows that decoding
    // comes before the command needs its state or the database.
    shell::testing::FakeApp app;
    const std::string reply = zorvex::testing::answer_on(app, c.name, c.args);
    // The prefix tells a decoding refusal from a command's own code such as
    // source-snapshot-invalid. The fragment ties it to the key or value that the case spoiled,
    // without pinning the whole message.
    EXPECT_TRUE(reply.starts_with("invalid args")) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.mentions), std::string::npos) << c.name << ": " << reply;
  }
}

// Walks one live fixture through the refusals: profile first, then schema version, request id,
// storage readiness and closing. Since the state is shared, each step has to leave a single reason
// to refuse, or the reply would no longer show which check answered.
TEST(SourceSnapshotCommands, ProfileAndAdmissionRefusals) {
  CommandFixture f;
  bj::object lower_case = begin(1, "0");
  lower_case["platform"] = "Windows";
  bj::object other_budget = begin(1, "0");
  // A profile string other than kProfile gets the same code as a wrong platform, so the caller
  // cannot tell from the reply which of the two fields was refused.
  other_budget["observerProfile"] = "reachability-v3/native-media-resources-v1/max-30000/sequential";
  EXPECT_EQ(f.call("begin_source_snapshot", lower_case), "source-snapshot-runtime-profile-invalid");
  EXPECT_EQ(f.call("begin_source_snapshot", other_budget), "source-snapshot-runtime-profile-invalid");
  bj::object bad_listing = listing("0");
  bad_listing["platform"] = "android";
  EXPECT_EQ(f.call("list_source_snapshot_checks", bad_listing), "source-snapshot-runtime-profile-invalid");
  // Version 2 is a valid number and so passes decoding; the command itself refuses it, with its
  // own code and not with "invalid args".
  EXPECT_EQ(f.call("source_snapshot_status", bj::object{{"schemaVersion", 2}, {"sourceId", "src-1"}}),
            "source-snapshot-invalid");
  // The last argument replaces the request id. The request is otherwise acceptable, so the empty
  // id alone causes the refusal.
  EXPECT_EQ(f.call("begin_source_snapshot", begin(1, "0"), ""), "invalid-request-id");
  f.state->storage_ready->store(false);
  EXPECT_EQ(f.call("begin_source_snapshot", begin(1, "0")), "storage-not-ready");
  // Readiness is restored before closing is set; with both reasons in force the next reply would
  // only show which check runs first.
  f.state->storage_ready->store(true);
  f.state->closing->store(true);
  EXPECT_EQ(f.call("source_snapshot_status", bj::object{{"schemaVersion", 1}, {"sourceId", "src-1"}}),
            "application-closing");
  // The ready database has no stage table at this point, so its absence shows that none of the
  // refused begin calls got as far as creating one.
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM sqlite_schema WHERE name='source_snapshot_stage'"), 0);
}

// Follows one source from revision 0 to 1: a stage for three entries is filled in two pages,
// promoted and then listed. The steps build on each other, because the later stale refusals and
// the listing need the promotion to have gone through.
TEST(SourceSnapshotCommands, StageAppendPromoteStatusAndChecks) {
  CommandFixture f;
  const bj::value begun = f.value("begin_source_snapshot", begin(3, "0"));
  const std::string snapshot_id(begun.at("snapshotId").as_string());
  // The command chooses the snapshot id, so it is taken from the reply and put back into the
  // expected object; the other values are fixed.
  EXPECT_EQ(zorvex::json::json_value_to_text(begun),
            zorvex::json::json_value_to_text(bj::object{{"schemaVersion", 1}, {"snapshotId", snapshot_id},
                                                          {"sourceId", "src-1"}, {"sourceRevision", "0"},
                                                          {"nextIndex", 0}, {"entryCount", 3}}));
  // One entry stored from index 0 gives a next index of 0 + 1 = 1.
  EXPECT_EQ(f.value("append_source_snapshot", append(snapshot_id, 0, {channel("A", "https://a.example/1")})).at("nextIndex"), 1);
  // The same page again is out of order and stores nothing.
  EXPECT_EQ(f.call("append_source_snapshot", append(snapshot_id, 0, {channel("A", "https://a.example/1")})),
            "source-snapshot-order-stale");
  // Being accepted at index 1 proves that the refused repeat did not move the stage on. Two
  // entries from there give 1 + 2 = 3, which is the promised entryCount.
  EXPECT_EQ(f.value("append_source_snapshot",
                    append(snapshot_id, 1, {channel("B", "https://b.example/1"), channel("C", "https://c.example/1")}))
                .at("nextIndex"),
            3);
  // staging describes the open stage and can be read before promotion; once the stage has been
  // promoted the same field is null.
  const bj::value status = f.value("source_snapshot_status", bj::object{{"schemaVersion", 1}, {"sourceId", "src-1"}});
  EXPECT_EQ(status.at("staging").at("nextIndex"), 3);

  // All three entries are new to the source, so added and total are both 3 and the other counters
  // 0. The commit also moves the source from revision 0 to 1, which every later request has to
  // name.
  EXPECT_EQ(f.call("promote_source_snapshot",
                   bj::object{{"snapshotId", snapshot_id}, {"expectedSourceRevision", "0"}, {"completed", true}}),
            R"({"schemaVersion":1,"committed":true,"sourceId":"src-1","sourceRevision":"1","added":3,"changed":0,)"
            R"("unchanged":0,"removed":0,"duplicates":0,"total":3})");
  EXPECT_EQ(f.call("source_snapshot_status", bj::object{{"schemaVersion", 1}, {"sourceId", "src-1"}}),
            R"({"schemaVersion":1,"sourceId":"src-1","sourceRevision":"1","total":3,"missing":0,"staging":null})");

  // A stage begun on revision 0 cannot be begun or promoted any more.
  EXPECT_EQ(f.call("begin_source_snapshot", begin(0, "0")), "source-snapshot-revision-stale");
  // This stage promises no entries, so it needs no append before promotion. It is begun on the
  // current revision 1 and promoted with 0, which leaves the promotion's own revision as the
  // reason to refuse.
  const bj::value next = f.value("begin_source_snapshot", begin(0, "1"));
  // The bytes are taken after begin, so whatever begin wrote is already in them and the comparison
  // covers the refused promotion alone.
  const std::string before = f.storage.file_bytes();
  EXPECT_EQ(f.call("promote_source_snapshot", bj::object{{"snapshotId", next.at("snapshotId")},
                                                           {"expectedSourceRevision", "0"},
                                                           {"completed", true}}),
            "source-snapshot-revision-stale");
  EXPECT_EQ(f.storage.file_bytes(), before);

  // The listing pages by two; the caller's clock and lifetimes are not used.
  const bj::value first = f.value("list_source_snapshot_checks", listing("1"));
  ASSERT_EQ(first.at("rows").as_array().size(), 2u);
  // Ordinals count from 0: the first page holds 0 and 1, so the cursor is 1, and exhausted is
  // false because the third channel, at ordinal 2, is still to come.
  EXPECT_EQ(first.at("afterOrdinal"), 1);
  EXPECT_EQ(first.at("exhausted"), false);
  EXPECT_EQ(first.at("rows").at(0).at("channel").at("name"), "A");
  bj::object rest = listing("1");
  // Handing the cursor back resumes after ordinal 1. One row is left, and the listing reports
  // itself exhausted.
  rest["afterOrdinal"] = 1;
  const bj::value second = f.value("list_source_snapshot_checks", rest);
  ASSERT_EQ(second.at("rows").as_array().size(), 1u);
  EXPECT_EQ(second.at("exhausted"), true);
  // A listing is tied to the revision it names, so a caller still paging with revision 0 is
  // refused after the promotion and does not get rows of another revision.
  EXPECT_EQ(f.call("list_source_snapshot_checks", listing("0")), "source-snapshot-revision-stale");
}

TEST(SourceCleanupCommands, BeginAndCancelARound) {
  CommandFixture f;
  // The column is read as a number but the request carries it as a string, like the other
  // revisions in these commands.
  const std::string revision = std::to_string(f.storage.count("SELECT catalog_revision FROM metadata"));
  const std::string reply =
      f.call("begin_source_cleanup", bj::object{{"schemaVersion", 1}, {"expectedCatalogRevision", revision}});
  const std::string round_id(bj::parse(reply).at("roundId").as_string());
  // The ready database's own source and src-1.
  EXPECT_EQ(reply, R"({"schemaVersion":1,"roundId":")" + round_id + R"(","sourceCount":2})");
  // Begin leaves a single round row in state 0, which the refusals below must not change.
  EXPECT_EQ(f.storage.text("SELECT id||'/'||state FROM source_cleanup_round"), round_id + "/0");

  const std::string before = f.storage.file_bytes();
  struct Case {
    std::string_view name;
    bj::object request;
    std::string reply;
  };
  // "7000" is a well-formed revision that is not the current one, hence stale. "ABC" does not have
  // the form of a round id, hence invalid. The version 2 case carries the right revision, so only
  // its version is at fault.
  const std::vector<Case> refused{
      {"begin_source_cleanup", {{"schemaVersion", 1}, {"expectedCatalogRevision", "7000"}}, "catalog-revision-stale"},
      {"begin_source_cleanup", {{"schemaVersion", 2}, {"expectedCatalogRevision", revision}}, "source-cleanup-invalid"},
      {"cancel_source_cleanup", {{"schemaVersion", 1}, {"roundId", "ABC"}}, "source-cleanup-invalid"},
  };
  for (const auto& c : refused) EXPECT_EQ(f.call(c.name, c.request), c.reply) << c.name;
  EXPECT_EQ(f.storage.file_bytes(), before);

  // Cancelling deletes the round's row and does not merely mark it, as the count of 0 below shows.
  EXPECT_EQ(f.call("cancel_source_cleanup", bj::object{{"schemaVersion", 1}, {"roundId", round_id}}),
            R"({"schemaVersion":1,"canceled":true})");
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_cleanup_round"), 0);
  f.state->storage_ready->store(false);
  EXPECT_EQ(f.call("begin_source_cleanup", bj::object{{"schemaVersion", 1}, {"expectedCatalogRevision", revision}}),
            "storage-not-ready");
}

// A loopback server standing in for the stream hosts: live streams answer with media, gone ones
// with 404, a closed one hangs up, and /slow holds the request until the client gives up.
struct StreamHosts {
  // Atomic because the server's handler raises it while the test's own thread polls it.
  std::atomic<int> slow_requests{0};
  // Declared after the counter because the handler captures this and writes to it. Members are
  // destroyed in reverse order, so the server goes first and no handler outlives the counter.
  discovery::testing::TestHttpServer server{[this](const discovery::testing::ReceivedRequest& request,
                                                   discovery::testing::Connection& c) {
    if (request.target == "/live") {
      c.send(discovery::testing::TestHttpServer::response(200, discovery::testing::ts_packets(20, false),
                                                          "Content-Type: video/mp2t\r\n"));
    } else if (request.target == "/slow") {
      ++slow_requests;
      // Longer than the test's 10s wait and its 2s limit for the canceled reply, so a prompt reply
      // cannot come from this hold running out.
      c.hold(20s);
    } else if (request.target != "/closed") {
      // Any path not named above ends here, including /gone, /listed and /other. /closed matches
      // no branch, so the handler returns without sending anything.
      c.send(discovery::testing::TestHttpServer::response(404, "gone"));
    }
  }};
  std::string url(std::string_view path) const { return server.url(path); }
};

struct CleanupCommandFixture : BasicCommandFixture<sources::testing::CleanupFixture> {
  explicit CleanupCommandFixture(const bj::array& channels)
      : BasicCommandFixture<sources::testing::CleanupFixture>(channels, bj::array{}, true) {}
  // Reads the catalog revision at the moment of the call, so the round cannot begin stale. The
  // catalog may change afterwards, because finish names only the round.
  std::string begin_round() {
    const bj::value begun = value("begin_source_cleanup", bj::object{{"schemaVersion", 1},
                                                                        {"expectedCatalogRevision", storage.revision()}});
    return std::string(begun.at("roundId").as_string());
  }
  bj::object finish(const std::string& round_id) const { return {{"schemaVersion", 1}, {"roundId", round_id}}; }
  // Counts only health rows whose profile begins with source-cleanup-v1/, which keeps rows of
  // other observers out of the number.
  std::int64_t cleanup_health() {
    return storage.count("SELECT count(*) FROM channel_health WHERE observer_profile LIKE 'source-cleanup-v1/%'");
  }
};

// The channel has a single URL, so one stream's answer decides its fate. The name "Gone" gives the
// id "front-Gone", which the test looks for among the removed ones.
bj::object http_channel(const std::string& name, const std::string& url) {
  return sources::testing::source_channel("front-" + name, name, bj::array{url});
}

TEST(SourceCleanupCommands, FinishArchivesOnlyTheChannelsWhoseStreamsAreGone) {
  StreamHosts hosts;
  CleanupCommandFixture f(bj::array{http_channel("Alive", hosts.url("/live")), http_channel("Gone", hosts.url("/gone")),
                                      http_channel("Closed", hosts.url("/closed")),
                                      http_channel("Listed", hosts.url("/listed"))});
  const std::string round_id = f.begin_round();
  // The refresh falls between begin and finish and lists the /listed stream again. That spares it
  // the probe, although the server would answer it with 404.
  f.storage.refresh({channel("Listed", hosts.url("/listed"))});

  const bj::value finished = f.value("finish_source_cleanup", f.finish(round_id));
  EXPECT_EQ(finished.at("status"), "completed") << finished;
  // Only the 404 archives a channel. The hang-up on /closed counts as a check and leaves a health
  // row, but it is no proof that the stream is gone, so that channel stays.
  EXPECT_EQ(finished.at("archivedCount"), 1) << finished;
  EXPECT_EQ(finished.at("checkedTargets"), 3) << finished;  // the listed stream is never probed
  EXPECT_EQ(finished.at("deferredCount"), 2) << finished;
  EXPECT_EQ(finished.at("expiredEventIds"), bj::array{}) << finished;
  // The reply carries the revision as it stands after archiving, so the caller can go on with it
  // without another read.
  EXPECT_EQ(finished.at("catalogRevision").as_string(), f.storage.revision());
  EXPECT_EQ(f.storage.text("SELECT group_concat(id) FROM removed"), "front-Gone");
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM channel"), 4);  // archived, not deleted
  EXPECT_EQ(f.cleanup_health(), 3);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_cleanup_round"), 0);
  std::vector<std::string> probed;
  for (const auto& request : hosts.server.requests()) probed.push_back(request.target);
  // The exact list pins the order as well as the number of requests: one for each stream, with no
  // second try after the hang-up.
  EXPECT_EQ(probed, (std::vector<std::string>{"/live", "/gone", "/closed"}));
  // The round is used up.
  EXPECT_EQ(f.call("finish_source_cleanup", f.finish(round_id)), "source-cleanup-round-stale");
}

TEST(SourceCleanupCommands, AFinishCancelledWhileProbingRemovesNothing) {
  StreamHosts hosts;
  CleanupCommandFixture f(bj::array{http_channel("Gone", hosts.url("/gone")), http_channel("Slow", hosts.url("/slow"))});
  const std::string round_id = f.begin_round();
  f.storage.refresh({channel("Other", hosts.url("/other"))});
  // Taken after begin and refresh, so their changes belong to the baseline. The round's row is
  // left out because cancelling does change it.
  const auto before = std::make_tuple(f.storage.count("SELECT count(*) FROM channel"),
                                      f.storage.count("SELECT count(*) FROM removed"), f.cleanup_health(),
                                      f.storage.revision());

  // start returns while the command is still running; "finish-1" is the request id that the cancel
  // below has to name.
  auto pending = f.start("finish_source_cleanup", f.finish(round_id), "finish-1");
  // Waits until the slow request has reached the server, since an earlier cancel would not catch
  // the command while probing. The deadline keeps a finish that never probes from hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (hosts.slow_requests.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hosts.slow_requests.load(), 1);  // the gone stream was probed, the slow one is in flight
  const auto began = std::chrono::steady_clock::now();
  // The cancel goes through the command table like a page's call, and cancel_playlist reaches a
  // cleanup finish too because it goes by request id.
  shell::testing::RecordedCall cancel("main", "cancel_playlist", R"({"requestId":"finish-1"})");
  dispatch_command(f.app, cancel.call);
  EXPECT_EQ(f.reply(*pending), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  const auto after = std::make_tuple(f.storage.count("SELECT count(*) FROM channel"),
                                     f.storage.count("SELECT count(*) FROM removed"), f.cleanup_health(),
                                     f.storage.revision());
  // The health count is part of the comparison: the verdict on the gone stream, reached before the
  // cancel, is dropped along with everything else.
  EXPECT_EQ(after, before);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_cleanup_round"), 0);  // the round went with it
}

TEST(SourceCleanupCommands, FinishRefusesMalformedRequestsBeforeTouchingStorage) {
  CleanupCommandFixture f(bj::array{});
  const std::string round_id = f.begin_round();
  const std::string before = f.storage.file_bytes();
  // An id one character short fails on its form, while 64 letters have the right form but match no
  // round, so that case gets as far as the stale answer.
  const std::vector<std::pair<bj::object, std::string>> cases{
      {{{"schemaVersion", 2}, {"roundId", round_id}}, "source-cleanup-invalid"},
      {{{"schemaVersion", 1}, {"roundId", round_id.substr(1)}}, "source-cleanup-invalid"},
      {{{"schemaVersion", 1}, {"roundId", std::string(64, 'a')}}, "source-cleanup-round-stale"},
  };
  for (const auto& [request, code] : cases) EXPECT_EQ(f.call("finish_source_cleanup", request), code) << request;
  EXPECT_EQ(f.storage.file_bytes(), before);
  // The round is still there in state 0, so a refused finish does not use it up.
  EXPECT_EQ(f.storage.text("SELECT id||'/'||state FROM source_cleanup_round"), round_id + "/0");
}

}  // namespace
}  // namespace zorvex::source_commands
