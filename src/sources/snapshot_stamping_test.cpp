// Stamping a committed candidate's observation onto the snapshot entry its activation row names:
// the proof that the candidate describes that entry, the stamp that takes the entry off the
// check listing, and the candidates that pass untouched.
#include "sources/snapshot_stamping.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "scan/checkpoint_fingerprint.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_status.h"
#include "sources/snapshot_tables.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::code_of;
using testing::channel;
using testing::kProfile;
using testing::page;
using testing::SnapshotFixture;

// A promoted entry "A" activated as candidate 0 of the sealed manifest of job "job", with the
// commit's plan, candidate metadata and observation as a resume commit hands them over.
struct Activated {
  // Declaration order matters: urls has its default value before the constructor body runs, so the
  // staged channel and the listed channel are both built from the same first address.
  SnapshotFixture f;
  std::string entry_id;
  bj::object plan;
  bj::object metadata;
  bj::object observation;
  std::vector<std::string> urls{"https://a.example/1"};

  // Takes one channel through begin, append and promote, then adds the manifest rows and derives
  // the three JSON inputs from the same ids. EXPECT is used because gtest's ASSERT macros return
  // from the function, which a constructor does not allow.
  Activated() {
    auto begun = begin_source_snapshot_stage(f.storage(), begin_request(1), {});
    EXPECT_TRUE(begun);
    EXPECT_TRUE(append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, 0, {channel("A", urls[0], "pa")}), {}));
    EXPECT_TRUE(promote_source_snapshot_stage(f.storage(), SnapshotPromote{begun->snapshot_id, "0", true}, {}));
    // The id is read back instead of assumed, since the activation row and the candidate key below
    // must both name exactly this entry.
    entry_id = f.text("SELECT entry_id FROM source_snapshot_entry");
    // The manifest and activation tables are created by hand. Job 'job' and digest 'digest' have
    // to equal the plan's jobId and reviewDigest, and ordinal 0 is the index that stamp() passes.
    f.exec("CREATE TABLE scan_manifest(id TEXT PRIMARY KEY,job_id TEXT,review_digest TEXT,state INTEGER);"
           "INSERT INTO scan_manifest VALUES('m1','job','digest',1);"
           "CREATE TABLE source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON DELETE "
           "CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,source_revision TEXT NOT "
           "NULL,PRIMARY KEY(manifest_id,ordinal));"
           "INSERT INTO source_activation_row VALUES('m1',0,'src-1','" + entry_id + "','1')");
    const bj::object source = testing::catalog_source();
    // Ties the source definition to a revision. The last element is the text "1", matching
    // source_revision in the activation row; the same digest made with "2" is refused in the
    // mismatch cases.
    const std::string revision_fingerprint =
        snapshot_digest(bj::array{"source-index-revision-v1", scan::source_fingerprint(source), "1"});
    // The candidate key is a digest over the source id and the entry id. The metadata carries it
    // as key and the observation as channelId, so both lead back to the same entry.
    const std::string key = snapshot_digest(bj::array{"source-index-candidate-v1", "src-1", entry_id});
    plan = {{"jobId", "job"}, {"reviewDigest", "digest"}, {"platform", "linux"}, {"observerProfile", kProfile},
            {"sourceDefinitions", bj::array{bj::object{{"source", source}}}}};
    bj::object listed = channel("A", urls[0], "pa");
    listed["sourceId"] = "src-1";
    metadata = {{"sourceId", "src-1"}, {"sourceFingerprint", revision_fingerprint}, {"key", key}, {"channel", listed}};
    // observedAt lies one second in the past because the listing treats a check time later than
    // its own clock as due, which would spoil the check after stamping.
    observation = {{"sourceId", "src-1"},  {"fingerprint", revision_fingerprint}, {"channelId", key},
                   {"platform", "linux"}, {"observedAt", unix_time_ms() - 1000},  {"verdict", "Reachable"},
                   {"evidence", bj::object{{"kind", "recognized-media-response"}}}};
  }
  std::string stamp() {
    auto connection = database::testing::open_raw(f.directory.database());
    return code_of(stamp_snapshot_entry_checks(connection, plan, 0, metadata, urls, observation));
  }
  // Asks for the full page of 64, so the fallback value 99 cannot be mistaken for a real row count
  // when the listing fails.
  std::size_t due() {
    SnapshotChecksRequest request{"src-1", "1", std::nullopt, 64, static_cast<std::uint64_t>(unix_time_ms()),
                                  kPositiveTtlMs, kRetryAfterMs, kDefiniteFailureTtlMs, "linux", std::string(kProfile)};
    auto page = list_unchecked_snapshot_entries(f.storage(), request, {});
    EXPECT_TRUE(page) << page.error().code;
    return page ? page->rows.size() : 99;
  }
};

// The entry starts out due because it has no check recorded. For the count to drop to 0, the stamp
// must write the very permission, address hash and content hash that the listing compares, not
// just a recent time.
TEST(SnapshotStamping, AVerifiedObservationTakesTheEntryOffTheListing) {
  Activated a;
  EXPECT_EQ(a.due(), 1u);
  EXPECT_EQ(a.stamp(), "ok");
  // The query yields 1 when both hashes match. On an unstamped row the comparisons give NULL, so
  // this also proves that both columns were filled.
  EXPECT_EQ(a.f.count("SELECT checked_content_hash=content_hash AND check_address=address_hash FROM "
                      "source_snapshot_entry"),
            1);
  EXPECT_EQ(a.f.text("SELECT check_verdict FROM source_snapshot_entry"), "Reachable");
  // The stored evidence names the entry id, although the observation came in with the candidate
  // key as its channelId.
  EXPECT_EQ(a.f.text("SELECT json_extract(evidence,'$.records[0].channelId') FROM source_snapshot_entry"), a.entry_id);
  EXPECT_EQ(a.due(), 0u);
}

// Each case alters one input of an otherwise valid candidate and names the expected code, so a
// different code shows that another check answered first.
TEST(SnapshotStamping, MismatchesFailTheCommitAndStampNothing) {
  struct Case {
    std::string what;
    std::function<void(Activated&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"name changed since listing", [](Activated& a) { a.metadata["channel"].as_object()["name"] = "Old"; },
       "source-snapshot-evidence-stale"},
      {"fingerprint of another revision",
       [](Activated& a) {
         // A well-formed digest for the same source at revision 2, while the activation row says
         // 1. It shows that the revision itself is compared, not just the source.
         a.observation["fingerprint"] = snapshot_digest(
             bj::array{"source-index-revision-v1", scan::source_fingerprint(testing::catalog_source()), "2"});
       },
       "source-snapshot-evidence-stale"},
      {"other address", [](Activated& a) { a.urls = {"https://a.example/2"}; }, "source-snapshot-evidence-stale"},
      {"other platform", [](Activated& a) { a.observation["platform"] = "android"; }, "source-snapshot-evidence-stale"},
      {"two reviewed manifests", [](Activated& a) { a.f.exec("INSERT INTO scan_manifest VALUES('m2','job','digest',1)"); },
       "source-snapshot-evidence-stale"},
      {"no plan definition", [](Activated& a) { a.plan["sourceDefinitions"] = bj::array{}; }, "source-snapshot-invalid"},
      {"fractional time", [](Activated& a) { a.observation["observedAt"] = 1.5; }, "source-snapshot-invalid"},
      {"entry no longer available", [](Activated& a) { a.f.exec("UPDATE source_snapshot_entry SET available=0"); },
       "sqlite-operation-failed"},
      {"promoted since without kept counts",
       [](Activated& a) {
         // Moves the source to revision 2 and also removes the kept counts. The next case leaves
         // the counts in place and expects "ok", so the counts alone decide between an error and a
         // pass without a stamp.
         a.f.exec("UPDATE source_snapshot_source SET revision=2;DELETE FROM source_reconcile_count_coverage");
       },
       "source-snapshot-revision-stale"},
      // Verified against the plan and the counts kept for the manifest, but the entry was replaced.
      {"promoted since with kept counts", [](Activated& a) { a.f.exec("UPDATE source_snapshot_source SET revision=2"); },
       "ok"},
  };
  // A new fixture for each case keeps one case's database edits from reaching the next.
  for (const auto& c : cases) {
    Activated a;
    c.change(a);
    EXPECT_EQ(a.stamp(), c.code) << c.what;
    // This holds for the "ok" case too: passing the checks after a later promotion must still
    // leave the entry without a check time.
    EXPECT_EQ(a.f.count("SELECT count(*) FROM source_snapshot_entry WHERE check_ms IS NOT NULL"), 0) << c.what;
  }
}

TEST(SnapshotStamping, CandidatesOfOtherManifestsPassUntouched) {
  Activated a;
  // No manifest row has this job, so nothing links the candidate to a snapshot.
  a.plan["jobId"] = "another-job";
  EXPECT_EQ(a.stamp(), "ok");
  // The job is restored first so that the second call finds manifest m1 and meets the missing
  // activation rows, rather than repeating the first situation.
  a.plan["jobId"] = "job";
  a.f.exec("DELETE FROM source_activation_row");
  EXPECT_EQ(a.stamp(), "ok");
  EXPECT_EQ(a.f.count("SELECT count(*) FROM source_snapshot_entry WHERE check_ms IS NOT NULL"), 0);
}

}  // namespace
}  // namespace zorvex::sources
