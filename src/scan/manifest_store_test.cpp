// A candidate manifest through its storage operations on a real database: begin, pages
// prepared, protected and stored, the seal with the saved checkpoint, the lookup and the pages
// read back and authenticated; and the refusals that leave the stored manifest as it was.
#include "scan/manifest_store.h"

#include <gtest/gtest.h>

#include "catalog/checkpoint_revision.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "scan/manifest_begin.h"
#include "scan/manifest_operations.h"
#include "scan/manifest_test_support.h"

namespace zorvex::scan {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
using testing::entry_of;
using testing::fixture_candidates;
using testing::FixtureCandidate;
using testing::packed_checkpoint;

// Folds success into the text "ok", so one column of a case table can hold expected successes and
// expected refusals alike.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

using testing::bytes_of;
using testing::ManifestFixture;

TEST(CandidateManifest, BeginAppendSealFindAndReadBack) {
  // Follows one manifest of three candidates through its whole life. The revision is the thread to
  // watch: "0" after the beginning, "1" and "2" after the two pages, "3" after the seal.
  ManifestFixture f;
  auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
  ASSERT_TRUE(begun) << begun.error().code;
  EXPECT_EQ(begun->revision, "0");
  EXPECT_EQ(begun->candidate_count, 3);
  EXPECT_EQ(begun->id.size(), 64u);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_candidate"), 3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_category"), 1);
  // The authority keeps the checkpoint without its bulk.
  EXPECT_EQ(begun->authority.as_object().at("review").as_object().at("candidates").as_array().size(), 0u);
  // The category table has rows of its own, counted above, and is therefore left out of the stored
  // authority.
  EXPECT_FALSE(begun->authority.as_object().contains("categoryTable"));

  // Sealing before every page is stored is refused, and nothing moves.
  EXPECT_EQ(code_of(f.seal(*begun)), "scan-manifest-incomplete");

  // Stores candidates 0 and 1, so the next page has to start at index 2.
  auto first = f.append(*begun, 0, 2);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->revision, "1");
  EXPECT_EQ(first->next_index, 2);
  // The same page again, from the old revision: stale.
  EXPECT_EQ(code_of(f.append(*begun, 0, 2)), "scan-manifest-revision-stale");
  // Built on the manifest returned by the first append, whose revision and next index are current.
  // It adds the third and last candidate.
  auto second = f.append(*first, 2, 1);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->revision, "2");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_origin"), 3);

  auto committed = f.seal(*second);
  ASSERT_TRUE(committed) << committed.error().code;
  EXPECT_TRUE(committed->committed);
  EXPECT_EQ(committed->catalog_revision, "0");  // a seal changes no record
  EXPECT_EQ(committed->checkpoint_revision, "1");
  EXPECT_EQ(f.count("SELECT state FROM scan_manifest_origin_directory"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_checkpoint WHERE job_id='job-1'"), 1);

  // A page after the seal is refused and changes nothing stored.
  const auto pages_before = f.count("SELECT COUNT(*) FROM scan_manifest_page");
  // This request still expects checkpoint revision "0", which the seal has moved to "1". The
  // refusal comes from that check, before the sealed state is looked at.
  auto late = run_manifest_page_prepare(f.storage(), f.append_request(*second, 2, 1), {});
  EXPECT_EQ(code_of(late), "scan-checkpoint-revision-stale");
  // Now both expected revisions are current, "1" for the checkpoint and "3" for the manifest, so
  // the sealed state itself is what remains to refuse the page.
  ManifestAppend after_seal = f.append_request(*second, 2, 1);
  after_seal.expected_checkpoint_revision = "1";
  after_seal.expected_manifest_revision = "3";
  EXPECT_EQ(code_of(run_manifest_page_prepare(f.storage(), after_seal, {})), "scan-manifest-revision-stale");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_page"), pages_before);
  EXPECT_EQ(f.count("SELECT revision FROM scan_manifest"), 3);

  const std::string digest = begun->review_digest;
  // The request lists job, review digest, catalog revision and checkpoint revision. The last is
  // "1" because the seal saved a checkpoint.
  auto found = run_manifest_find(f.storage(), {"job-1", digest, "0", "1"}, {});
  ASSERT_TRUE(found) << found.error().code;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->revision, "3");
  // A digest of the right length that no manifest carries passes the job binding and ends in an
  // empty result, not in an error.
  auto other = run_manifest_find(f.storage(), {"job-1", std::string(64, 'e'), "0", "1"}, {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  // The zero is the start index of the wanted page; the two texts after it are the expected
  // catalog and checkpoint revisions.
  const ManifestRead read{begun->id, "job-1", digest, 0, "0", "1"};
  auto page = run_manifest_page_fetch(f.storage(), read, {});
  ASSERT_TRUE(page) << page.error().code;
  // The store hands out ciphertext and binding, and unprotecting them with the key file happens
  // outside it. run_manifest_page_open then goes back to the store with the same request and page
  // before the plaintext is authenticated.
  auto plaintext = protect_manifest_bytes(f.key_file, page->binding, page->ciphertext, ProtectDirection::Unprotect);
  ASSERT_TRUE(plaintext) << plaintext.error().code;
  ASSERT_TRUE(run_manifest_page_open(f.storage(), read, *page, {}));
  auto opened = authenticate_manifest_page(*page, *plaintext);
  ASSERT_TRUE(opened) << opened.error().code;
  // The first page holds two entries, so reading would continue at index 2.
  EXPECT_EQ(opened->page.next_index, 2u);
  ASSERT_EQ(opened->page.entries.size(), 2u);
  EXPECT_EQ(opened->page.entries[1].urls[0].reveal(), f.candidates[1].urls[0]);
  // The revision is written to JSON as a string, so the expected text includes the quotation
  // marks.
  EXPECT_EQ(record::write_text(opened->page.manifest_revision), "\"3\"");
  ASSERT_EQ(opened->candidates.size(), 2u);
  EXPECT_EQ(opened->candidates[1].as_object().at("key").as_string(), "key-1");

  // One changed byte of the plaintext, or a page that does not start there.
  auto tampered = *plaintext;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_EQ(code_of(authenticate_manifest_page(*page, tampered)), "scan-manifest-authentication-failed");
  ManifestRead middle = read;
  // Index 1 lies inside the page that starts at 0, but pages are found by their exact start, so it
  // counts as absent.
  middle.start_index = 1;
  EXPECT_EQ(code_of(run_manifest_page_fetch(f.storage(), middle, {})), "scan-manifest-page-absent");
  // Equals kManifestCandidateLimit, one past the highest index a manifest can have, and is
  // answered with the order code instead of "absent".
  middle.start_index = 100'000;
  EXPECT_EQ(code_of(run_manifest_page_fetch(f.storage(), middle, {})), "scan-manifest-order-invalid");
  // Unprotecting under another binding fails in the protection itself.
  std::string other_binding = page->binding;
  // Replaces the last character, so the binding keeps its length and differs in content alone.
  other_binding.back() = ' ';
  EXPECT_EQ(code_of(protect_manifest_bytes(f.key_file, other_binding, page->ciphertext, ProtectDirection::Unprotect)),
            "scan-manifest-protection-unavailable");
}

TEST(CandidateManifest, AppendRefusalsLeaveTheManifestAsItWas) {
  ManifestFixture f;
  auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
  ASSERT_TRUE(begun) << begun.error().code;
  // A request for the first two candidates that is valid as it stands; the last part of the test
  // prepares it unchanged. A refusal in the table is thus due to the single change its case makes.
  const auto base = f.append_request(*begun, 0, 2);
  struct Case {
    const char* what;
    std::function<void(ManifestAppend&)> change;
    std::string code;
  };
  // The limits are missed by exactly one: 65 entries where 64 are allowed, and an address of 18 +
  // 16,367 = 16,385 bytes. The revision texts fail in two ways: "00" has the right value but not
  // the stored spelling "0", while "01" is no valid revision text at all. Swapping two candidates'
  // addresses shows that an address must belong to its own candidate, not just to the manifest.
  const std::vector<Case> cases = {
      {"no entries", [](ManifestAppend& a) { a.entries.clear(); }, "scan-manifest-page-limit"},
      {"65 entries", [](ManifestAppend& a) { a.entries.resize(65, a.entries[0]); }, "scan-manifest-page-limit"},
      {"17 addresses", [](ManifestAppend& a) { a.entries[0].urls.resize(17, a.entries[0].urls[0]); },
       "scan-manifest-page-limit"},
      {"address of 16,385 bytes",
       [](ManifestAppend& a) { a.entries[0].urls[0] = SensitiveString("https://a.example/" + std::string(16'367, 'x')); },
       "scan-manifest-page-limit"},
      {"starts one late", [](ManifestAppend& a) { a.entries.erase(a.entries.begin()); }, "scan-manifest-order-invalid"},
      {"wrong revision", [](ManifestAppend& a) { a.expected_manifest_revision = "00"; }, "scan-manifest-revision-stale"},
      {"catalog moved", [](ManifestAppend& a) { a.expected_catalog_revision = "4"; }, "catalog-revision-stale"},
      {"revision text", [](ManifestAppend& a) { a.expected_checkpoint_revision = "01"; },
       "scan-checkpoint-revision-invalid"},
      {"another address", [](ManifestAppend& a) { a.entries[0].urls[0] = SensitiveString("https://other.example/x"); },
       "scan-manifest-url-mismatch"},
      {"addresses swapped", [](ManifestAppend& a) { std::swap(a.entries[0].urls, a.entries[1].urls); },
       "scan-manifest-url-mismatch"},
      {"one address missing", [](ManifestAppend& a) { a.entries[0].urls.pop_back(); }, "scan-manifest-url-mismatch"},
      {"unknown manifest", [](ManifestAppend& a) { a.manifest_id = "nope"; }, "scan-manifest-absent"},
      {"malformed id", [](ManifestAppend& a) { a.manifest_id = "a.b"; }, "scan-manifest-invalid"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that one case's change does not carry over into the next.
    ManifestAppend request = base;
    c.change(request);
    EXPECT_EQ(code_of(run_manifest_page_prepare(f.storage(), request, {})), c.code) << c.what;
  }
  // Checked after the whole table: none of the refusals stored a page or moved the revision.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_page"), 0);
  EXPECT_EQ(f.count("SELECT revision FROM scan_manifest"), 0);
  // A cancelled store writes nothing.
  auto page = run_manifest_page_prepare(f.storage(), base, {});
  ASSERT_TRUE(page) << page.error().code;
  // Arbitrary bytes are enough as ciphertext here, because the store is canceled before it can
  // finish.
  const std::vector<std::uint8_t> blob(64, 1);
  int polls = 0;
  // Lets the first poll pass and cancels at the second, so the store has already started when it
  // is told to stop.
  const CancelCheck cancel_late = [&polls]() -> Result<void> {
    return ++polls > 1 ? fail("canceled") : Result<void>{};
  };
  EXPECT_EQ(code_of(run_manifest_page_store(f.storage(), *page, blob, cancel_late)), "canceled");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_page"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_origin"), 0);
}

TEST(CandidateManifest, BeginReplacesCapsAndRefuses) {
  ManifestFixture f;
  // Before any manifest: the lookup needs a saved checkpoint of the job.
  EXPECT_EQ(code_of(run_manifest_find(f.storage(), {"job-1", std::string(64, 'd'), "0", "0"}, {})),
            "scan-manifest-storage-failed");
  // Kept constant and copied for each case, so the checkpoint text stays the same throughout and
  // "the same checkpoint again" is literally true.
  const ManifestBegin request = f.begin_request();
  auto first = run_manifest_begin(f.storage(), request, {});
  ASSERT_TRUE(first) << first.error().code;
  // The same checkpoint again replaces the open manifest.
  auto again = run_manifest_begin(f.storage(), request, {});
  ASSERT_TRUE(again) << again.error().code;
  // Manifest ids differ between beginnings, so a new id proves that the row was replaced and not
  // returned again.
  EXPECT_NE(again->id, first->id);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest"), 1);
  // The replaced manifest took its origin directory with it; a leftover would make this 2.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest_origin_directory"), 1);

  struct Case {
    const char* what;
    std::function<void(ManifestBegin&)> change;
    std::string code;
  };
  // Each case alters a copy of the request that succeeded above. Many of the altered checkpoints
  // still parse as JSON and break one rule each, so the code shows which check refused them.
  const std::vector<Case> cases = {
      {"schema version", [](ManifestBegin& b) { b.schema_version = 2; }, "scan-manifest-invalid"},
      {"catalog moved", [](ManifestBegin& b) { b.expected_catalog_revision = "3"; }, "catalog-revision-stale"},
      {"not json", [](ManifestBegin& b) { b.checkpoint = "{"; }, "scan-checkpoint-invalid"},
      {"schema 2",
       [&](ManifestBegin& b) {
         // Swaps the whole sample for a resumable one, where the other cases edit single fields.
         b = f.begin_with([](testing::Sample& s) { s = testing::resumable_sample(std::move(s)); }, false);
       },
       "scan-manifest-format-unsupported"},
      {"another checkpoint of the job",
       [&](ManifestBegin& b) { b.checkpoint = packed_checkpoint(f.candidates, catalog::stamp_time_ms() - 1); },
       "scan-manifest-job-exists"},
      // The checkpoint's own validation, before any table is read.
      {"policy of other preferences",
       [&](ManifestBegin& b) {
         // The value has the length of a real fingerprint but not its content, so it is refused by
         // comparison and not for its shape.
         b = f.begin_with([](testing::Sample& s) { s.object()["policyFingerprint"] = std::string(64, 'b'); }, false);
       },
       "scan-checkpoint-policy-stale"},
      {"source no longer in the catalog",
       [&](ManifestBegin& b) {
         b = f.begin_with([](testing::Sample& s) {
           // Changes the id in the source, recomputes the fingerprint and updates the review's
           // sourceId to match. The checkpoint then agrees with itself, and the one thing left to
           // object to is that the catalog has no such source.
           auto& source = s.object()["sourceDefinitions"].as_array()[0].as_object()["source"].as_object();
           source["id"] = "src-2";
           s.object()["sourceDefinitions"].as_array()[0].as_object()["definitionFingerprint"] =
               source_fingerprint(source);
           s.review()["sources"].as_array()[0].as_object()["sourceId"] = "src-2";
         });
       },
       "scan-checkpoint-policy-stale"},
      {"eight days old",
       [&](ManifestBegin& b) {
         // Moves the creation time back by 8 * 86,400,000 = 691,200,000 milliseconds, which is
         // eight days.
         b = f.begin_with([](testing::Sample& s) { s.object()["createdAtMs"] = catalog::stamp_time_ms() - 8 * 86'400'000; });
       },
       "scan-checkpoint-expired"},
      {"review digest of other candidates",
       [&](ManifestBegin& b) {
         // Gives the digest the proper length but a value that does not follow from the
         // candidates, so it fails on recomputation.
         b = f.begin_with([](testing::Sample& s) { s.object()["reviewDigest"] = std::string(64, 'd'); }, false);
       },
       "scan-checkpoint-invalid"},
      {"published candidate missing from the catalog",
       [&](ManifestBegin& b) {
         b = f.begin_with([](testing::Sample& s) {
           // Records candidate 0 as observed reachable and marks it as published, while the
           // fixture's catalog holds no such channel.
           s.object()["observations"] = boost::json::array{
               boost::json::array{0, s.object()["createdAtMs"], "Reachable", testing::reachable_evidence()}};
           s.object()["publishedIndices"] = boost::json::array{0};
         });
       },
       "scan-checkpoint-unpublished-channel"},
  };
  for (const auto& c : cases) {
    ManifestBegin changed = request;
    c.change(changed);
    EXPECT_EQ(code_of(run_manifest_begin(f.storage(), changed, {})), c.code) << c.what;
  }
  // The manifest from the second beginning is still there: a refused beginning does not remove the
  // open manifest it would have replaced.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest"), 1);
}

// A checkpoint saved after a publication begins its manifest while the stored catalog still
// holds the published channel as it was published; a channel renamed, moved or removed there
// since is refused.
TEST(CandidateManifest, BeginChecksPublishedChannelsAgainstTheStoredCatalog) {
  struct Case {
    const char* what;
    std::string change;  // applied to the stored catalog holding the published channel
    std::string code;
  };
  // The first two cases show what is tolerated, an untouched catalog and an unrelated channel next
  // to the published one. The other three change the name, change the address or remove the
  // channel, and all end in the same code.
  const std::vector<Case> cases = {
      {"unchanged", "", "ok"},
      {"another channel beside it",
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('other','src-1','Other','News',1);"
       "INSERT INTO channel_url(channel_id,ordinal,url) VALUES('other',0,'https://other.example/live.m3u8')",
       "ok"},
      {"renamed", "UPDATE channel SET name='Renamed'", "scan-checkpoint-unpublished-channel"},
      {"address replaced", "UPDATE channel_url SET url='https://moved.example/live.m3u8' WHERE ordinal=0",
       "scan-checkpoint-unpublished-channel"},
      {"removed", "DELETE FROM channel_url; DELETE FROM channel", "scan-checkpoint-unpublished-channel"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the SQL changes the stored catalog for good.
    ManifestFixture f;
    // The sample source does not permit plain HTTP, so the stored channel keeps only its HTTPS address.
    f.candidates[0].urls.resize(1);
    const FixtureCandidate& published = f.candidates[0];
    // Writes the channel with the candidate's own name, so that an unchanged catalog matches the
    // checkpoint. The text ends in a semicolon, which lets more statements be appended directly.
    std::string insert = "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('c0','src-1','" +
                         published.name + "','News',0);";
    // After the resize above one address is left, so this writes the single row with ordinal 0.
    for (std::size_t i = 0; i < published.urls.size(); ++i) {
      insert += "INSERT INTO channel_url(channel_id,ordinal,url) VALUES('c0'," + std::to_string(i) + ",'" +
                published.urls[i] + "');";
    }
    {
      // The inner block closes this connection before the manifest is begun on another one.
      Connection connection = open_raw(f.storage().root.database());
      // The case's change comes after the insert, so an UPDATE or DELETE finds the published
      // channel in place.
      exec(connection, insert + c.change);
    }
    // Marks candidate 0 as observed reachable and published, which is what makes the beginning
    // compare it with the stored catalog.
    const ManifestBegin request = f.begin_with([](testing::Sample& s) {
      s.object()["observations"] = boost::json::array{
          boost::json::array{0, s.object()["createdAtMs"], "Reachable", testing::reachable_evidence()}};
      s.object()["publishedIndices"] = boost::json::array{0};
    });
    EXPECT_EQ(code_of(run_manifest_begin(f.storage(), request, {})), c.code) << c.what;
    if (c.code == "ok") {
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest"), 1) << c.what;
    }
  }
}

}  // namespace
}  // namespace zorvex::scan

namespace zorvex::scan {
namespace {

// Changes the database behind the back of the manifest operations, on a connection that closes on
// return and so holds no lock when the next operation runs.
void exec_now(ManifestFixture& f, const std::string& sql) {
  Connection connection = open_raw(f.directory.database());
  exec(connection, sql);
}

TEST(CandidateManifest, ReplacementRowKeepsAnOpenManifestToItsCheckpointAndSources) {
  ManifestFixture f;
  auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
  ASSERT_TRUE(begun) << begun.error().code;
  // The manifest was begun without a replacement row, so one is written by hand along with the
  // checkpoint table it is compared with. Its NULL job and digest match the empty checkpoint and
  // its revisions are 0, so the unaltered state passes.
  exec_now(f,
           "CREATE TABLE scan_checkpoint(singleton INTEGER PRIMARY KEY,schema_version INTEGER,revision INTEGER,"
           "job_id TEXT,contents TEXT);INSERT INTO scan_checkpoint VALUES(1,1,0,NULL,NULL);"
           "INSERT INTO scan_manifest_replacement VALUES('" + begun->id + "',NULL,NULL,0,0,0);");
  const auto request = f.append_request(*begun, 0, 1);
  // Preparing a page does not store it, so the same request can be tried again after each change
  // and still fits the manifest.
  const auto prepare = [&] { return code_of(run_manifest_page_prepare(f.storage(), request, {})); };
  EXPECT_EQ(prepare(), "ok");
  struct Case {
    const char* what;
    std::string sql;
    std::string code;
    std::string undo;
  };
  // The activation case stores the source's revision as the integer 5 and the activated one as the
  // text '4'. Its undo writes '5', which has to match the integer although the column types
  // differ.
  const std::vector<Case> cases = {
      {"another prior job", "UPDATE scan_manifest_replacement SET prior_job_id='job-0'", "scan-checkpoint-job-stale",
       "UPDATE scan_manifest_replacement SET prior_job_id=NULL"},
      {"the catalog moved since", "UPDATE scan_manifest_replacement SET catalog_revision=1", "catalog-revision-stale",
       "UPDATE scan_manifest_replacement SET catalog_revision=0"},
      {"an activated source changed",
       "CREATE TABLE source_activation_row(manifest_id TEXT,ordinal INTEGER,source_id TEXT,entry_id TEXT,"
       "source_revision TEXT);CREATE TABLE source_snapshot_source(source_id TEXT PRIMARY KEY,revision INTEGER);"
       "INSERT INTO source_snapshot_source VALUES('s1',5);"
       "INSERT INTO source_activation_row VALUES('" + begun->id + "',0,'s1','e','4')",
       "source-snapshot-revision-stale", "UPDATE source_activation_row SET source_revision='5'"},
  };
  // Each change is undone before the next, so a refusal has one cause at a time.
  for (const auto& c : cases) {
    exec_now(f, c.sql);
    EXPECT_EQ(prepare(), c.code) << c.what;
    exec_now(f, c.undo);
  }
  // Unlike the first call, this one runs with the activation tables present, so it also shows that
  // an activated source at its recorded revision is accepted.
  EXPECT_EQ(prepare(), "ok");
}

}  // namespace
}  // namespace zorvex::scan

namespace zorvex::scan {
namespace {

// The seal's last request check comes after every write and before COMMIT: refusing there rolls
// back the origin directory, the saved checkpoint, the catalog revision and the manifest row.
TEST(CandidateManifest, ASealRefusedBeforeCommitLeavesEverythingAsItWas) {
  // Builds a manifest with its three candidates stored as one page, which leaves it at revision 1
  // and ready to seal.
  const auto filled = [](ManifestFixture& f) {
    auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
    EXPECT_TRUE(begun);
    return f.append(*begun, 0, 3).value();
  };
  // The first fixture is sealed just to count how often the seal polls for cancellation. The
  // second repeats the same work and refuses at exactly that number, which finds the last poll
  // without fixing its position in the test.
  ManifestFixture counted;
  int polls = 0;
  ASSERT_TRUE(counted.seal(filled(counted), "0", [&polls]() -> Result<void> {
    ++polls;
    return {};
  }));
  ManifestFixture refused;
  const auto manifest = filled(refused);
  int seen = 0;
  const CancelCheck last = [&]() -> Result<void> { return ++seen == polls ? fail("canceled") : Result<void>{}; };
  EXPECT_EQ(code_of(refused.seal(manifest, "0", last)), "canceled");
  // Shows that the last poll was reached and that nothing polled again after the refusal.
  EXPECT_EQ(seen, polls);
  EXPECT_EQ(refused.count("SELECT state FROM scan_manifest"), 0);
  // The 1 comes from the stored page; a completed seal would have made it 2.
  EXPECT_EQ(refused.count("SELECT revision FROM scan_manifest"), 1);
  EXPECT_EQ(refused.count("SELECT state+revision FROM scan_manifest_origin_directory"), 1);
  EXPECT_EQ(refused.count("SELECT catalog_revision FROM metadata"), 0);
  // The seal creates this table itself when it is missing. SQLite's table creation is
  // transactional, so the rollback must remove the table and not just its row.
  EXPECT_EQ(refused.count("SELECT COUNT(*) FROM sqlite_master WHERE name='scan_checkpoint'"), 0);
  // The same seal, not refused, goes through afterwards.
  EXPECT_TRUE(refused.seal(manifest));
}

}  // namespace
}  // namespace zorvex::scan

namespace zorvex::scan {
namespace {

// Every operation re-checks the manifest's stored authority against the current sources and
// preferences: a manifest begun under a policy that no longer holds is refused, open or sealed,
// and usable again once the policy is back.
TEST(CandidateManifest, AuthorityNoLongerFittingTheSourcesOrPreferencesIsRefused) {
  ManifestFixture f;
  auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
  ASSERT_TRUE(begun) << begun.error().code;
  struct Case {
    const char* what;
    std::string sql;
    std::string code;
    std::string undo;
  };
  // Each case pairs a change with the statement that takes it back. The last one swaps NULL for an
  // empty list: the two are different policies, although neither names a provider.
  const std::vector<Case> cases = {
      {"source renamed", "UPDATE source SET name='Renamed'", "scan-checkpoint-policy-stale",
       "UPDATE source SET name='Lists'"},
      {"source allows http now", "UPDATE source SET allow_http=1", "scan-checkpoint-policy-stale",
       "UPDATE source SET allow_http=0"},
      {"reviewed providers set", "UPDATE preference SET reviewed_channel_providers='[]'", "scan-checkpoint-policy-stale",
       "UPDATE preference SET reviewed_channel_providers=NULL"},
  };
  // Takes a callable and not finished codes, because the operations have to run after the change
  // has been made and before it is undone.
  const auto each_case = [&](const std::function<std::vector<std::string>()>& codes) {
    for (const auto& c : cases) {
      exec_now(f, c.sql);
      for (const auto& code : codes()) EXPECT_EQ(code, c.code) << c.what;
      exec_now(f, c.undo);
    }
  };
  // Covers the three candidates in one page. Together with the seal request below, it tries the
  // two operations an open manifest can be asked for here.
  const auto open_request = f.append_request(*begun, 0, 3);
  // Lists the manifest id and its revision, then the expected catalog and checkpoint revisions.
  const ManifestSeal open_seal{begun->id, begun->revision, "0", "0"};
  each_case([&] {
    return std::vector<std::string>{code_of(run_manifest_page_prepare(f.storage(), open_request, {})),
                                    code_of(run_origin_directory_prepare(f.storage(), open_seal, {}))};
  });
  auto filled = f.append(*begun, 0, 3);
  ASSERT_TRUE(filled) << filled.error().code;
  auto sealed = f.seal(*filled);
  ASSERT_TRUE(sealed) << sealed.error().code;
  const std::string digest = begun->review_digest;
  // The seal has raised the checkpoint revision to "1"; with the old "0" both requests would fail
  // as stale before the authority is checked.
  const ManifestFind find{"job-1", digest, "0", "1"};
  const ManifestRead read{begun->id, "job-1", digest, 0, "0", "1"};
  each_case([&] {
    return std::vector<std::string>{code_of(run_manifest_find(f.storage(), find, {})),
                                    code_of(run_manifest_page_fetch(f.storage(), read, {}))};
  });
  // One page and the seal make 2, so the refused operations in between did not move the revision.
  EXPECT_EQ(f.count("SELECT revision FROM scan_manifest"), 2);
  // With the policy restored, the same requests succeed, so a refusal does not spoil the manifest.
  auto found = run_manifest_find(f.storage(), find, {});
  ASSERT_TRUE(found) << found.error().code;
  EXPECT_TRUE(found->has_value());
  EXPECT_TRUE(run_manifest_page_fetch(f.storage(), read, {}));
}

// The seal rebuilds the directory's binding, hash and capsule inside its transaction: a prepared
// seal that no longer matches them byte for byte is refused and nothing is sealed.
TEST(CandidateManifest, ASealWhosePreparedDirectoryWasAlteredIsRefused) {
  // The first case alters nothing and must seal; it shows that the others are refused for their
  // change and not for the setup. Flipping the lowest bit of one byte keeps the length, so a check
  // of sizes alone would not notice it.
  const struct {
    const char* what;
    std::function<void(OriginSeal&)> alter;
    std::string code;
  } cases[] = {
      {"as prepared", {}, "ok"},
      {"capsule text", [](OriginSeal& s) { s.capsule.back() ^= 1; }, "scan-origin-binding-mismatch"},
      {"binding text", [](OriginSeal& s) { s.binding.back() ^= 1; }, "scan-origin-binding-mismatch"},
      {"directory hash", [](OriginSeal& s) { s.directory_hash[0] ^= 1; }, "scan-origin-binding-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestFixture f;
    auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
    ASSERT_TRUE(begun);
    auto filled = f.append(*begun, 0, 3);
    ASSERT_TRUE(filled);
    // The arguments after the manifest are the expected catalog revision, a cancel check left
    // empty, and the change made to the prepared seal.
    EXPECT_EQ(code_of(f.seal(*filled, "0", {}, c.alter)), c.code);
    // The manifest row and the origin directory must move together, both sealed or both still
    // open.
    EXPECT_EQ(f.count("SELECT state FROM scan_manifest"), c.code == "ok" ? 1 : 0);
    EXPECT_EQ(f.count("SELECT state FROM scan_manifest_origin_directory"), c.code == "ok" ? 1 : 0);
  }
}

// At most two manifests: a beginning that would make a third one is refused. Open manifests of
// other jobs go first when nothing is saved; sealed ones stay and count.
TEST(CandidateManifest, BeginRefusesAThirdManifest) {
  // Runs the limit from both sides: one other manifest leaves room for a second, two leave none.
  for (const int others : {1, 2}) {
    SCOPED_TRACE(std::to_string(others) + " other manifests");
    ManifestFixture f;
    auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
    ASSERT_TRUE(begun);
    auto filled = f.append(*begun, 0, 3);
    ASSERT_TRUE(filled);
    ASSERT_TRUE(f.seal(*filled));
    // The sealed manifest becomes another job's (a copy of it a third job's), nothing saved.
    std::string sql = "DROP TABLE scan_checkpoint;UPDATE scan_manifest SET job_id='job-2';";
    if (others == 2) {
      // The copy passes through a temporary table so that its id can be changed before it goes
      // back, as the id is the primary key. Only the manifest row is copied, which is enough for a
      // test that counts manifests.
      sql += "CREATE TEMP TABLE copied AS SELECT * FROM scan_manifest;"
             "UPDATE copied SET id='m-3',job_id='job-3';INSERT INTO scan_manifest SELECT * FROM copied;";
    }
    {
      Connection connection = open_raw(f.directory.database());
      exec(connection, sql);
    }
    // Confirms the setup, so that a failure below cannot come from a wrong number of sealed
    // manifests.
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest WHERE state=1"), others);
    EXPECT_EQ(code_of(run_manifest_begin(f.storage(), f.begin_request(), {})),
              others == 1 ? "ok" : "scan-manifest-capacity");
    // Ends at 2 both ways: one other plus the new one, or two others and a refused third.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest"), 2);
  }
}

// Each way of beginning against what is saved: nothing, or job-1 sealed and saved unfinished.
TEST(CandidateManifest, BeginModesAgainstTheSavedJob) {
  struct Case {
    const char* what;
    bool saved;
    BeginMode mode;
    std::string job;
    std::string code;
    std::string replacement;  // prior job and allow flag of the replacement row, "" for none
  };
  // In the replacement column "-" stands for no prior job and the digit is the allow_unfinished
  // flag, so "job-1|1" means that job-1 was replaced with unfinished work allowed. A plain command
  // expects no such row. The last two cases differ in the job alone: an unfinished saved job may
  // be replaced by another, but not by itself.
  const std::vector<Case> cases = {
      {"command, nothing saved", false, BeginMode::Command, "job-1", "ok", ""},
      {"activation, nothing saved", false, BeginMode::Activation, "job-1", "ok", "-|0"},
      {"allowing unfinished, nothing saved", false, BeginMode::ActivationAllowingUnfinished, "job-1", "ok", "-|1"},
      {"command, another job saved", true, BeginMode::Command, "job-2", "scan-checkpoint-job-stale", ""},
      {"activation, saved job unfinished", true, BeginMode::Activation, "job-2", "scan-checkpoint-continue-required",
       ""},
      {"allowing unfinished, saved job replaced", true, BeginMode::ActivationAllowingUnfinished, "job-2", "ok",
       "job-1|1"},
      {"allowing unfinished, the saved job itself", true, BeginMode::ActivationAllowingUnfinished, "job-1",
       "scan-checkpoint-job-stale", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestFixture f;
    // Stays "0" while nothing is saved and becomes "1" once the seal below has saved job-1.
    std::string checkpoint_revision = "0";
    if (c.saved) {
      auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
      ASSERT_TRUE(begun);
      auto filled = f.append(*begun, 0, 3);
      ASSERT_TRUE(filled);
      ASSERT_TRUE(f.seal(*filled));
      checkpoint_revision = "1";
    }
    const ManifestBegin request{1, packed_checkpoint(f.candidates, catalog::stamp_time_ms(), c.job), "0",
                                checkpoint_revision};
    // Without a saved job no manifest has been begun, so the table may not exist yet and is not
    // queried.
    const auto manifests_before = c.saved ? f.count("SELECT COUNT(*) FROM scan_manifest") : 0;
    {
      // begin_manifest is called directly because it takes the mode, so the test has to supply the
      // connection, the transaction and the authority.
      auto connection = database::open_main_database(f.directory.database(), false, 5);
      ASSERT_TRUE(connection);
      // Takes the write lock at once, so nothing can change between reading the authority and
      // writing the manifest.
      exec(*connection, "BEGIN IMMEDIATE");
      auto authority = read_manifest_authority(*connection);
      ASSERT_TRUE(authority);
      auto begun = begin_manifest(*connection, request, *authority, c.mode, {});
      EXPECT_EQ(code_of(begun), c.code);
      // begin_manifest leaves the end of the transaction to its caller. Rolling back after a
      // refusal discards whatever it wrote before refusing, which the count below relies on.
      exec(*connection, begun ? "COMMIT" : "ROLLBACK");
      if (begun) {
        EXPECT_EQ(begun->job_id, c.job);
      }
    }
    if (c.code != "ok") {
      // The saved job's manifest must survive a refused beginning, so the number is compared with
      // the one from before.
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM scan_manifest"), manifests_before);
      continue;
    }
    Connection connection = open_raw(f.directory.database());
    auto replaced = database::query_row<std::string>(
        connection, "SELECT coalesce(prior_job_id,'-')||'|'||allow_unfinished FROM scan_manifest_replacement");
    // A missing row is turned into an empty text, so the case that expects no replacement goes
    // through the same comparison as the others.
    EXPECT_EQ(replaced ? *replaced : std::tuple<std::string>{""}, std::tuple<std::string>{c.replacement});
  }
}

}  // namespace
}  // namespace zorvex::scan
