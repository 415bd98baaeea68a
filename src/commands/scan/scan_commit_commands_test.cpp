// The scan commits through the real command table on real storage: what a commit stores, what a
// refused one leaves (the stored pair byte for byte), and the revisions read back.
#include "commands/scan/scan_commit_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "commands/storage/storage_startup_job.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/test_support.h"
#include "lib/command_table.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using command_frame::StorageRootState;
using command_frame::StorageStartupGate;
using storage_commands::start_storage_startup;

// The one source of these tests. Patches, authorized sources and preferences all carry this same
// object, and the health fingerprint takes its location from it, so they agree with one another.
const bj::object kSource{{"id", "s"}, {"name", "Source"}, {"kind", "url"},
                         {"location", "https://example.test/list.m3u"}, {"allowHttp", false}};

// Ids and addresses depend on the index alone, so channel i comes out the same in a patch, a
// health record and an expected list.
std::string channel_id(int i) { return "c" + std::to_string(i); }
std::string channel_url(int i) { return "https://example.test/" + std::to_string(i) + ".m3u8"; }

bj::object channel(int i) {
  return {{"id", channel_id(i)}, {"sourceId", "s"}, {"name", "Channel " + std::to_string(i)},
          {"category", "News"}, {"urls", bj::array{channel_url(i)}}};
}

// One observation of channel i's first address; the fingerprint is the SHA-256 of the
// documented target array, worked out here rather than by the code under test.
bj::object health(int i, std::uint64_t observed_at = 1000) {
  const bj::array target{"health-target-v1", "s", "url", kSource.at("location"), false, channel_id(i), 0,
                         channel_url(i)};
  return {{"schemaVersion", 1},
          {"channelId", channel_id(i)},
          {"sourceId", "s"},
          {"checkedUrlOrdinal", 0},
          {"targetFingerprint", lower_hex(sha256(json::json_value_to_text(target)))},
          {"platform", "linux"},
          {"observerProfile", "probe"},
          {"observedAt", observed_at},
          {"verdict", "Reachable"},
          {"evidence", bj::object{{"kind", "recognized-media-response"}}},
          {"origin", "local"}};
}

// A patch adding channels [first, first+count) on top of `base` channels; the source comes with
// the first patch of an empty catalog.
bj::object patch(int base, int first, int count) {
  bj::array channels;
  for (int i = first; i < first + count; ++i) channels.push_back(channel(i));
  // A base of 0 stands for an empty catalog, which has no source yet; any other base already
  // counts one. patch(0, 0, 3) goes from 0 to 1 sources and 0 to 3 channels, patch(3, 3, 2) stays
  // at 1 source and goes from 3 to 5 channels.
  const int base_sources = base == 0 ? 0 : 1;
  return {{"schemaVersion", 1},
          {"baseSourceCount", base_sources},
          {"baseChannelCount", base},
          {"finalSourceCount", 1},
          {"finalChannelCount", base + count},
          {"sources", base == 0 ? bj::array{kSource} : bj::array{}},
          {"channels", std::move(channels)}};
}

// Takes the same index range as patch, so that each added channel gets exactly one observation.
bj::array health_of(int first, int count) {
  bj::array records;
  for (int i = first; i < first + count; ++i) records.push_back(health(i));
  return records;
}

// What a batch and a window have in common. The revisions are passed through as text, which lets a
// case send a stale one or a malformed one such as "01".
bj::object shared_members(std::string_view catalog_revision, std::string_view health_revision) {
  return {{"authorizedSources", bj::array{kSource}},
          {"nextPreferences", bj::object{{"schemaVersion", 1}, {"favorites", bj::array{}},
                                         {"removedChannels", bj::array{}}, {"volume", 0.5}, {"panelWidth", 300},
                                         {"muted", false}, {"sources", bj::array{kSource}}}},
          {"expectedCatalogRevision", catalog_revision},
          {"expectedHealthRevision", health_revision}};
}

// A batch adding `count` channels after `base` ones.
bj::object batch(int base, int count, std::string_view catalog_revision, std::string_view health_revision) {
  // base serves both as the channel count the patch assumes and as the first new index, so
  // batch(3, 2, ...) adds c3 and c4.
  bj::object b = shared_members(catalog_revision, health_revision);
  b["schemaVersion"] = 1;
  b["catalogPatch"] = patch(base, base, count);
  b["incomingHealth"] = health_of(base, count);
  return b;
}

// A window of `chunks` chunks of two channels each, on an empty catalog.
bj::object window(int chunks, std::string_view catalog_revision = "0", std::string_view health_revision = "0") {
  bj::object w = shared_members(catalog_revision, health_revision);
  w["schemaVersion"] = 1;
  bj::array list;
  // Each chunk builds on the ones before it: three chunks have bases 0, 2 and 4, and only the
  // first carries the source. The expected revisions sit once on the window, not on its chunks.
  for (int k = 0; k < chunks; ++k) {
    list.push_back(bj::object{{"catalogPatch", patch(2 * k, 2 * k, 2)}, {"incomingHealth", health_of(2 * k, 2)}});
  }
  w["chunks"] = std::move(list);
  return w;
}

// The default id "r" can serve many commands in a row because the fixture waits for each reply
// before the next command is sent.
std::string args(std::string_view key, const bj::object& record, std::string_view request_id = "r") {
  return json::json_value_to_text(bj::object{{key, record}, {"requestId", request_id}});
}

// Runs commands against storage of its own, so each fixture starts with both revisions at "0".
// Startup is given only the app, so the storage location and the managed states have to be in
// place before it is called.
struct ScanCommitFixture {
  // Declared first and therefore destroyed last, so the scratch directory outlives the app that
  // works in it.
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<StorageRootState> root = std::make_shared<StorageRootState>();

  // Ready storage in a fresh data directory; `verified` makes the first read, as the page does.
  explicit ScanCommitFixture(bool verified = true) {
    database::StorageLocation location;
    location.directory = scratch.path() / "data";
    location.mode = "explicit-directory";
    **root->selection.lock() = location;
    app.manage(state);
    app.manage(root);
    app.manage(std::make_shared<StorageStartupGate>());
    EXPECT_TRUE(start_storage_startup(app).has_value());
    // Without this read the storage commands answer storage-not-ready, which the admission test
    // relies on. A successful pair is a JSON object, so a first character other than a brace means
    // an error code, and the message prints it.
    if (verified) {
      const std::string first = pair();
      EXPECT_TRUE(first.starts_with("{")) << first;
    }
  }
  // Gives back the reply text for success and refusal alike, so a test compares either with a
  // plain string. A command that stays silent for 20 seconds yields "no reply", which fails the
  // comparison instead of hanging the run.
  std::string call(std::string_view name, std::string_view arguments = "{}") {
    shell::testing::RecordedCall recorded("main", std::string(name), arguments);
    EXPECT_TRUE(dispatch_command(app, recorded.call));
    if (!recorded.wait_for_reply(20s)) return "no reply";
    return recorded.replies->front().text;
  }
  std::string pair() { return call("read_record_pair"); }
  std::string revisions() { return call("read_scan_commit_revisions", R"({"requestId":"read"})"); }
};

// The reply of a commit without a checkpoint; one that stores a checkpoint has a further
// checkpointRevision member and is spelled out where it is expected.
std::string committed(std::string_view catalog, std::string_view health) {
  return R"({"committed":true,"catalogRevision":")" + std::string(catalog) + R"(","healthRevision":")" +
         std::string(health) + R"("})";
}

// The catalog is JSON text inside a string member of the pair, so it is parsed a second time. Ids
// keep their stored order, which makes the comparisons check order as well as content.
std::vector<std::string> stored_channel_ids(const std::string& pair_reply) {
  const bj::value pair = bj::parse(pair_reply);
  const bj::value catalog = bj::parse(pair.at("catalog").as_string());
  std::vector<std::string> ids;
  for (const auto& c : catalog.at("channels").as_array()) {
    ids.emplace_back(c.at("id").as_string());
  }
  return ids;
}

// A null health member counts as no records; without that check, as_string would throw on it.
std::size_t stored_health_records(const std::string& pair_reply) {
  const bj::value pair = bj::parse(pair_reply);
  if (pair.at("health").is_null()) return 0;
  return bj::parse(pair.at("health").as_string()).at("records").as_array().size();
}

// Both revisions go from "0" to "1" however many chunks there are; storing chunk by chunk would
// leave "4" after four. Each round needs a new fixture because the window's first chunk assumes an
// empty catalog.
TEST(ScanCommitCommands, AWindowOfOneToFourChunksLandsAsOneCommit) {
  for (int chunks = 1; chunks <= 4; ++chunks) {
    ScanCommitFixture f;
    EXPECT_EQ(f.revisions(), R"({"schemaVersion":1,"catalogRevision":"0","healthRevision":"0"})");
    EXPECT_EQ(f.call("commit_scan_window", args("window", window(chunks))), committed("1", "1")) << chunks;
    const std::string stored = f.pair();
    std::vector<std::string> expected;
    // Two channels per chunk, so three chunks must leave c0 to c5, in that order.
    for (int i = 0; i < 2 * chunks; ++i) expected.push_back(channel_id(i));
    EXPECT_EQ(stored_channel_ids(stored), expected) << chunks;
    EXPECT_EQ(stored_health_records(stored), static_cast<std::size_t>(2 * chunks)) << chunks;
    EXPECT_EQ(f.revisions(), R"({"schemaVersion":1,"catalogRevision":"1","healthRevision":"1"})");
  }
}

TEST(ScanCommitCommands, BatchesBuildOnEachOther) {
  ScanCommitFixture f;
  EXPECT_EQ(f.call("commit_scan_batch", args("batch", batch(0, 3, "0", "0"))), committed("1", "1"));
  // The second batch has to name what the first one left: three channels and both revisions at
  // "1". Its two channels bring the total to five, with one health record each.
  EXPECT_EQ(f.call("commit_scan_batch", args("batch", batch(3, 2, "1", "1"))), committed("2", "2"));
  const std::string stored = f.pair();
  EXPECT_EQ(stored_channel_ids(stored), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
  EXPECT_EQ(stored_health_records(stored), 5u);
  // The stored preferences are the batch's next preferences.
  const bj::value preferences = bj::parse(bj::parse(stored).at("preferences").as_string());
  EXPECT_EQ(preferences.at("sources").as_array().size(), 1u);
  EXPECT_EQ(f.revisions(), R"({"schemaVersion":1,"catalogRevision":"2","healthRevision":"2"})");
}

// The seed window leaves c0 to c3 with both revisions at "1", so a batch that fits starts at base
// 4 with "1" and "1". The cases depart from that state, and none of them may move it.
TEST(ScanCommitCommands, ARefusedCommitLeavesTheStoredPairByteForByte) {
  ScanCommitFixture f;
  ASSERT_EQ(f.call("commit_scan_window", args("window", window(2))), committed("1", "1"));
  const std::string before = f.pair();
  // This batch fits the seeded state and is committed at the end, which shows that its stale copy
  // was refused for the checkpoint revision alone. No checkpoint has been stored so far, hence the
  // expected "0"; the copy claims "5".
  bj::object with_checkpoint = batch(4, 1, "1", "1");
  with_checkpoint["scanCheckpoint"] = bj::object{{"kind", "discard"}, {"jobId", "j"}};
  with_checkpoint["expectedCheckpointRevision"] = "0";
  bj::object stale_checkpoint = with_checkpoint;
  stale_checkpoint["expectedCheckpointRevision"] = "5";
  // An expected checkpoint revision with no scanCheckpoint beside it makes the batch invalid, even
  // though its base and its other revisions fit.
  bj::object unpaired = batch(4, 1, "1", "1");
  unpaired["expectedCheckpointRevision"] = "0";
  // A window holds one to four chunks, so five and none are both refused. The five-chunk window
  // also has a stale base, and its expected reply shows that the chunk count is answered first.
  bj::object five = window(4, "1", "1");
  // Copied out first, so that push_back is not given a reference into the array it is growing.
  const bj::value last = five["chunks"].as_array().back();
  five["chunks"].as_array().push_back(last);
  bj::object none = window(1, "1", "1");
  none["chunks"] = bj::array{};
  const auto of_window = [](const bj::object& w) { return std::pair("commit_scan_window", args("window", w)); };
  const auto of_batch = [](const bj::object& b) { return std::pair("commit_scan_batch", args("batch", b)); };
  // Some cases are wrong in more than one way and so pin the order of the checks: with both
  // revisions at "0" the catalog is reported, and a stale revision is reported ahead of a stale
  // base. The text "01" is refused as malformed, not read as 1.
  const std::vector<std::pair<std::pair<const char*, std::string>, std::string>> cases = {
      {of_window(window(1, "0", "1")), "catalog-revision-stale"},
      {of_window(window(1, "1", "0")), "health-revision-stale"},
      {of_batch(batch(4, 1, "0", "0")), "catalog-revision-stale"},
      {of_batch(batch(4, 1, "1", "2")), "health-revision-stale"},
      // Right revisions, wrong base: the window's first chunk assumes an empty catalog.
      {of_window(window(1, "1", "1")), "scan-batch-base-stale"},
      {of_batch(batch(3, 1, "1", "1")), "scan-batch-base-stale"},
      {of_batch(unpaired), "scan-batch-invalid"},
      {of_window(five), "scan-window-invalid"},
      {of_window(none), "scan-window-invalid"},
      {of_batch(batch(4, 1, "01", "1")), "scan-checkpoint-revision-invalid"},
      // The checkpoint is stored in the commit's transaction: its refusal undoes the catalog too.
      {of_batch(stale_checkpoint), "scan-checkpoint-revision-stale"},
  };
  // The pair is read again after every case, so a refusal that changed something is pinned to the
  // command that did it. Messages show only the first 200 characters of the arguments, as a
  // window's text is long.
  for (const auto& [command, reply] : cases) {
    const auto& [name, arguments] = command;
    EXPECT_EQ(f.call(name, arguments), reply) << name << " " << arguments.substr(0, 200);
    EXPECT_EQ(f.pair(), before) << name << " " << arguments.substr(0, 200);
  }
  EXPECT_EQ(f.revisions(), R"({"schemaVersion":1,"catalogRevision":"1","healthRevision":"1"})");
  // The same commit at the stored checkpoint revision lands, checkpoint included.
  EXPECT_EQ(f.call("commit_scan_batch", args("batch", with_checkpoint)),
            R"({"committed":true,"catalogRevision":"2","healthRevision":"2","checkpointRevision":"1"})");
}

TEST(ScanCommitCommands, AdmissionRefusesBeforeAnyStorageWork) {
  {
    // Storage startup has been started here, but the first pair read is left out, so both a commit
    // and a read must be refused.
    ScanCommitFixture unverified(false);
    EXPECT_EQ(unverified.call("commit_scan_window", args("window", window(1))), "storage-not-ready");
    EXPECT_EQ(unverified.revisions(), "storage-not-ready");
  }
  ScanCommitFixture f;
  // The id is cancelled before any command uses it; the cancellation is kept, and the commit that
  // arrives later under "gone" is refused.
  ASSERT_TRUE(cancel_request(f.app, *f.state, "gone").has_value());
  EXPECT_EQ(f.call("commit_scan_window", args("window", window(1), "gone")), "canceled");
  EXPECT_EQ(f.call("read_scan_commit_revisions", R"({"requestId":""})"), "invalid-request-id");
  // Both the batch's members and the request id are missing, so only the common prefix of the
  // message is checked. The next call sends a complete window, and there the message has to name
  // requestId.
  const std::string missing = f.call("commit_scan_batch", R"({"batch":{}})");
  EXPECT_TRUE(missing.starts_with("invalid args")) << missing;
  const std::string no_id = f.call("commit_scan_window", json::json_value_to_text(bj::object{{"window", window(1)}}));
  EXPECT_NE(no_id.find("requestId"), std::string::npos) << no_id;
  // The flag is raised by hand on the shared state and lowered again, because the commit at the
  // end has to be admitted.
  f.state->closing->store(true);
  EXPECT_EQ(f.call("commit_scan_batch", args("batch", batch(0, 1, "0", "0"))), "application-closing");
  f.state->closing->store(false);
  // Nothing of the above was stored, and the request id "r" is free again.
  EXPECT_EQ(f.call("commit_scan_window", args("window", window(1))), committed("1", "1"));
}

}  // namespace
}  // namespace zorvex::scan_commands
