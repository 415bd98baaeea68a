// The identity counts of snapshot revisions: what counts as one identity, saturation at two,
// coverage kept for an activated older revision, the window check of a resume commit, and the
// namespace upgrade.
#include "sources/reconcile_counts.h"

#include <gtest/gtest.h>

#include "database/query_helpers.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_tables.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::code_of;
using testing::channel;
using testing::page;
using testing::SnapshotFixture;

// Promotes `channels` at `revision` and answers the new revision's text.
std::string promote(SnapshotFixture& f, const std::vector<bj::object>& channels, const std::string& revision) {
  // The revision goes into both the stage and the promotion, which refuses the request when the
  // two differ. A failed begin returns early because the steps below need its snapshot id.
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(channels.size(), revision), {});
  EXPECT_TRUE(begun) << begun.error().code;
  if (!begun) return "";
  // One page per channel, each at its own index. Promotion compares the stage's next index with
  // its total, so a page that is not appended makes it answer "source-snapshot-incomplete".
  for (std::size_t i = 0; i < channels.size(); ++i) {
    EXPECT_TRUE(append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, i, {channels[i]}), {}));
  }
  // The last argument states that the listing was completed; with false the promotion is refused
  // before it touches the storage.
  auto promoted = promote_source_snapshot_stage(f.storage(), SnapshotPromote{begun->snapshot_id, revision, true}, {});
  EXPECT_TRUE(promoted) << promoted.error().code;
  return promoted ? promoted->source_revision : "";
}

// Six entries give six count rows here: one for the shared provider key and five for the metadata
// keys. The three entries of "p1" show the cap, since a true count would be 3.
TEST(ReconcileCounts, KeysCountOneOrSeveralPerRevision) {
  SnapshotFixture f;
  auto shouting = channel("NEWS one", "https://n.example/2");
  auto lower = channel("news one", "https://n.example/3");
  // Revision "0" stands for a source that has no snapshot yet; promoting from it makes revision 1,
  // which the queries below name.
  promote(f,
          {channel("A", "https://a.example/1", "p1"), channel("B", "https://b.example/1", "p1"),
           channel("C", "https://c.example/1", "p1"), shouting, lower, channel("Solo", "https://s.example/1")},
          "0");
  // One provider row saturated at 2; the two names folded alike share one metadata row of 2.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count WHERE kind=0"), 1);
  EXPECT_EQ(f.count("SELECT n FROM source_reconcile_count WHERE kind=0"), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count WHERE kind=1 AND n=2"), 1);
  // A, B, C and Solo have names of their own, so each metadata key stays at 1.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count WHERE kind=1 AND n=1"), 4);
  // The coverage row records how many entries were read, not how many keys they gave.
  EXPECT_EQ(f.count("SELECT entry_count FROM source_reconcile_count_coverage WHERE revision=1"), 6);
  // Promoting again records the new revision and drops the old one, which nothing activated.
  promote(f, {}, "1");
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count_coverage"), 1);
  // An empty snapshot gets a coverage row too. That row is what tells "counted, and there was
  // nothing" from "not counted yet".
  EXPECT_EQ(f.count("SELECT entry_count FROM source_reconcile_count_coverage WHERE revision=2"), 0);
  // The counts of revision 1 left together with its coverage. Its entries are still stored but are
  // no longer available, so revision 2 counts none of them.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count"), 0);
}

// Walks one revision through the states an update can meet: wrong revision, unknown source,
// coverage present, coverage missing, and an entry that gives no key.
TEST(ReconcileCounts, UpdatesOnlyTheCurrentRevisionAndOnlyOnce) {
  SnapshotFixture f;
  promote(f, {channel("A", "https://a.example/1")}, "0");
  auto connection = database::testing::open_raw(f.directory.database());
  // The stored revision is 1, so 2 is ahead of it. A source that was never promoted, as on the
  // next line, answers with the same code.
  EXPECT_EQ(code_of(update_reconcile_counts(connection, "src-1", 2, {})), "source-snapshot-revision-stale");
  EXPECT_EQ(code_of(update_reconcile_counts(connection, "src-9", 1, {})), "source-snapshot-revision-stale");
  // Removes the counts but leaves the coverage row, so that a rebuild would show up as a row
  // coming back.
  database::testing::exec(connection, "DELETE FROM source_reconcile_count WHERE kind=1");
  // Complete coverage is trusted: the second update only prunes.
  ASSERT_TRUE(update_reconcile_counts(connection, "src-1", 1, {}));
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count"), 0);
  // With the coverage row gone the revision counts as not built, and the next update reads the
  // entries again.
  database::testing::exec(connection, "DELETE FROM source_reconcile_count_coverage");
  ASSERT_TRUE(update_reconcile_counts(connection, "src-1", 1, {}));
  // One row only: A has no provider id, so just its metadata key is counted.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count"), 1);
  // A channel without a category cannot be keyed.
  database::testing::exec(connection,
                          "DELETE FROM source_reconcile_count_coverage;"
                          "UPDATE source_snapshot_entry SET channel=json_remove(channel,'$.category')");
  // The coverage had to be deleted above, or the update would have returned before it read the
  // damaged channel.
  EXPECT_EQ(code_of(update_reconcile_counts(connection, "src-1", 1, {})), "scan-resume-reconcile-invalid");
}

// A sealed manifest of job "job" whose candidate 0 came from src-1's entry at `revision`.
void activate(SnapshotFixture& f, const std::string& revision) {
  // The tables are created only if missing and the rows are replaced, so a test can call this
  // again to move candidate 0 to another revision. The entry is looked up by name because its id
  // is a digest. State 1 is the sealed state, and the revision is stored as text.
  f.exec("CREATE TABLE IF NOT EXISTS scan_manifest(id TEXT PRIMARY KEY,job_id TEXT,review_digest TEXT,state INTEGER);"
         "INSERT OR REPLACE INTO scan_manifest VALUES('m1','job','digest',1);"
         "CREATE TABLE IF NOT EXISTS source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON "
         "DELETE CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,source_revision TEXT "
         "NOT NULL,PRIMARY KEY(manifest_id,ordinal));"
         "INSERT OR REPLACE INTO source_activation_row SELECT 'm1',0,source_id,entry_id,'" + revision +
         "' FROM source_snapshot_entry WHERE json_extract(channel,'$.name')='A'");
}

// Follows one candidate from before any activation, through a newer promotion, to the loss of the
// old counts. Provider id "pa" is held by two entries in revision 1 and by one in revision 2, so
// the count read shows which revision answered.
TEST(ReconcileCounts, AWindowReadsTheCountsOfItsActivatedRevision) {
  SnapshotFixture f;
  promote(f, {channel("A", "https://a.example/1", "pa"), channel("B", "https://b.example/1", "pa")}, "0");
  const bj::value plan = bj::object{{"jobId", "job"}, {"reviewDigest", "digest"}};
  bj::object listed = channel("A", "https://a.example/1", "pa");
  // The source is named twice, here in the channel and once beside it in the metadata, and the
  // window check needs both to agree.
  listed["sourceId"] = "src-1";
  const bj::value metadata = bj::object{{"sourceId", "src-1"}, {"channel", listed}};
  auto connection = database::testing::open_raw(f.directory.database());
  // The candidate carries ordinal 0, which is the ordinal of the activation row written below, and
  // a pointer to the metadata, which must therefore outlive the window.
  const std::vector<ReconcileCandidate> window = {{0, &metadata}};
  // No activation table: nothing to reconcile against.
  auto empty = check_snapshot_reconcile_counts(connection, plan, window, {});
  ASSERT_TRUE(empty) << empty.error().code;
  EXPECT_TRUE(empty->provider.empty() && empty->metadata.empty());

  activate(f, "1");
  auto counted = check_snapshot_reconcile_counts(connection, plan, window, {});
  ASSERT_TRUE(counted) << counted.error().code;
  ASSERT_EQ(counted->provider.size(), 1u);
  EXPECT_EQ(counted->provider.begin()->second, 2);  // A and B share the provider id
  // The snapshot has two metadata keys, but the result holds only those of the window's
  // candidates, so B's is left out.
  ASSERT_EQ(counted->metadata.size(), 1u);
  EXPECT_EQ(counted->metadata.begin()->second, 1);

  // Promoted on to revision 2: revision 1's coverage stays while the sealed manifest refers to it.
  promote(f, {channel("A", "https://a.example/1", "pa")}, "1");
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count_coverage"), 2);
  auto older = check_snapshot_reconcile_counts(connection, plan, window, {});
  ASSERT_TRUE(older) << older.error().code;
  // Revision 2 has "pa" once. A 1 here would mean that the window was counted against the current
  // revision and not the one it was activated from.
  EXPECT_EQ(older->provider.begin()->second, 2);
  // Once the manifest is retired the old coverage goes, and the window is stale.
  f.exec("UPDATE scan_manifest SET state=0");
  ASSERT_TRUE(list_snapshot_revisions(connection));
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count_coverage"), 1);
  // Sealing the manifest again does not bring the dropped counts back, and they cannot be rebuilt
  // because revision 1 is no longer the current one.
  f.exec("UPDATE scan_manifest SET state=1");
  EXPECT_EQ(code_of(check_snapshot_reconcile_counts(connection, plan, window, {})), "source-snapshot-revision-stale");

  // The metadata names src-2 while its channel still names src-1.
  const bj::value foreign = bj::object{{"sourceId", "src-2"}, {"channel", metadata.at("channel")}};
  const std::vector<ReconcileCandidate> mismatched = {{0, &foreign}};
  // Revision 2 is current and covered, so the refusal below comes from the mismatched source and
  // not from a stale revision.
  activate(f, "2");
  EXPECT_EQ(code_of(check_snapshot_reconcile_counts(connection, plan, mismatched, {})),
            "source-snapshot-ambiguity-invalid");
  // The job id is a number here, and the review digest is absent.
  EXPECT_EQ(code_of(check_snapshot_reconcile_counts(connection, bj::object{{"jobId", 1}}, window, {})),
            "source-snapshot-ambiguity-invalid");
}

// SQL text of `n` filler characters.
std::string filler(const std::string& n) { return "substr(replace(hex(zeroblob(" + n + ")),'0','x'),1," + n + ")"; }

// The first and the last stored entry (their ids derive from their content).
const std::string kFirst = " WHERE ordinal=(SELECT min(ordinal) FROM source_snapshot_entry)";
// The last entry is the one whose ordinal a case raises, which keeps it above the first entry's.
const std::string kLast = " WHERE ordinal=(SELECT max(ordinal) FROM source_snapshot_entry)";

// Sets the stored channel text of the first entry to exactly `bytes` bytes by padding it.
std::string channel_of_size(std::int64_t bytes) {
  // The filler is the wanted size less the length of the text with an empty pad. If that text
  // takes 200 characters, 1,048,376 filler characters bring it to 1,048,576. Length counts
  // characters, which equal bytes here because the text is plain ASCII.
  return "UPDATE source_snapshot_entry SET channel=json_set(channel,'$.pad'," +
         filler(std::to_string(bytes) + "-length(json_set(channel,'$.pad',''))") + ")" + kFirst;
}

// Replaces the snapshot by 20 channels whose texts, each with its separator, add up to the
// snapshot byte limit plus `over`.
std::string snapshot_of_bytes(std::int64_t over) {
  // Each text is one byte short of a twentieth of the limit, which leaves room for its separator:
  // 20 * (limit / 20 - 1 + 1) is the limit again. This needs a limit divisible by 20. Spreading
  // the bytes over 20 rows also keeps each text within the bound for a single channel, which would
  // fail with another code.
  const std::int64_t each = kSnapshotByteLimit / 20 - 1;
  // Left open after 'pad' so that the same expression can be measured with an empty pad and then
  // written with the filler. The measure is taken per row, so the longer name N10 gets one filler
  // character less than N9. Only row 0 receives the extra `over` bytes.
  const std::string channel = "json_object('sourceId','src-1','name','N'||i,'category','News','pad',";
  return "DELETE FROM source_snapshot_entry;"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<19) "
         "INSERT INTO source_snapshot_entry(source_id,entry_id,ordinal,content_hash,address_hash,endpoint_hash,"
         "permission,provider_key,metadata_key,channel,available) SELECT 'src-1','e-'||i,i,'c','a','e','p','','m',"
         + channel + filler("(" + std::to_string(each) + "+(i=0)*" + std::to_string(over) + ")-length(" + channel +
                            "''))") + "),1 FROM n";
}

// Each bound is tried at its last accepted value and one step past it, so a comparison that is off
// by one fails a case. The other cases are entries whose channel is unreadable or does not belong
// to the source.
TEST(ReconcileCounts, ACountBuildRefusesEntriesBeyondTheSnapshotBounds) {
  struct Case {
    std::string name;
    std::string sql;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"last ordinal", "UPDATE source_snapshot_entry SET ordinal=99999" + kLast, "ok"},
      {"ordinal past the last", "UPDATE source_snapshot_entry SET ordinal=100000" + kLast,
       "source-snapshot-ambiguity-invalid"},
      {"channel of 1 MiB", channel_of_size(1'048'576), "ok"},
      {"channel one byte longer", channel_of_size(1'048'577), "source-snapshot-ambiguity-invalid"},
      {"channel not JSON", "UPDATE source_snapshot_entry SET channel='{'" + kFirst, "source-snapshot-ambiguity-invalid"},
      {"channel of another source",
       "UPDATE source_snapshot_entry SET channel=json_set(channel,'$.sourceId','src-2')" + kLast,
       "source-snapshot-ambiguity-invalid"},
      {"channel without its source", "UPDATE source_snapshot_entry SET channel=json_remove(channel,'$.sourceId')" + kFirst,
       "source-snapshot-ambiguity-invalid"},
      {"snapshot bytes at the limit", snapshot_of_bytes(0), "ok"},
      {"snapshot bytes one over", snapshot_of_bytes(1), "source-snapshot-ambiguity-too-large"},
  };
  // A new fixture per case, because the SQL damages the stored snapshot.
  for (const auto& c : cases) {
    SnapshotFixture f;
    promote(f, {channel("A", "https://a.example/1"), channel("B", "https://b.example/1")}, "0");
    // The promotion has already counted revision 1. Without dropping that coverage the update
    // would trust it and not read the changed entries.
    f.exec(c.sql + ";DELETE FROM source_reconcile_count;DELETE FROM source_reconcile_count_coverage");
    auto connection = database::testing::open_raw(f.directory.database());
    EXPECT_EQ(code_of(update_reconcile_counts(connection, "src-1", 1, {})), c.code) << c.name;
    // A refused build leaves no coverage behind.
    EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count_coverage"), c.code == "ok" ? 1 : 0) << c.name;
  }
}

// Covers the window's size, its plan, its sources and its manifest. The first case is accepted and
// shows that the shared setup is valid, so each later refusal comes from the one thing its case
// changes.
TEST(ReconcileCounts, AWindowRefusesWhatCannotBeCountedOnce) {
  SnapshotFixture f;
  promote(f, {channel("A", "https://a.example/1", "pa"), channel("B", "https://b.example/1", "pa")}, "0");
  activate(f, "1");
  const bj::value plan = bj::object{{"jobId", "job"}, {"reviewDigest", "digest"}};
  bj::object listed = channel("A", "https://a.example/1", "pa");
  listed["sourceId"] = "src-1";
  const bj::value metadata = bj::object{{"sourceId", "src-1"}, {"channel", listed}};
  bj::object elsewhere = listed;
  elsewhere["sourceId"] = "src-2";
  // The reverse of a foreign metadata source: the metadata names src-1 and the channel inside it
  // src-2.
  const bj::value moved = bj::object{{"sourceId", "src-1"}, {"channel", elsewhere}};
  auto connection = database::testing::open_raw(f.directory.database());

  struct Case {
    std::string name;
    std::vector<ReconcileCandidate> window;
    bj::value plan;
    std::string sql;
    std::string code;
  };
  // Both size cases repeat candidate 0. Repeats are accepted, as the window of 64 shows, so the
  // window of 65 fails by its size alone. The case with two revisions adds an activation row for
  // ordinal 1 at revision 2 beside ordinal 0 at revision 1.
  const std::vector<Case> cases = {
      {"a full window", std::vector<ReconcileCandidate>(64, {0, &metadata}), plan, "", "ok"},
      {"one candidate more", std::vector<ReconcileCandidate>(65, {0, &metadata}), plan, "",
       "source-snapshot-ambiguity-invalid"},
      {"review digest not a text", {{0, &metadata}}, bj::object{{"jobId", "job"}, {"reviewDigest", 7}}, "",
       "source-snapshot-ambiguity-invalid"},
      {"channel of another source", {{0, &moved}}, plan, "", "source-snapshot-ambiguity-invalid"},
      {"one source at two revisions", {{0, &metadata}, {1, &metadata}}, plan,
       "INSERT INTO source_activation_row VALUES('m1',1,'src-1','e-1','2')", "source-snapshot-ambiguity-invalid"},
      {"two sealed manifests of the job", {{0, &metadata}}, plan,
       "INSERT INTO scan_manifest VALUES('m2','job','digest',1)", "source-snapshot-ambiguity-invalid"},
  };
  for (const auto& c : cases) {
    if (!c.sql.empty()) f.exec(c.sql);
    EXPECT_EQ(code_of(check_snapshot_reconcile_counts(connection, c.plan, c.window, {})), c.code) << c.name;
    // The cases share one fixture, so rows added by a case are removed again before the next one.
    // The statement covers both kinds of addition, whichever was made.
    if (!c.sql.empty()) f.exec("DELETE FROM source_activation_row WHERE ordinal=1;DELETE FROM scan_manifest WHERE id='m2'");
  }
}

// The version 1 tables built here have no revision column on the counts. The upgrade has to give
// the stored count revision 1, which both its coverage row and the promoted source carry.
TEST(ReconcileCounts, NamespaceVersionOneIsUpgradedAndThreeRefused) {
  SnapshotFixture f;
  // Gives the source a stored revision of 1, matching the coverage row inserted by hand below.
  promote(f, {channel("A", "https://a.example/1")}, "0");
  auto connection = database::testing::open_raw(f.directory.database());
  database::testing::exec(
      connection,
      "DROP TABLE source_reconcile_count;DROP TABLE source_reconcile_count_coverage;"
      "DROP TABLE source_reconcile_count_namespace;"
      "CREATE TABLE source_reconcile_count_namespace(singleton INTEGER PRIMARY KEY,schema_version INTEGER);"
      "INSERT INTO source_reconcile_count_namespace VALUES(1,1);"
      "CREATE TABLE source_reconcile_count(source_id TEXT,kind INTEGER,key BLOB,n INTEGER);"
      "CREATE TABLE source_reconcile_count_coverage(source_id TEXT,revision INTEGER,entry_count INTEGER,key_version "
      "INTEGER);"
      "INSERT INTO source_reconcile_count VALUES('src-1',1,zeroblob(32),1);"
      "INSERT INTO source_reconcile_count_coverage VALUES('src-1',1,1,1)");
  ASSERT_TRUE(ensure_reconcile_count_namespace(connection));
  EXPECT_EQ(f.count("SELECT schema_version FROM source_reconcile_count_namespace"), 2);
  // Querying by revision proves both that the column now exists and that the old row was carried
  // over.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count WHERE revision=1"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_reconcile_count_coverage WHERE revision=1"), 1);
  // Version 3 is above the 2 that the upgrade writes, so the code cannot know its layout and must
  // refuse it.
  database::testing::exec(connection,
                          "DROP TABLE source_reconcile_count_namespace;CREATE TABLE source_reconcile_count_namespace("
                          "singleton INTEGER PRIMARY KEY,schema_version INTEGER);"
                          "INSERT INTO source_reconcile_count_namespace VALUES(1,3)");
  EXPECT_EQ(code_of(ensure_reconcile_count_namespace(connection)), "source-snapshot-count-version-unsupported");
}

}  // namespace
}  // namespace zorvex::sources
