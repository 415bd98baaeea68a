// A sealed page held across storage operations: the witnesses read with it, the recheck that
// refuses it once anything stored behind it moved, and cutting one entry out of an opened page.
#include "scan/manifest_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "scan/manifest_operations.h"
#include "scan/manifest_test_support.h"

namespace zorvex::scan {
namespace {

using database::testing::exec;
using database::testing::open_raw;
using testing::ManifestFixture;

// Folds success and failure into one string, so a single EXPECT_EQ covers both: a result holding a
// value gives "ok" whatever the value is, a failed one gives its error code.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

// Three candidates sealed in two pages (0-1 and 2), the first page read back as stored.
struct SealedPage {
  // Declared first and so destroyed last: the database directory belongs to the fixture and stays
  // in place for as long as the request and the page held beside it.
  ManifestFixture f;
  ManifestRead read;
  StoredManifestPage page;

  // Each step works on the manifest state the step before it returned, so begin, both appends and
  // the seal have to run in this order. Checks are EXPECT_* because the fatal ASSERT_* macros
  // return from the function, which a constructor does not allow.
  SealedPage() {
    auto begun = run_manifest_begin(f.storage(), f.begin_request(), {});
    EXPECT_TRUE(begun);
    auto first = f.append(*begun, 0, 2);
    EXPECT_TRUE(first);
    auto second = f.append(*first, 2, 1);
    EXPECT_TRUE(second);
    EXPECT_TRUE(f.seal(*second));
    read = {begun->id, "job-1", begun->review_digest, 0, "0", "1"};
    auto fetched = run_manifest_page_fetch(f.storage(), read, {});
    EXPECT_TRUE(fetched) << fetched.error().code;
    // The page is kept in memory from here on, while tests change the database under it. The
    // recheck compares this copy with the rows as they are then.
    page = std::move(*fetched);
  }

  // The recheck of `request` after `change`, inside a transaction that is rolled back after it.
  Result<void> recheck(const ManifestRead& request, std::string_view change, const CancelCheck& check = {}) {
    // The change and the recheck share this one connection, since an uncommitted change can be
    // seen only by the connection that made it.
    database::Connection connection = open_raw(f.directory.database());
    exec(connection, "BEGIN");
    if (!change.empty()) exec(connection, change);
    // Read after the change, so the recheck is given the authority as the changed database states
    // it. The catalog case depends on this order. If the read fails, its own error becomes the
    // result.
    auto authority = read_manifest_authority(connection);
    auto checked = authority ? recheck_manifest_page(connection, request, *authority, page, check)
                             : Result<void>(std::unexpected(authority.error()));
    // Reached after a refusal too, because errors come back as values. This lets one SealedPage
    // serve many cases.
    exec(connection, "ROLLBACK");
    return checked;
  }
  Result<void> recheck(const CancelCheck& check = {}) { return recheck(read, "", check); }
};

// Ties the witnesses to the raw rows: each digest is computed again here from the stored text.
// Both candidates belong to category 0, so they share its ordinal and the digest of "News".
TEST(ManifestPageRecheck, WitnessesAreTheStoredRowsOfThePage) {
  SealedPage s;
  ASSERT_EQ(s.page.witnesses.size(), 2u);
  database::Connection connection = open_raw(s.f.directory.database());
  for (std::int64_t i = 0; i < 2; ++i) {
    const auto& witness = s.page.witnesses[static_cast<std::size_t>(i)];
    auto metadata = database::query_value<std::string>(
        connection, "SELECT metadata FROM scan_manifest_candidate WHERE ordinal=?1", {i});
    ASSERT_TRUE(metadata);
    EXPECT_EQ(witness.candidate_ordinal, i);
    EXPECT_EQ(witness.metadata_digest, sha256(*metadata));
    EXPECT_EQ(witness.category_ordinal, 0);
    EXPECT_EQ(witness.category_digest, sha256("News"));
  }
  // Different digests show that each witness was taken from its own candidate row, not one row
  // used for both.
  EXPECT_NE(s.page.witnesses[0].metadata_digest, s.page.witnesses[1].metadata_digest);
}

TEST(ManifestPageRecheck, RefusesThePageOnceAnythingBehindItMoved) {
  // A case changes either the stored rows through `sql` or the request through `request`. The
  // expected code also tells which comparison has to catch the change.
  struct Case {
    const char* what;
    std::string sql;
    std::function<void(ManifestRead&)> request;
    std::string code;
  };
  // The "ok" rows mark what the recheck leaves out: the other page, which starts at index 2, and
  // the manifest's url byte count. In the candidate and category rows one appended space is enough
  // for a mismatch, because the witness digests cover the stored text byte for byte.
  const std::vector<Case> cases = {
      {"nothing changed", "", {}, "ok"},
      {"the other page changed", "UPDATE scan_manifest_page SET plain_hash=upper(plain_hash) WHERE start_index=2", {},
       "ok"},
      {"a candidate row of the page changed",
       "UPDATE scan_manifest_candidate SET metadata=metadata||' ' WHERE ordinal=1", {},
       "scan-manifest-binding-mismatch"},
      {"a candidate row of the page deleted", "DELETE FROM scan_manifest_candidate WHERE ordinal=0", {},
       "scan-manifest-binding-mismatch"},
      {"the category row changed", "UPDATE scan_manifest_category SET contents=contents||' '", {},
       "scan-manifest-binding-mismatch"},
      {"the category row deleted", "DELETE FROM scan_manifest_category", {}, "scan-manifest-binding-mismatch"},
      {"the namespace changed", "UPDATE scan_manifest_namespace SET namespace=namespace||'0'", {},
       "scan-manifest-binding-mismatch"},
      {"the page's plain hash changed", "UPDATE scan_manifest_page SET plain_hash=upper(plain_hash) WHERE start_index=0",
       {}, "scan-manifest-authentication-failed"},
      {"the page's binding changed", "UPDATE scan_manifest_page SET binding=binding||' ' WHERE start_index=0", {},
       "scan-manifest-authentication-failed"},
      {"the page's ciphertext changed",
       "UPDATE scan_manifest_page SET ciphertext=ciphertext||x'00' WHERE start_index=0", {},
       "scan-manifest-authentication-failed"},
      {"the page's item count changed", "UPDATE scan_manifest_page SET item_count=1 WHERE start_index=0", {},
       "scan-manifest-authentication-failed"},
      {"the manifest's revision moved", "UPDATE scan_manifest SET revision=revision+1", {},
       "scan-manifest-revision-stale"},
      {"the manifest's url bytes moved", "UPDATE scan_manifest SET url_bytes=url_bytes+1", {}, "ok"},
      {"the catalog moved on", "UPDATE metadata SET catalog_revision=catalog_revision+1", {},
       "catalog-revision-stale"},
      {"another job asked", "", [](ManifestRead& r) { r.job_id = "job-2"; }, "scan-manifest-job-stale"},
      {"another manifest asked", "", [](ManifestRead& r) { r.manifest_id = std::string(64, '0'); },
       "scan-manifest-absent"},
  };
  SealedPage s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestRead request = s.read;
    // Cases written with {} hold an empty std::function, which tests false; calling it would
    // throw. The edit goes to a copy, so the next case starts from the good request again.
    if (c.request) c.request(request);
    EXPECT_EQ(code_of(s.recheck(request, c.sql)), c.code);
  }
  // Every change was rolled back: the page still holds.
  EXPECT_EQ(code_of(s.recheck()), "ok");
}

TEST(ManifestPageRecheck, PollsBeforeItStartsBeforeEachRowAndAtTheEnd) {
  SealedPage s;
  int polls = 0;
  ASSERT_TRUE(s.recheck([&]() -> Result<void> {
    ++polls;
    return {};
  }));
  // Start, two candidate rows, one shared category row, end.
  EXPECT_EQ(polls, 5);
  // Cancels at each of the five polls in turn. With stop = 3 the first two polls pass and the
  // third fails; `seen` staying at 3 shows that nothing is polled after a refusal, and the check's
  // code comes back unchanged.
  for (int stop = 1; stop <= 5; ++stop) {
    int seen = 0;
    auto stopped = s.recheck([&]() -> Result<void> {
      if (++seen == stop) return fail("canceled");
      return {};
    });
    EXPECT_EQ(code_of(stopped), "canceled") << stop;
    EXPECT_EQ(seen, stop);
  }
}

TEST(ManifestPageRecheck, TheStorageOperationChecksTheRowsWhereTheOpenCheckSeesOnlyTheManifest) {
  SealedPage s;
  EXPECT_EQ(code_of(run_manifest_page_recheck(s.f.storage(), s.read, s.page, {})), "ok");
  {
    // No transaction is opened here, so the update commits at once and the storage operations
    // below see it. It also stays for the rest of the test.
    database::Connection connection = open_raw(s.f.directory.database());
    exec(connection, "UPDATE scan_manifest_category SET contents='Sport'");
  }
  EXPECT_EQ(code_of(run_manifest_page_open(s.f.storage(), s.read, s.page, {})), "ok");
  EXPECT_EQ(code_of(run_manifest_page_recheck(s.f.storage(), s.read, s.page, {})), "scan-manifest-binding-mismatch");
  {
    database::Connection connection = open_raw(s.f.directory.database());
    // The category still reads "Sport", so the manifest and the rows are now both out of step, and
    // the code returned shows which check comes first.
    exec(connection, "UPDATE scan_manifest SET revision=revision+1");
  }
  // The manifest check runs first and answers for a moved manifest.
  EXPECT_EQ(code_of(run_manifest_page_recheck(s.f.storage(), s.read, s.page, {})), "scan-manifest-revision-stale");
}

// An opened page of entries 5, 6 and 7 whose candidates name their index.
AuthenticatedManifestPage opened_page() {
  AuthenticatedManifestPage page;
  page.page.manifest_id = "m";
  page.page.job_id = "job-1";
  page.page.review_digest = std::string(64, 'a');
  page.page.manifest_revision = record::DecimalU64{4};
  page.page.start_index = 5;
  // One past the last entry: start 5 plus three entries gives 8.
  page.page.next_index = 8;
  for (std::uint64_t i = 5; i < 8; ++i) {
    ManifestEntry entry;
    entry.candidate_index = i;
    entry.urls.emplace_back("https://media.example/" + std::to_string(i));
    page.page.entries.push_back(std::move(entry));
    // Candidates run parallel to entries: the one at position i - 5 belongs to entry i.
    page.candidates.emplace_back(boost::json::object{{"key", "key-" + std::to_string(i)}});
  }
  return page;
}

TEST(ManifestPageEntry, CutsOneEntryOutOrRefusesAnIndexOutsideThePage) {
  struct Case {
    const char* what;
    std::function<void(AuthenticatedManifestPage&)> change;
    std::uint64_t index;
    bool taken;
  };
  // Index 4 lies below the start, so an unsigned 4 - 5 would wrap to a huge offset. The far index
  // gives the offset 2^63, which would turn negative if read as signed and slip under a "less than
  // 3" test. Index 6 is in range, but its entry at position 1 says 9. Index 7 still has its entry,
  // yet only two candidates remain for position 2.
  const std::vector<Case> cases = {
      {"first", {}, 5, true},
      {"last", {}, 7, true},
      {"below the start", {}, 4, false},
      {"one past the end", {}, 8, false},
      {"far past the end", {}, 5 + (std::uint64_t{1} << 63), false},
      {"an entry carrying another index", [](auto& p) { p.page.entries[1].candidate_index = 9; }, 6, false},
      {"fewer candidates than entries", [](auto& p) { p.candidates.pop_back(); }, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because `change` damages the page.
    auto page = opened_page();
    if (c.change) c.change(page);
    auto taken = take_manifest_page_entry(page, c.index);
    if (!c.taken) {
      EXPECT_EQ(code_of(taken), "scan-resume-page-invalid");
      continue;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->page.start_index, c.index);
    // The cut is a page in its own right with a range of one: index 7 gives start 7 and next 8,
    // not the source's 5 and 8.
    EXPECT_EQ(taken->page.next_index, c.index + 1);
    EXPECT_EQ(taken->page.manifest_id, "m");
    EXPECT_EQ(taken->page.review_digest, page.page.review_digest);
    EXPECT_EQ(taken->page.manifest_revision.value, 4u);
    ASSERT_EQ(taken->page.entries.size(), 1u);
    EXPECT_EQ(taken->page.entries[0].candidate_index, c.index);
    EXPECT_EQ(taken->page.entries[0].urls[0].reveal(), "https://media.example/" + std::to_string(c.index));
    ASSERT_EQ(taken->candidates.size(), 1u);
    EXPECT_EQ(taken->candidates[0].as_object().at("key").as_string(), "key-" + std::to_string(c.index));
    // The page it came from is left whole.
    EXPECT_EQ(page.page.entries.size(), 3u);
    // The source must still show the address at its old position, 0 for index 5 and 2 for index 7,
    // so the entry has to be copied out, not moved.
    EXPECT_EQ(page.page.entries[c.index - 5].urls[0].reveal(), "https://media.example/" + std::to_string(c.index));
  }
}

}  // namespace
}  // namespace zorvex::scan
