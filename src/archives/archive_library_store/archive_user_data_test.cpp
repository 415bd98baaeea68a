// Favourites, removals and clearing through the library's write operations on a real library:
// what each changes, the revision rules (one step for a change, none for a repeat), the result
// records, the catalog budget, and that every refusal leaves both copies byte for byte as they
// were.
#include "archives/archive_library_store/archive_user_data.h"

#include <gtest/gtest.h>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_limits.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"

namespace zorvex::archives {
namespace {

using testing::catalog_revision;
using testing::code_of;
using testing::read_number;
using testing::seed_library;
using archive_download_store::archive_file_reference;
using archive_download_store::archive_title_reference;

// The references come from the store's own functions because the write operations hold a reference
// against the item it names. An invented value of the right shape is refused, as the forged
// reference further down shows.
const std::string kAlpha = archive_title_reference("alpha");
const std::string kBeta = archive_title_reference("beta");
const std::string kGamma = archive_title_reference("gamma");
const std::string kAlphaFile = archive_file_reference("alpha", "alpha.mp4");
const std::string kAlphaOther = archive_file_reference("alpha", "alpha-2.mp4");
const std::string kBetaFile = archive_file_reference("beta", "beta.mp4");

// The values are positional, so they must follow the table's column order. Both arguments are
// spliced in unescaped and must not contain a single quote. The item also makes the display title:
// "alpha" gives "Title alpha".
std::string title_row(const std::string& ref, const std::string& item) {
  return "INSERT INTO archive_title_v1 VALUES('" + ref + "','" + item + "','Title " + item +
         "','movie',1950,0,1,NULL,5,1000,'');";
}
// The eligible flag, 1 or 0, decides whether the title can be made a favourite: a title whose only
// file has 0 is refused. The same item must be given here and in the title row.
std::string file_row(const std::string& ref, const std::string& title_ref, const std::string& item,
                     const std::string& name, int eligible) {
  return "INSERT INTO archive_file_v1 VALUES('" + ref + "','" + title_ref + "','" + item + "','" + name +
         "','h.264','1000',NULL,NULL,'[]',1000," + std::to_string(eligible) + ",NULL,NULL,NULL);";
}

// alpha: two eligible files, an item progress row and a bookmark; beta: no eligible file;
// gamma: only a stored favourite (its title left the catalog).
std::string catalog_sql() {
  // The closing UPDATE raises the catalog revision, which lets a test use "0" as a well-formed but
  // outdated revision. The two progress tables get one row each, and the counts of cleared
  // progress below rest on that.
  return title_row(kAlpha, "alpha") + file_row(kAlphaFile, kAlpha, "alpha", "alpha.mp4", 1) +
         file_row(kAlphaOther, kAlpha, "alpha", "alpha-2.mp4", 1) + title_row(kBeta, "beta") +
         file_row(kBetaFile, kBeta, "beta", "beta.mp4", 0) +
         "INSERT INTO archive_item_progress_v1 VALUES('alpha',2,1,'" + std::string(64, 'f') + "',0,NULL,0);" +
         "INSERT INTO archive_progress_v1 VALUES(0,'q',1,0,NULL);" +
         "INSERT INTO archive_preferences_v1 VALUES('" + kGamma + "','gamma','Title gamma',NULL,1);" +
         "INSERT INTO archive_bookmark_v1 VALUES('" + kAlphaFile + "','alpha','alpha.mp4','1000','" +
         std::string(40, 'a') + "',5,NULL,0,1000);" + "UPDATE archive_catalog_meta_v1 SET revision=revision+1;";
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own freshly
// seeded library and no revision or row carries over.
class ArchiveUserData : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on a half-seeded
  // library.
  void SetUp() override {
    testing::make_ready_library(ready);
    ASSERT_EQ(code_of(seed_library(ready.handle, catalog_sql())), "ok");
  }

  // Gives a well-formed request in which only the reference, the value and the expected revision
  // vary. The revision is text, which lets a test pass malformed forms such as a leading zero.
  FavoriteRequest favourite(const std::string& ref, bool value, std::string revision) const {
    return FavoriteRequest{1, "req-1", ref, std::move(revision), value};
  }
  Result<ArchiveFavoriteResult> set(const FavoriteRequest& request) {
    return open_archive_library_favorite(ready.handle, request, {});
  }
  // The owner is the title a file is said to belong to. Title and library removals pass none,
  // while a file removal without one is refused.
  Result<ArchiveRemovalResult> remove(ArchiveRemovalScope scope, const std::string& ref,
                                      std::optional<std::string> owner, std::string revision) {
    return open_archive_library_removal(ready.handle, {scope, ref, std::move(owner), std::move(revision)}, {});
  }
  // Reads the current revision at each call, so it suits tests that only need a request to be up
  // to date. Tests that check exact steps keep a start value and add to it.
  std::string revision_text() { return std::to_string(catalog_revision(ready.handle)); }
  std::int64_t count(const std::string& sql) { return read_number(ready.handle, sql); }

  testing::ReadyLibrary ready;
};

TEST_F(ArchiveUserData, FavouritesMoveTheRevisionOnlyWhenTheyChangeARow) {
  // Expectations are offsets from this reading, not fixed numbers. If it is 5, the calls below
  // answer 6 for switching on, 6 for the repeat, 7 for switching off and 8 for gamma.
  const auto start = catalog_revision(ready.handle);
  auto on = set(favourite(kAlpha, true, std::to_string(start)));
  ASSERT_TRUE(on) << on.error().code;
  // The whole text is compared, which pins the key order and the revision being written as a
  // quoted string as well as the values.
  EXPECT_EQ(serialize_archive_favorite_result(*on), R"({"schemaVersion":1,"committed":true,"revision":")" +
                                                        std::to_string(start + 1) + R"(","titleRef":")" + kAlpha +
                                                        R"(","favorite":true})");
  // The repeat must name the revision the first call produced, since the starting one is outdated
  // by now. It still reports a committed favourite, and only the unmoved revision shows that no
  // row changed.
  auto again = set(favourite(kAlpha, true, std::to_string(start + 1)));
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->revision, std::to_string(start + 1));
  EXPECT_TRUE(again->committed && again->favorite);

  auto off = set(favourite(kAlpha, false, std::to_string(start + 1)));
  ASSERT_TRUE(off) << off.error().code;
  EXPECT_EQ(off->revision, std::to_string(start + 2));
  EXPECT_FALSE(off->favorite);
  // Switched off, the row stays (and keeps counting against the budget).
  EXPECT_EQ(count("SELECT count(*) FROM archive_preferences_v1 WHERE title_ref='" + kAlpha + "' AND favorite=0"), 1);

  // A title that left the catalog is switched off from its stored preference.
  auto gamma = set(favourite(kGamma, false, std::to_string(start + 2)));
  // Gamma has no title row, so this works from the preference row alone. The opposite direction,
  // switching gamma on, is refused in the next test.
  ASSERT_TRUE(gamma) << gamma.error().code;
  EXPECT_EQ(gamma->revision, std::to_string(start + 3));
  EXPECT_EQ(count("SELECT favorite FROM archive_preferences_v1 WHERE title_ref='" + kGamma + "'"), 0);
  // No row and switching off: nothing to change, nothing written.
  const std::string unknown = archive_title_reference("delta");
  // Unlike gamma, delta has neither a title nor a preference row, so the request is refused
  // instead of being answered as a repeat.
  auto nothing = set(favourite(unknown, false, std::to_string(start + 3)));
  EXPECT_EQ(code_of(nothing), "archive-title-unavailable");
}

TEST_F(ArchiveUserData, FavouriteRefusalsHaveTheirCodesAndLeaveTheLibraryAsItWas) {
  const auto rev = revision_text();
  // Each case starts from a copy of the same valid request and alters one field, so the code it
  // gets can only come from that field.
  const auto with = [&](auto change) {
    auto request = favourite(kAlpha, true, rev);
    change(request);
    return request;
  };
  // Malformed revisions and outdated ones have different codes. With a current revision of 5, "05"
  // and "+5" are invalid although they denote the same number, while "0" is well formed and
  // therefore stale.
  const struct {
    const char* name;
    FavoriteRequest request;
    std::string code;
  } cases[] = {
      {"schema version 2", with([](FavoriteRequest& r) { r.schema_version = 2; }), "archive-favorite-invalid"},
      {"blank request id", with([](FavoriteRequest& r) { r.request_id = " \t"; }), "archive-favorite-invalid"},
      {"request id with a tab", with([](FavoriteRequest& r) { r.request_id = "a\tb"; }), "archive-favorite-invalid"},
      {"request id of 257 bytes", with([](FavoriteRequest& r) { r.request_id = std::string(257, 'r'); }),
       "archive-favorite-invalid"},
      {"upper-case reference", with([&](FavoriteRequest& r) { r.title_ref[0] = 'A'; }), "archive-favorite-invalid"},
      {"leading zero", with([](FavoriteRequest& r) { r.expected_revision = "0" + r.expected_revision; }),
       "archive-revision-invalid"},
      {"sign", with([](FavoriteRequest& r) { r.expected_revision = "+" + r.expected_revision; }),
       "archive-revision-invalid"},
      {"older revision", with([](FavoriteRequest& r) { r.expected_revision = "0"; }), "archive-revision-stale"},
      {"title without an eligible file", with([&](FavoriteRequest& r) { r.title_ref = kBeta; }),
       "archive-title-unavailable"},
      {"switching on a title that left the catalog", with([&](FavoriteRequest& r) { r.title_ref = kGamma; }),
       "archive-title-unavailable"},
  };
  ASSERT_NE(rev, "0");  // the seed moved it, so "0" is stale
  // The snapshots are taken after the seed and before the first request, so any difference at the
  // end comes from the refused calls.
  const auto primary = testing::bytes_of(ready.primary());
  const auto backup = testing::bytes_of(ready.backup());
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(set(c.request)), c.code) << c.name;
  }
  // The files are compared once, after all the cases. A mismatch shows that some refusal wrote to
  // the library, but not which one.
  EXPECT_EQ(testing::bytes_of(ready.primary()), primary);
  EXPECT_EQ(testing::bytes_of(ready.backup()), backup);
}

TEST_F(ArchiveUserData, AReferenceThatDoesNotNameItsItemIsRefused) {
  // Sixty-four "c" characters pass the form check for references, but they are not the reference
  // derived from "epsilon".
  const std::string forged(64, 'c');
  // The forged title really exists and has an eligible file, so neither a missing row nor
  // eligibility can explain the refusals. The revision is read after this seed, which rules out a
  // stale one too.
  ASSERT_EQ(code_of(seed_library(ready.handle, title_row(forged, "epsilon") +
                                                   file_row(std::string(64, 'd'), forged, "epsilon", "e.mp4", 1))),
            "ok");
  EXPECT_EQ(code_of(set(favourite(forged, true, revision_text()))), "archive-favorite-invalid");
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::Title, forged, {}, revision_text())), "archive-removal-scope-invalid");
}

TEST_F(ArchiveUserData, RemovingATitleCountsWhatGoesWithItAndARepeatChangesNothing) {
  const auto start = catalog_revision(ready.handle);
  // Alpha starts without a preference row. This call adds one, so the removal has a favourite to
  // count, and it takes the revision to start + 1.
  ASSERT_TRUE(set(favourite(kAlpha, true, std::to_string(start))));
  auto removed = remove(ArchiveRemovalScope::Title, kAlpha, {}, std::to_string(start + 1));
  ASSERT_TRUE(removed) << removed.error().code;
  // The counts follow from the seed: alpha's one title, its two files, the favourite just set and
  // its item progress row. The row in the other progress table is not among them.
  EXPECT_EQ(serialize_clear_library_result(*removed),
            R"({"schemaVersion":1,"committed":true,"revision":")" + std::to_string(start + 2) +
                R"(","removedTitles":1,"removedFiles":2,"removedFavorites":1,"clearedProgress":1,"cleanupPending":false})");
  EXPECT_EQ(count("SELECT count(*) FROM archive_file_v1 WHERE title_ref='" + kAlpha + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archive_item_progress_v1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archive_preferences_v1 WHERE title_ref='" + kAlpha + "'"), 0);
  // The removal record carries the revision the removal produced, start + 2, and not the start + 1
  // that the request expected.
  EXPECT_EQ(count("SELECT created_revision FROM archive_removal_v1 WHERE scope='title' AND reference='" + kAlpha + "'"),
            start + 2);

  // Alpha's title row is gone, yet the repeat succeeds with zero counts at the same revision.
  // Delta, which was neither stored nor removed, is refused at the end of this test.
  auto repeat = remove(ArchiveRemovalScope::Title, kAlpha, {}, std::to_string(start + 2));
  ASSERT_TRUE(repeat) << repeat.error().code;
  EXPECT_EQ(repeat->revision, std::to_string(start + 2));
  // The counts are unsigned, so one sum compared with zero checks all four together: no negative
  // value could cancel a positive one.
  EXPECT_EQ(repeat->removed_titles + repeat->removed_files + repeat->removed_favorites + repeat->cleared_progress, 0u);

  // Only a preference row: it goes, and no title is counted.
  auto gamma = remove(ArchiveRemovalScope::Title, kGamma, {}, std::to_string(start + 2));
  // Deleting a lone preference row is a real change, so the revision moves by one even though no
  // title is removed.
  ASSERT_TRUE(gamma) << gamma.error().code;
  EXPECT_EQ(gamma->removed_titles, 0u);
  EXPECT_EQ(gamma->removed_favorites, 1u);
  EXPECT_EQ(gamma->revision, std::to_string(start + 3));

  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::Title, archive_title_reference("delta"), {}, revision_text())),
            "archive-title-unavailable");
}

TEST_F(ArchiveUserData, RemovingAFileKeepsItsTitleAndChecksTheTitleItBelongsTo) {
  const auto start = catalog_revision(ready.handle);
  ASSERT_TRUE(set(favourite(kAlpha, true, std::to_string(start))));
  const auto rev = std::to_string(start + 1);
  // Two kinds of refusal are kept apart here. Well-formed references that do not fit together, or
  // a missing owner, give the scope code, while text that is not a reference gives the invalid
  // code, for the file and the owner alike.
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, kBeta, rev)), "archive-removal-scope-invalid");
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, {}, rev)), "archive-removal-scope-invalid");
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, "not-a-reference", kAlpha, rev)), "archive-removal-invalid");
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, "ALPHA", rev)), "archive-removal-invalid");

  // The same revision still works after the four refusals, which shows that none of them moved it.
  auto removed = remove(ArchiveRemovalScope::File, kAlphaFile, kAlpha, rev);
  ASSERT_TRUE(removed) << removed.error().code;
  EXPECT_EQ(removed->removed_files, 1u);
  EXPECT_EQ(removed->revision, std::to_string(start + 2));
  // Title, favourite and item progress all outlive the file, which is what separates this scope
  // from a title removal.
  EXPECT_EQ(count("SELECT count(*) FROM archive_title_v1 WHERE title_ref='" + kAlpha + "'"), 1);
  EXPECT_EQ(count("SELECT favorite FROM archive_preferences_v1 WHERE title_ref='" + kAlpha + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM archive_item_progress_v1"), 1);

  const auto after = std::to_string(start + 2);
  // The file row no longer exists, but the repeat is accepted with a zero count and an unchanged
  // revision, as with titles.
  auto repeat = remove(ArchiveRemovalScope::File, kAlphaFile, kAlpha, after);
  ASSERT_TRUE(repeat) << repeat.error().code;
  EXPECT_EQ(repeat->revision, after);
  EXPECT_EQ(repeat->removed_files, 0u);
  // Removed before, and still not the other title's.
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, kBeta, after)), "archive-removal-scope-invalid");
  // A removal's revision text is read inside its transaction.
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, kAlpha, "0" + after)), "archive-revision-invalid");
  // By now rev is one step behind. The request is refused as stale even though the file is already
  // gone and nothing would change.
  EXPECT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaFile, kAlpha, rev)), "archive-revision-stale");
}

TEST_F(ArchiveUserData, ClearingEmptiesEverythingAndAlwaysRaisesTheRevision) {
  ASSERT_EQ(code_of(seed_library(ready.handle, {}, testing::store_item(testing::nasa_item("KSC-1")))),
            "ok");
  // These two steps shape the counts below: alpha becomes the second favourite beside gamma, and
  // losing alpha-2.mp4 leaves it one file.
  ASSERT_TRUE(set(favourite(kAlpha, true, revision_text())));
  ASSERT_EQ(code_of(remove(ArchiveRemovalScope::File, kAlphaOther, kAlpha, revision_text())), "ok");
  // Read after the preparing writes, because each of them moved the revision.
  const auto start = catalog_revision(ready.handle);
  // Bookmarks have a revision of their own, apart from the catalog's. The clear must raise it by
  // one as well.
  const auto bookmarks = count("SELECT revision FROM archive_bookmark_meta_v1");

  auto cleared = remove(ArchiveRemovalScope::Library, {}, {}, std::to_string(start));
  ASSERT_TRUE(cleared) << cleared.error().code;
  EXPECT_EQ(cleared->revision, std::to_string(start + 1));
  // Two catalog titles and the provider item; alpha's remaining file and beta's, and the
  // provider variant; alpha's and gamma's favourites; both progress rows.
  EXPECT_EQ(cleared->removed_titles, 3u);
  // One file each from alpha, beta and the provider item makes three. Beta's counts although it is
  // not eligible.
  EXPECT_EQ(cleared->removed_files, 3u);
  EXPECT_EQ(cleared->removed_favorites, 2u);
  EXPECT_EQ(cleared->cleared_progress, 2u);
  // The removal records are emptied too, so a clear also wipes the trace of earlier title and file
  // removals.
  for (const char* table : {"archive_title_v1", "archive_file_v1", "archive_preferences_v1", "archive_removal_v1",
                            "archive_progress_v1", "archive_item_progress_v1", "archive_bookmark_v1",
                            "public_archive_item_v1", "public_archive_variant_v1"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT revision FROM archive_bookmark_meta_v1"), bookmarks + 1);

  // Here the library differs from the other scopes: clearing an already empty one removes nothing,
  // yet still moves the revision on to start + 2.
  auto empty = remove(ArchiveRemovalScope::Library, {}, {}, std::to_string(start + 1));
  ASSERT_TRUE(empty) << empty.error().code;
  EXPECT_EQ(empty->revision, std::to_string(start + 2));
  EXPECT_EQ(empty->removed_titles + empty->removed_files + empty->removed_favorites + empty->cleared_progress, 0u);
}

TEST_F(ArchiveUserData, TheCatalogBudgetCountsProviderItemsAmongTheTitles) {
  // 1399 catalog titles with alpha and beta and one provider item: within.
  ASSERT_EQ(code_of(seed_library(ready.handle,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1397) INSERT INTO "
                                 "archive_title_v1 SELECT printf('%064d',i),'bulk'||i,'Bulk','movie',NULL,0,1,NULL,0,1,'' "
                                 "FROM n;",
                                 testing::store_item(testing::nasa_item("KSC-1")))),
            "ok");
  // The library now stands at 1397 bulk titles, alpha, beta and one provider item, which makes
  // 1400. An ordinary write must still go through at that size.
  ASSERT_EQ(code_of(set(favourite(kAlpha, true, revision_text()))), "ok");
  // One title more, inside a write's transaction (rolled back with it): over the budget.
  auto over = archive_library_write<std::int64_t>(
      ready.handle, {}, {}, [&](database::Connection& connection, const LibraryCheck&) -> Result<std::int64_t> {
        // The transaction is not committed, so leaving the lambda undoes the extra title. BEGIN
        // IMMEDIATE takes SQLite's write lock at the start instead of at the first insert.
        auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!transaction) return library_failure(transaction.error());
        auto within = check_archive_catalog_limits(connection);
        // Proves the starting point before going over it. A wrong total returns a code of the
        // test's own, so it cannot be mistaken for the expected limit error.
        if (!within || *within != 1400) return fail("test-budget-before", within ? std::to_string(*within) : "");
        (void)connection.execute_batch(title_row(std::string(64, 'b'), "one-more"));
        // The added title makes 1401, and the check sees it because it runs on the same connection
        // inside the open transaction.
        return check_archive_catalog_limits(connection);
      });
  EXPECT_EQ(code_of(over), "archive-catalog-limit");
  // This is 1397 bulk titles plus alpha and beta. The provider item is stored in another table,
  // and the extra title was rolled back.
  EXPECT_EQ(count("SELECT count(*) FROM archive_title_v1"), 1399);
}

TEST_F(ArchiveUserData, TheBudgetLimitsPreferenceAndRemovalRows) {
  // The recursive query yields the numbers 1 to 10000. The callers pad each to 64 digits, so 1
  // becomes sixty-three zeros and a 1, which gives unique keys in the form of a reference.
  const auto fill = [](const std::string& table_rows) {
    return std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) ") + table_rows;
  };
  auto preferences = archive_library_write<std::int64_t>(
      ready.handle, {}, {}, [&](database::Connection& connection, const LibraryCheck&) -> Result<std::int64_t> {
        auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!transaction) return library_failure(transaction.error());
        (void)connection.execute_batch(fill(
            "INSERT INTO archive_preferences_v1 SELECT printf('%064d',i),'p'||i,'P',NULL,0 FROM n;"));
        // The result of the batch is not looked at: if the insert failed, the count would stay low
        // and the expected limit code would not appear.
        return check_archive_catalog_limits(connection);  // rolled back with the transaction
      });
  EXPECT_EQ(code_of(preferences), "archive-preferences-limit");  // 10001 with gamma's
  auto removals = archive_library_write<std::int64_t>(
      ready.handle, {}, {}, [&](database::Connection& connection, const LibraryCheck&) -> Result<std::int64_t> {
        // The preference rows of the first part are rolled back by now. If they were still there,
        // two limits would be exceeded at once and the code could not show which one was tested.
        auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!transaction) return library_failure(transaction.error());
        (void)connection.execute_batch(fill(
            "INSERT INTO archive_removal_v1 SELECT 'title',printf('%064d',i),'r'||i,printf('%064d',i),'R',NULL,0 FROM "
            "n WHERE i<=10000; INSERT INTO archive_removal_v1 VALUES('file','" +
            std::string(64, 'e') + "','x','" + std::string(64, 'e') + "','X','x.mp4',0);"));
        // Title and file removals share one table, so 10000 title rows and one file row are
        // counted as 10001.
        return check_archive_catalog_limits(connection);
      });
  EXPECT_EQ(code_of(removals), "archive-removals-limit");
  // Only gamma's seeded preference is left, which confirms that the bulk rows did not survive
  // their transaction.
  EXPECT_EQ(count("SELECT count(*) FROM archive_preferences_v1"), 1);
}

TEST_F(ArchiveUserData, AFailingCheckAtAnyPollAbandonsTheClear) {
  // On the primary's writer connection: fail at the first poll, then the second, and so on;
  // each failure answers the check's code and leaves the file as it was, until the clear gets
  // past its last poll.
  const auto primary = testing::bytes_of(ready.primary());
  const auto rev = revision_text();
  int failing = 1;
  // Each round lets the clear run one poll further than the last. The cap of 100 ends the loop if
  // the clear never gets through.
  for (; failing < 100; ++failing) {
    // A new connection for each round keeps an abandoned transaction from affecting the next
    // attempt.
    auto connection = open_archive_library_connection(ready.primary(), false, false);
    ASSERT_TRUE(connection.has_value());
    int seen = 0;
    // The count starts again at zero in each round, so exactly one poll fails: in round 3 the
    // first two pass and the third answers "canceled".
    const LibraryCheck check = [&]() -> Result<void> {
      if (++seen == failing) return fail("canceled");
      return {};
    };
    auto cleared = remove_archive_entries(*connection, {ArchiveRemovalScope::Library, {}, {}, rev}, check);
    // Success means the clear finished before reaching the failing poll. The loop stops here
    // because the file has now really changed and the snapshot no longer applies.
    if (cleared) break;
    ASSERT_EQ(cleared.error().code, "canceled") << failing;
    ASSERT_EQ(testing::bytes_of(ready.primary()), primary) << failing;
  }
  // Before the transaction, twice around the bookmarks, before each of the six tables, in the
  // namespace advance and before the commit.
  EXPECT_GE(failing, 11);
  EXPECT_LT(failing, 100);
}

}  // namespace
}  // namespace zorvex::archives
