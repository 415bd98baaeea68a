// The scan checkpoint commands through the real command table, against a real database: the
// refusals in their order, a checkpoint's whole life (write, read, advance, summary, discard),
// and a record-pair write that carries a checkpoint.
#include "commands/scan/checkpoint_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "catalog/checkpoint_revision.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "lib/command_table.h"
#include "commands/scan/scan_app_test_support.h"
#include "scan/manifest_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// Drives the real command table on the app it inherits from ScanApp and looks at the scratch
// database behind it. Storage is not started until a test calls make_ready(), which lets one
// fixture show the answers on both sides of that step.
struct CheckpointFixture : testing::ScanApp {
  // Taken once, ten seconds in the past, so repeated checkpoint() calls start from the same
  // creation time. An observation at created_at + 5000 then lies after the checkpoint's creation
  // and still five seconds before the fixture was built.
  std::int64_t created_at = catalog::stamp_time_ms() - 10'000;

  // Dispatches one command and waits up to 20 seconds for its reply. A command that never replies,
  // or that does not leave exactly one recorded reply, yields a marker text no test expects, so it
  // fails the comparison instead of hanging or being read as a good answer.
  std::string answer(std::string_view name, std::string_view args = "{}") {
    RecordedCall recorded("main", std::string(name), args);
    dispatch_command(app, recorded.call);
    if (!recorded.wait_for_reply(std::chrono::seconds(20))) return "<no reply>";
    return recorded.replies->size() == 1 ? recorded.replies->at(0).text : "<several replies>";
  }
  // Packs three fixture candidates; the total of 3 in the summary test comes from here.
  std::string checkpoint(const std::string& job = "job-1") const {
    return scan::testing::packed_checkpoint(scan::testing::fixture_candidates(3), created_at, job);
  }
  // The checkpoint is JSON text carried inside a JSON string, so it goes through quoted(). The two
  // revisions are pasted between plain quotes and must therefore contain nothing that needs
  // escaping.
  std::string write_args(const std::string& checkpoint, std::string_view catalog, std::string_view revision) const {
    return R"({"checkpoint":)" + zorvex::json::quoted(checkpoint) + R"(,"expectedCatalogRevision":")" + std::string(catalog) +
           R"(","expectedCheckpointRevision":")" + std::string(revision) + R"("})";
  }
  // Reads the database over its own raw connection, so a check does not depend on the commands
  // under test. A query that gives no value and a column that is NULL both come back as <null>.
  // The value is read as text, which is why callers cast numeric columns.
  std::string stored_column(const std::string& sql) {
    auto connection = database::testing::open_raw(scratch.database());
    auto value = database::query_value<std::optional<std::string>>(connection, sql);
    return value && *value ? **value : "<null>";
  }
};

// An advance has to carry the digest of the checkpoint it continues. It is taken from the packed
// text because the fixture's creation time differs on each run; at() throws if the member is
// missing.
std::string digest_of(const std::string& checkpoint) {
  return std::string(boost::json::parse(checkpoint).at("reviewDigest").as_string());
}

// Several calls here carry more than one fault, and the code that comes back shows which check
// runs first. The test goes through three states of the same app: storage not started, storage
// ready, and closing.
TEST(CheckpointCommands, RefusalsInTheirOrder) {
  CheckpointFixture f;
  // The save kind is readable as a mutation and is accepted by write_record_pair, but
  // advance_scan_checkpoint refuses it with its own code.
  const std::string advance_save =
      R"({"mutation":{"kind":"save","checkpoint":"{}"},"expectedCatalogRevision":"0","expectedCheckpointRevision":"0"})";
  // The closing brace is left off on purpose, so that a case can append a requestId member or just
  // the brace.
  const std::string discard = R"({"jobId":"job-1","expectedCatalogRevision":"0","expectedCheckpointRevision":"0")";
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string reply;
  };
  // Storage is not started for these, so a reply other than storage-initializing proves that its
  // check comes before the storage state is looked at. The two bad request ids are therefore
  // judged earlier than storage is.
  const std::vector<Case> before_storage = {
      {"the kind before everything", "advance_scan_checkpoint", advance_save, "scan-checkpoint-invalid"},
      {"an empty request id", "discard_scan_checkpoint", discard + R"(,"requestId":""})", "invalid-request-id"},
      {"a request id of 129 bytes", "discard_scan_checkpoint", discard + R"(,"requestId":")" + std::string(129, 'r') + "\"}",
       "invalid-request-id"},
      {"storage not started", "discard_scan_checkpoint", discard + "}", "storage-initializing"},
      {"storage not started, read", "read_scan_checkpoint", "{}", "storage-initializing"},
  };
  for (const auto& c : before_storage) EXPECT_EQ(f.answer(c.command, c.args), c.reply) << c.name;
  // The summary requires a requestId, whereas discard got as far as storage-initializing without
  // one. Only the start of the message is compared, which leaves the rest of the wording free to
  // change.
  const std::string missing = f.answer("read_scan_checkpoint_summary", "{}");
  EXPECT_TRUE(missing.starts_with("invalid args `requestId`")) << missing;
  // A kind that is not known fails while the arguments are being read, so the message names the
  // mutation member. Compare the save kind above, which reads well and is refused afterwards with
  // a code.
  const std::string unknown = f.answer("advance_scan_checkpoint",
                                       R"({"mutation":{"kind":"replace"},"expectedCatalogRevision":"0",)"
                                       R"("expectedCheckpointRevision":"0"})");
  EXPECT_TRUE(unknown.starts_with("invalid args `mutation`")) << unknown;

  // A new database stands at catalog revision 0 and checkpoint revision 0, so from here on "0" is
  // the current value for both.
  f.make_ready();
  const std::string job = "job-1";
  // Revisions travel as decimal text: a leading zero, a sign and an empty string are all refused.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. When both are
  // malformed the catalog's code wins. A well-formed "1" against a stored 0 is stale, not invalid.
  // The blank job id comes with two correct revisions, so nothing earlier can answer for it.
  const std::vector<Case> on_storage = {
      {"both revisions malformed", "discard_scan_checkpoint",
       R"({"jobId":"j","expectedCatalogRevision":"01","expectedCheckpointRevision":"-1"})", "catalog-revision-invalid"},
      {"a sign", "discard_scan_checkpoint",
       R"({"jobId":"j","expectedCatalogRevision":"+0","expectedCheckpointRevision":"0"})", "catalog-revision-invalid"},
      {"past the largest revision", "discard_scan_checkpoint",
       R"({"jobId":"j","expectedCatalogRevision":"9223372036854775808","expectedCheckpointRevision":"0"})",
       "catalog-revision-invalid"},
      {"checkpoint revision malformed", "discard_scan_checkpoint",
       R"({"jobId":"j","expectedCatalogRevision":"0","expectedCheckpointRevision":""})",
       "scan-checkpoint-revision-invalid"},
      {"another catalog revision", "write_scan_checkpoint", f.write_args(f.checkpoint(), "1", "0"),
       "catalog-revision-stale"},
      {"a job id of spaces", "discard_scan_checkpoint",
       R"({"jobId":"  ","expectedCatalogRevision":"0","expectedCheckpointRevision":"0"})", "scan-checkpoint-invalid"},
  };
  for (const auto& c : on_storage) EXPECT_EQ(f.answer(c.command, c.args), c.reply) << c.name;
  // A cancel that arrives before the command registers its id.
  EXPECT_EQ(f.answer("cancel_playlist", R"({"requestId":"early"})"), "null");
  // Both revisions are current and the checkpoint is only "{}", yet the reply is canceled: the
  // waiting cancel is honoured before the checkpoint's content gets a verdict.
  EXPECT_EQ(f.answer("write_scan_checkpoint",
                     R"({"checkpoint":"{}","expectedCatalogRevision":"0","expectedCheckpointRevision":"0",)"
                     R"("requestId":"early"})"),
            "canceled");
  // The table is absent after make_ready() and every refused call above, so none of them left
  // anything behind. After a successful write it can be queried, as the next test does.
  EXPECT_EQ(f.stored_column("SELECT name FROM sqlite_master WHERE name='scan_checkpoint'"), "<null>");
  // With the closing flag set, the wrong kind still gets its own code, so that check precedes the
  // flag. A well-formed discard and a read both get the closing answer.
  f.state->closing->store(true);
  EXPECT_EQ(f.answer("advance_scan_checkpoint", advance_save), "scan-checkpoint-invalid");
  EXPECT_EQ(f.answer("discard_scan_checkpoint", discard + "}"), "application-closing");
  EXPECT_EQ(f.answer("read_scan_checkpoint"), "application-closing");
}

// Each mutation names the checkpoint revision that the one before it returned: write takes 0 to 1,
// advance 1 to 2, discard 2 to 3. The catalog revision stays at 0 throughout, since no records are
// changed.
TEST(CheckpointCommands, ACheckpointFromWriteToDiscard) {
  CheckpointFixture f;
  f.make_ready();
  // Having no checkpoint is an ordinary answer with null members and revision 0, not an error.
  EXPECT_EQ(f.answer("read_scan_checkpoint"),
            R"({"checkpoint":null,"checkpointStatus":"absent","jobId":null,"checkpointRevision":"0","catalogRevision":"0"})");
  const std::string checkpoint = f.checkpoint();
  EXPECT_EQ(f.answer("write_scan_checkpoint", f.write_args(checkpoint, "0", "0")),
            R"({"committed":true,"catalogRevision":"0","healthRevision":"0","checkpointRevision":"1"})");
  // The same call again, prepared against the old revision.
  EXPECT_EQ(f.answer("write_scan_checkpoint", f.write_args(checkpoint, "0", "0")), "scan-checkpoint-revision-stale");
  // Parsed rather than compared as text, because the reply embeds the whole checkpoint.
  const auto status = boost::json::parse(f.answer("read_scan_checkpoint"));
  EXPECT_EQ(status.at("checkpointStatus"), "valid");
  EXPECT_EQ(status.at("jobId"), "job-1");
  EXPECT_EQ(status.at("checkpointRevision"), "1");
  // The expected text is the stored column, not the string that was sent, so this pins that a read
  // hands back what is stored.
  EXPECT_EQ(status.at("checkpoint").as_string(), f.stored_column("SELECT contents FROM scan_checkpoint"));

  // One of the three candidates gets a verdict, and it is a timeout: that counts as checked but
  // not as responded.
  const std::string observation =
      R"({"channelId":"key-0","sourceId":"src-1","fingerprint":"fp-1","platform":"linux-x64","observedAt":)" +
      std::to_string(f.created_at + 5000) + R"(,"verdict":"TimedOut","evidence":{"kind":"timeout"}})";
  // The mutation names both the job and the digest of the checkpoint it builds on. No keys are
  // published, so the published count stays at 0.
  const std::string advance = R"({"mutation":{"kind":"advance","jobId":"job-1","reviewDigest":")" +
                              digest_of(checkpoint) + R"(","observations":[)" + observation +
                              R"(],"publishedKeys":[]},"expectedCatalogRevision":"0","expectedCheckpointRevision":"1",)"
                              R"("requestId":"advance-1"})";
  EXPECT_EQ(f.answer("advance_scan_checkpoint", advance),
            R"({"committed":true,"catalogRevision":"0","healthRevision":"0","checkpointRevision":"2"})");
  // One of three candidates is checked, which leaves two and makes the checkpoint unfinished.
  EXPECT_EQ(f.answer("read_scan_checkpoint_summary", R"({"requestId":"summary-1"})"),
            R"({"schemaVersion":1,"checkpointStatus":"valid","storedVersion":3,"total":3,"checked":1,)"
            R"("responded":0,"published":0,"unfinished":true,"catalogRevision":"0","checkpointRevision":"2"})");

  // Another job cannot discard it; its own job can.
  EXPECT_EQ(f.answer("discard_scan_checkpoint",
                     R"({"jobId":"job-2","expectedCatalogRevision":"0","expectedCheckpointRevision":"2"})"),
            "scan-checkpoint-job-stale");
  // A null requestId is taken as no id at all, while the empty string is refused in the test
  // above.
  EXPECT_EQ(f.answer("discard_scan_checkpoint",
                     R"({"jobId":"job-1","expectedCatalogRevision":"0","expectedCheckpointRevision":"2",)"
                     R"("requestId":null})"),
            R"({"committed":true,"catalogRevision":"0","healthRevision":"0","checkpointRevision":"3"})");
  // The revision stays at 3 after the discard instead of falling back to 0, so a call prepared
  // against an earlier revision does not become current again.
  EXPECT_EQ(f.answer("read_scan_checkpoint"),
            R"({"checkpoint":null,"checkpointStatus":"absent","jobId":null,"checkpointRevision":"3","catalogRevision":"0"})");
  // Without a checkpoint the stored version is null, the counts are zero and unfinished is false,
  // so an absent checkpoint does not look like work left to resume.
  EXPECT_EQ(f.answer("read_scan_checkpoint_summary", R"({"requestId":"summary-2"})"),
            R"({"schemaVersion":1,"checkpointStatus":"absent","storedVersion":null,"total":0,"checked":0,)"
            R"("responded":0,"published":0,"unfinished":false,"catalogRevision":"0","checkpointRevision":"3"})");
}

// The row is still there but belongs to catalog revision 0 while the catalog says 5. The read
// withholds the document, yet still gives the job id and the checkpoint revision, the two values a
// discard of that row has to name.
TEST(CheckpointCommands, AStoredDocumentThatNoLongerFitsTheCatalogReadsInvalid) {
  CheckpointFixture f;
  f.make_ready();
  const std::string written = f.answer("write_scan_checkpoint", f.write_args(f.checkpoint(), "0", "0"));
  // An assertion that stops the test, because without a stored row the read below would answer
  // absent and say nothing about invalid.
  ASSERT_NE(written.find(R"("checkpointRevision":"1")"), std::string::npos) << written;
  auto connection = database::testing::open_raw(f.scratch.database());
  // Raises the revision behind the commands' back, leaving the checkpoint row untouched.
  database::testing::exec(connection, "UPDATE metadata SET catalog_revision=5");
  EXPECT_EQ(f.answer("read_scan_checkpoint"),
            R"({"checkpoint":null,"checkpointStatus":"invalid","jobId":"job-1","checkpointRevision":"1","catalogRevision":"5"})");
}

// The volume serves as the marker for the records: 0.5 goes in with the first write, and both
// later calls try 0.25 and must leave 0.5 in place.
TEST(CheckpointCommands, ARecordPairWriteStoresItsCheckpointInTheSameTransaction) {
  CheckpointFixture f;
  f.make_ready();
  const std::string source =
      R"({"id":"src-1","name":"Lists","location":"https://lists.example/tv.m3u","kind":"url","allowHttp":false})";
  const std::string catalog = R"({"schemaVersion":1,"sources":[)" + source + R"(],"channels":[]})";
  // The same source text goes into the catalog and the preferences, so the two records agree.
  // std::to_string writes 0.5 as 0.500000; the stored number reads back as 0.5.
  const auto preferences = [&](double volume) {
    return R"({"schemaVersion":1,"favorites":[],"removedChannels":[],"volume":)" + std::to_string(volume) +
           R"(,"panelWidth":300,"muted":false,"sourceRefreshCadence":"weekly","sourceRefreshAttemptAt":5,)"
           R"("sources":[)" + source + "]}";
  };
  // Catalog and preferences are passed as JSON inside strings, while the mutation is pasted in as
  // a plain JSON object.
  const auto pair_args = [&](double volume, std::string_view catalog_revision, const std::string& mutation,
                             std::string_view revision) {
    return R"({"catalog":)" + zorvex::json::quoted(catalog) + R"(,"preferences":)" + zorvex::json::quoted(preferences(volume)) +
           R"(,"expectedCatalogRevision":")" + std::string(catalog_revision) + R"(","scanCheckpoint":)" + mutation +
           R"(,"expectedCheckpointRevision":")" + std::string(revision) + R"("})";
  };
  const std::string save = R"({"kind":"save","checkpoint":)" + zorvex::json::quoted(f.checkpoint()) + "}";
  const std::string written = f.answer("write_record_pair", pair_args(0.5, "0", save, "0"));
  EXPECT_NE(written.find(R"("checkpointRevision":"1")"), std::string::npos) << written;
  // Read back instead of assumed, because storing the records may move the catalog revision and
  // the next two calls need the current one to get past the revision check.
  const std::string catalog_revision = f.stored_column("SELECT CAST(catalog_revision AS TEXT) FROM metadata");
  EXPECT_EQ(f.stored_column("SELECT job_id FROM scan_checkpoint"), "job-1");
  EXPECT_EQ(f.stored_column("SELECT CAST(volume AS TEXT) FROM preference"), "0.5");
  // A checkpoint the store refuses takes the records down with it.
  EXPECT_EQ(f.answer("write_record_pair", pair_args(0.25, catalog_revision, R"({"kind":"discard","jobId":"job-2"})", "1")),
            "scan-checkpoint-job-stale");
  // These three checks together show the rollback: the volume, the checkpoint revision and the
  // catalog revision are all as the first write left them.
  EXPECT_EQ(f.stored_column("SELECT CAST(volume AS TEXT) FROM preference"), "0.5");
  EXPECT_EQ(f.stored_column("SELECT CAST(revision AS TEXT) FROM scan_checkpoint"), "1");
  EXPECT_EQ(f.stored_column("SELECT CAST(catalog_revision AS TEXT) FROM metadata"), catalog_revision);
  // A save without its checkpoint member fails while the arguments are read, so the reply names
  // the member rather than giving a checkpoint code.
  const std::string unreadable = f.answer("write_record_pair", pair_args(0.25, catalog_revision, R"({"kind":"save"})", "1"));
  EXPECT_TRUE(unreadable.starts_with("invalid args `scanCheckpoint`")) << unreadable;
}

}  // namespace
}  // namespace zorvex::scan_commands
