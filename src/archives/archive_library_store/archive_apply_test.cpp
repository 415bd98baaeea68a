/*
 * Runs apply steps against fresh test catalogs and checks both the returned result and the rows
 * left behind. Small builders make a search position and a request, `apply` submits them without a
 * view, and assertions read the tables with SQL or compare whole dumps taken around a refused
 * step. The calls inside one test build on each other: a successful apply raises the revision by
 * one, so the next call must name the new revision and, in search mode, the stored next page.
 * Later tests inject database failures and cancellations, go through the library with its backup
 * copy, and fill tables up to their limits.
 */
#include "archives/archive_library_store/archive_apply.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_catalog_test_support.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_library_store/archive_title_queries.h"

namespace zorvex::archives {
namespace {

using archive_download_store::archive_file_reference;
using archive_download_store::archive_title_reference;
using testing::catalog_database;
using testing::count_rows;
using testing::dump_catalog;
using testing::item_record;
using testing::run_sql;

// Folds success and failure into one string, so a test compares a single value and a mismatch
// prints the actual error code. The `auto` parameter lets it take results with and without a
// value.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// An absent year marks the search as explicit, and its position is stored under year 0. Successive
// steps on one catalog must pass the page that the previous step stored as next.
SearchPosition explicit_search(std::uint32_t page = 1, std::string key = std::string(64, 'a')) {
  return SearchPosition{.year = std::nullopt, .query_key = std::move(key), .page = page};
}

// The page stays at 1, so a second popularity step for the same year on the same catalog has to
// pass `restart`, as the 1975 test does.
SearchPosition popularity(std::int64_t year, bool restart = false) {
  return SearchPosition{.year = year, .query_key = std::string(64, 'b'), .restart = restart};
}

// The default next page of 2 only suits a step for page 1; steps for later pages pass their own,
// and `std::nullopt` means the search reported no further page.
ApplyRequest search_step(std::vector<ItemRecord> items, std::optional<std::uint32_t> next_page = 2) {
  ApplyRequest request;
  request.items = std::move(items);
  request.next_page = next_page;
  // Counted from the request because `items` has already been moved from at this point.
  request.examined = request.items.size();
  // A time near the start of the clock's range, so a retry time derived from it is long past and
  // does not block the following page.
  request.observed_at = 5000;
  return request;
}

// Leaves the view out, so the result carries no count of new visible matches; the view test calls
// `apply_archive_items` directly.
Result<ApplyResult> apply(database::Connection& db, const std::string& expected, const SearchPosition& position,
                          const ApplyRequest& request, const LibraryCheck& check = {}) {
  return apply_archive_items(db, expected, position, request, std::nullopt, check);
}

std::string revision_of(database::Connection& db) {
  return std::to_string(count_rows(db, "SELECT revision FROM archive_catalog_meta_v1"));
}

// Leaves the expected offset and fingerprint unset, which means the position is written without
// being compared to the stored one. Tests of the comparison set both fields afterwards.
ItemProgress paged(std::uint32_t count, std::uint32_t next, std::optional<std::int64_t> curation_year = std::nullopt) {
  return ItemProgress{.curation_year = curation_year, .fingerprint = std::string(64, 'f'), .provider_count = count,
                      .next_offset = next};
}

// Three files are written from two items: two named ones for "one" and the single default file of
// "two". An unknown year does not keep "two" out of an explicit search.
TEST(ArchiveApply, ASearchStepWritesTitlesFilesAndItsPositionAndAdvancesTheRevisionByOne) {
  auto db = catalog_database();
  auto result = apply(db, "0", explicit_search(), search_step({item_record("one", 1950, 7, {"a.mp4", "b.mp4"}),
                                                               item_record("two", std::nullopt, 3)}));
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->revision, "1");
  EXPECT_EQ(revision_of(db), "1");
  EXPECT_EQ(result->admitted, 2u);
  EXPECT_EQ(result->files_written, 3u);
  EXPECT_EQ(result->title_count, 2u);
  EXPECT_EQ(result->ranking_policy, "archive-popularity-playable-v1");
  EXPECT_FALSE(result->retry_after_ms);
  // An explicit search sets only the searched flag; the curated flag belongs to the popularity
  // selection.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_title_v1 WHERE searched=1 AND curated=0"), 2);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_file_v1 WHERE eligible=1 AND servers="
                           "'[\"ia800100.us.archive.org\"]' AND observed_ms=5000"),
            3);
  // The row is keyed by year 0 for the explicit search. A reported next page keeps `complete` at
  // 0, and no transient failure means no retry time.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_progress_v1 WHERE year=0 AND next_page=2 AND complete=0 "
                           "AND retry_after_ms IS NULL"),
            1);
  // Compares the whole text, so field order and null handling are pinned too. The year appears as
  // null although the table stores 0, and there is no `newVisibleMatches` field because no view
  // was given.
  EXPECT_EQ(write_archive_discover_step_json(*result),
            R"({"schemaVersion":1,"committed":true,"revision":"1","year":null,"page":1,"nextPage":2,"examined":2,)"
            R"("admitted":2,"excludedUnknownYear":0,"unavailable":0,"transientFailures":0,"confirmedDead":0,)"
            R"("titleCount":2,"capacityReached":false,"retryAfterMs":null,)"
            R"("rankingPolicy":"archive-popularity-playable-v1","pendingFilePages":[]})");
}

// Each step of one search, in order, on the same catalog.
TEST(ArchiveApply, TheSearchPositionMovesOnlyForwardAndHonoursItsRetryTime) {
  auto db = catalog_database();
  const std::string key(64, 'a');
  const std::string other(64, 'c');
  ApplyRequest first = search_step({item_record("one", 1950, 7)});
  first.transient_failures = 1;
  // The loop below also uses `name` to find the two steps with extra assertions. Renaming such a
  // step without changing the loop would silently skip those assertions.
  struct Step {
    std::string name;
    std::string expected_revision;
    SearchPosition position;
    ApplyRequest request;
    std::string code;
  };
  // The retry check compares against the real catalog clock, so the step that must block its
  // successor needs the current time. The fixed 5000 of the other steps would give a retry time
  // already past.
  const auto now = archive_catalog_clock_ms();
  ASSERT_TRUE(now);
  ApplyRequest late = search_step({}, 3);
  late.observed_at = *now;
  late.transient_failures = 2;
  // Order matters, since each row relies on the catalog left by the rows before it. The expected
  // revision rises only after an "ok" row: 0, then 1, 2 and 3. The "stale revision" row asks for
  // the correct page 2, so only its revision can be the cause of the refusal.
  const std::vector<Step> steps = {
      {"page 2 before page 1", "0", explicit_search(2, key), search_step({}), "archive-progress-stale"},
      {"page 1 with a retry time in the past", "0", explicit_search(1, key), first, "ok"},
      {"page 1 again", "1", explicit_search(1, key), search_step({}), "archive-progress-stale"},
      {"a stale revision", "0", explicit_search(2, key), search_step({}), "archive-revision-stale"},
      {"page 2 with failures now", "1", explicit_search(2, key), late, "ok"},
      {"page 3 before its retry time", "2", explicit_search(3, key), search_step({}), "archive-retry-not-due"},
      {"page 1 of another query", "2", explicit_search(1, other), search_step({}, std::nullopt), "ok"},
      {"after the last page", "3", explicit_search(21, other), search_step({}), "archive-progress-stale"},
      {"a restart at page 1", "3", SearchPosition{.query_key = other, .page = 1, .restart = true},
       search_step({}, 2), "ok"},
  };
  for (const Step& step : steps) {
    const std::string before = dump_catalog(db);
    auto result = apply(db, step.expected_revision, step.position, step.request);
    EXPECT_EQ(code_of(result), step.code) << step.name;
    // A refused step must leave no trace at all, so the whole catalog is compared and not just the
    // position row.
    if (!result) {
      EXPECT_EQ(dump_catalog(db), before) << step.name;
    }
    if (step.name == "page 1 with a retry time in the past") {
      ASSERT_TRUE(result);
      // One transient failure observed at 5000 gives a retry time 60000 ms later: 5000 + 60000 =
      // 65000.
      EXPECT_EQ(result->retry_after_ms, 65000);
    }
    if (step.name == "page 1 of another query") {
      // A search with no further page is stored as next page 21 with `complete` set. The following
      // step asks for exactly page 21 and is still refused; only a restart opens this search
      // again.
      EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_progress_v1 WHERE query_hash='" + other +
                               "' AND next_page=21 AND complete=1"),
                1);
    }
  }
  // Four of the nine steps succeed, and the refused ones do not use up a revision.
  EXPECT_EQ(revision_of(db), "4");
}

// The stored next page is 21 as for a finished search, but reaching capacity keeps `complete` at
// 0, so the two endings remain distinguishable.
TEST(ArchiveApply, ASearchWithoutANextPageAtCapacityIsNotComplete) {
  auto db = catalog_database();
  ApplyRequest request = search_step({}, std::nullopt);
  request.capacity_reached = true;
  ASSERT_EQ(code_of(apply(db, "0", explicit_search(), request)), "ok");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_progress_v1 WHERE next_page=21 AND complete=0"), 1);
}

TEST(ArchiveApply, RemovedTitlesAndFilesAreNotBroughtBack) {
  auto db = catalog_database();
  const std::string gone = archive_title_reference("gone");
  // One removal covers a whole title, the other a single file of a title that stays. The rows
  // match only because they use the same reference functions, so a changed reference scheme has to
  // be reflected on both sides.
  run_sql(db, "INSERT INTO archive_removal_v1 VALUES('title','" + gone + "','gone','" + gone + "','Gone',NULL,0);"
              "INSERT INTO archive_removal_v1 VALUES('file','" + archive_file_reference("kept", "b.mp4") + "','kept','" +
              archive_title_reference("kept") + "','Kept','b.mp4',0);");
  auto result = apply(db, "0", explicit_search(), search_step({item_record("gone", 1950, 9, {"a.mp4"}),
                                                               item_record("kept", 1950, 9, {"a.mp4", "b.mp4"})}));
  ASSERT_TRUE(result) << result.error().code;
  // The removed title is left out of the admitted count and the removed file out of the files
  // written, so one of two items and one of three files remain.
  EXPECT_EQ(result->admitted, 1u);
  EXPECT_EQ(result->files_written, 1u);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_title_v1 WHERE item_id='gone'"), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_file_v1 WHERE item_id='gone' OR file_name='b.mp4'"), 0);
}

TEST(ArchiveApply, DeadItemsAndFilesNoLongerListedAreDeletedAndCounted) {
  auto db = catalog_database();
  ASSERT_EQ(code_of(apply(db, "0", explicit_search(), search_step({item_record("dead", 1950, 1, {"x.mp4", "y.mp4"}),
                                                                   item_record("kept", 1950, 1, {"a.mp4", "b.mp4",
                                                                                                 "c.mp4"})}))),
            "ok");
  // The record's `files` holds only the eligible a.mp4. A name found only in `listed_names` keeps
  // its stored row but loses eligibility, while c.mp4, in neither, is deleted.
  ItemRecord relisted = item_record("kept", 1950, 1, {"a.mp4"});
  relisted.listed_names.push_back("b.mp4");  // listed, but not eligible any more
  ApplyRequest request = search_step({relisted}, 3);
  request.dead_item_ids = {"dead"};
  auto result = apply(db, "1", explicit_search(2), request);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->confirmed_dead, 3u);  // two files of the dead item, c.mp4
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_title_v1 WHERE item_id='dead'"), 0);
  auto files = database::query_value<std::string>(
      db, "SELECT group_concat(file_name||':'||eligible,' ') FROM (SELECT * FROM archive_file_v1 ORDER BY file_name)");
  // Shows both outcomes for "kept": a.mp4 is still eligible, b.mp4 survives with the flag cleared,
  // and c.mp4 is gone.
  EXPECT_EQ(files.value_or(""), "a.mp4:1 b.mp4:0");
}

TEST(ArchiveApply, APagedItemStopsAtItsThousandthEligibleFile) {
  auto db = catalog_database();
  std::vector<std::string> names;
  // Exactly 1000 files fill the item to its limit, so on the next page any new name is one too
  // many while a known name can still be updated.
  for (int i = 0; i < 1000; ++i) names.push_back("f" + std::to_string(i) + ".mp4");
  ItemRecord first = item_record("big", 1950, 1, names);
  first.item_progress = paged(1200, 1000);
  ASSERT_EQ(code_of(apply(db, "0", explicit_search(), search_step({first}))), "ok");
  ItemRecord second = item_record("big", 1950, 1, {"f5.mp4", "new-a.mp4", "new-b.mp4"});
  // The indexes are deliberately out of order: the refused files sit at 1003 and then 1001. The
  // resume position must be the lowest refused index, not the first one met.
  second.files[0].provider_index = 5;
  second.files[1].provider_index = 1003;
  second.files[2].provider_index = 1001;
  second.item_progress = paged(1200, 1010);
  // The first step stored offset 1000 with this fingerprint. Giving both makes the write
  // conditional on the stored position still being the same.
  second.item_progress->expected_offset = 1000;
  second.item_progress->expected_fingerprint = std::string(64, 'f');
  ApplyRequest request = search_step({second});
  request.item_mode = true;
  auto result = apply(db, "1", explicit_search(), request);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->files_written, 1u);  // f5.mp4 was there already
  ASSERT_TRUE(result->progress);
  EXPECT_TRUE(result->progress->capacity_reached);
  // The request asked to move on to 1010, but the position stops at 1001, the lowest index of a
  // file that did not fit, so neither new file is skipped.
  EXPECT_EQ(result->progress->next_offset, 1001u);
  EXPECT_EQ(result->progress->available_file_count, 1000u);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_file_v1 WHERE file_name LIKE 'new-%'"), 0);
  // Reaching the file limit does not end the listing: the item is still reported as having pages
  // to fetch.
  ASSERT_EQ(result->pending_file_pages.size(), 1u);

  // A file that does not fit needs a provider index, because the resume position is taken from it.
  // Without one the step is refused instead of storing a guessed offset.
  ItemRecord without_index = second;
  without_index.files = {second.files[1]};
  without_index.files[0].provider_index.reset();
  // Matches the 1001 stored by the previous step, so the refusal comes from the missing index and
  // not from a stale position.
  without_index.item_progress->expected_offset = 1001;
  request.items = {without_index};
  const std::string before = dump_catalog(db);
  EXPECT_EQ(code_of(apply(db, "2", explicit_search(), request)), "archive-item-progress-invalid");
  EXPECT_EQ(dump_catalog(db), before);
}

TEST(ArchiveApply, ItemProgressRefusesAMovedPositionAndNeverMovesTheSameListingBack) {
  auto db = catalog_database();
  ItemRecord item = item_record("paged", 1950, 1, {"a.mp4"});
  item.item_progress = paged(10, 4);
  ASSERT_EQ(code_of(apply(db, "0", explicit_search(), search_step({item}))), "ok");
  // Offset 2 lies behind the stored 4. The step still succeeds and advances the revision; only the
  // position stays where it was.
  item.item_progress = paged(10, 2);  // the same listing, without an expected position
  ASSERT_EQ(code_of(apply(db, "1", explicit_search(2), search_step({item}, 3))), "ok");
  EXPECT_EQ(count_rows(db, "SELECT next_offset FROM archive_item_progress_v1"), 4);
  // With an expected position the rule is stricter: 3 against the stored 4 refuses the whole step.
  // The revision stays at 2, which is why the following calls keep naming it.
  item.item_progress->expected_offset = 3;
  item.item_progress->expected_fingerprint = std::string(64, 'f');
  EXPECT_EQ(code_of(apply(db, "2", explicit_search(3), search_step({item}, 4))), "archive-item-progress-stale");
  // The offset is now right, so what remains wrong is the fingerprint: it has the full 64
  // characters but an uppercase letter.
  item.item_progress->expected_offset = 4;
  item.item_progress->fingerprint = "F" + std::string(63, 'f');
  EXPECT_EQ(code_of(apply(db, "2", explicit_search(3), search_step({item}, 4))), "archive-item-progress-invalid");
  // The complete list delivered: the position goes with it.
  ASSERT_EQ(code_of(apply(db, "2", explicit_search(3), search_step({item_record("paged", 1950, 1)}, 4))), "ok");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_item_progress_v1"), 0);
}

TEST(ArchiveApply, ThePopularitySelectionKeepsTenTitlesPerYearByDownloadsThenItemId) {
  auto db = catalog_database();
  std::vector<ItemRecord> items;
  // Integer division gives pairs with equal downloads: items 0 and 1 have 100, items 2 and 3 have
  // 99, down to 95 for items 10 and 11. The limit of ten therefore cuts exactly between pairs.
  for (std::uint64_t i = 0; i < 12; ++i) items.push_back(item_record("y75-" + std::to_string(i), 1975, 100 - i / 2));
  // Its 1000 downloads would put it first, yet 1950 lies before 1960, so it is not curated and,
  // with no explicit search either, does not stay.
  items.push_back(item_record("y50", 1950, 1000));  // outside the selection's years
  auto result = apply(db, "0", popularity(1975), search_step(items));
  ASSERT_TRUE(result) << result.error().code;
  auto curated = database::query_value<std::string>(
      db, "SELECT group_concat(item_id,' ') FROM (SELECT item_id FROM archive_title_v1 WHERE curated=1 ORDER BY "
          "downloads DESC,item_id)");
  // Ties (two titles per download count) go by item id; the last pair drops out.
  EXPECT_EQ(curated.value_or(""), "y75-0 y75-1 y75-2 y75-3 y75-4 y75-5 y75-6 y75-7 y75-8 y75-9");
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_title_v1"), 10);  // neither flag: deleted
  EXPECT_EQ(result->title_count, 10u);
  // Thirteen items went in. The count covers only those still in the catalog after the selection,
  // not everything that was upserted.
  EXPECT_EQ(result->admitted, 10u);

  // A title searched for explicitly survives losing its curation; a favourite too.
  run_sql(db, "INSERT INTO archive_preferences_v1 VALUES('" + archive_title_reference("y75-9") +
                  "','y75-9','Title y75-9',1975,1)");
  // Sets the searched flag on y75-8 and lowers its downloads from 96 to 1, which makes it the
  // weakest title of its year for the next selection.
  ASSERT_EQ(code_of(apply(db, "1", explicit_search(), search_step({item_record("y75-8", 1975, 1)}))), "ok");
  // An upsert never lowers either flag: the explicit search left y75-8 curated.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM archive_title_v1 WHERE curated=1"), 10);
  // Two stronger titles make twelve candidates for ten places, so the lowest two drop out: y75-8
  // with 1 download and y75-9 with 96. The restart is needed because page 1 of this search was
  // already applied.
  ASSERT_EQ(code_of(apply(db, "2", popularity(1975, true), search_step({item_record("top", 1975, 500),
                                                                       item_record("top2", 1975, 400),
                                                                       item_record("y75-8", 1975, 1)}))),
            "ok");
  auto kept = database::query_value<std::string>(
      db, "SELECT group_concat(item_id||':'||curated||searched,' ') FROM (SELECT * FROM archive_title_v1 WHERE "
          "item_id IN('y75-8','y75-9') ORDER BY item_id)");
  // The two digits are curated and searched. Title y75-8 stays because it was searched for; y75-9
  // has neither flag and stays only through its favourite row.
  EXPECT_EQ(kept.value_or(""), "y75-8:01 y75-9:00");
}

TEST(ArchiveApply, APagedTvItemWithOneRecordingIsNotRaisedToCurated) {
  auto db = catalog_database();
  ItemRecord tv = item_record("tv", 1970, 5, {"a.mp4", "b.mp4"}, "tv");
  // A shared original identity makes the two files count as one recording, which is not enough to
  // curate a tv item. The film is curated with just one file.
  for (auto& file : tv.files) file.original_identity = "same";
  tv.item_progress = paged(10, 2, 1970);
  ItemRecord film = item_record("film", 1970, 5, {"a.mp4"});
  film.item_progress = paged(10, 1, 1970);
  ApplyRequest request = search_step({tv, film});
  // In item mode the curation year comes with the request and the search's page is not checked, so
  // the default page of `popularity` has no effect here.
  request.item_mode = true;
  auto result = apply(db, "0", popularity(1970), request);
  ASSERT_TRUE(result) << result.error().code;
  auto flags = database::query_value<std::string>(
      db, "SELECT group_concat(item_id||':'||curated,' ') FROM (SELECT * FROM archive_title_v1 ORDER BY item_id)");
  EXPECT_EQ(flags.value_or(""), "film:1 tv:0");  // the tv title stays while its listing is paged
  EXPECT_EQ(result->pending_file_pages.size(), 2u);
}

// Item mode skips the search position check, so these codes come from the revision guard alone.
TEST(ArchiveApply, TheRevisionGuardRefusesStaleAndExhaustedRevisionsUnchanged) {
  auto db = catalog_database();
  ApplyRequest request = search_step({item_record("one", 1950, 1)});
  request.item_mode = true;
  const std::string before = dump_catalog(db);
  EXPECT_EQ(code_of(apply(db, "1", explicit_search(), request)), "archive-revision-stale");
  // A revision must be written in its canonical form; "00" is malformed and not treated as an
  // outdated 0.
  EXPECT_EQ(code_of(apply(db, "00", explicit_search(), request)), "archive-revision-invalid");
  EXPECT_EQ(dump_catalog(db), before);
  // The largest signed 64-bit value. It matches the expected revision, so the refusal is due to
  // there being no next value to advance to.
  run_sql(db, "UPDATE archive_catalog_meta_v1 SET revision=9223372036854775807");
  const std::string full = dump_catalog(db);
  EXPECT_EQ(code_of(apply(db, "9223372036854775807", explicit_search(), request)), "archive-revision-exhausted");
  EXPECT_EQ(dump_catalog(db), full);
}

// A catalog with a title of each kind the apply touches, and a step that changes all of them.
struct FailureScene {
  database::Connection db = catalog_database();
  ApplyRequest request;
  // Uses `EXPECT_EQ` because googletest's fatal assertions return from the function and cannot be
  // used in a constructor.
  FailureScene() {
    EXPECT_EQ(code_of(apply(db, "0", explicit_search(), search_step({item_record("dead", 1950, 1),
                                                                    item_record("stays", 1950, 1, {"a.mp4", "b.mp4"}),
                                                                    item_record("paged", 1950, 1)}))),
              "ok");
    ItemRecord paged_item = item_record("paged", 1950, 1, {"p.mp4"});
    paged_item.item_progress = paged(5, 2);
    // Each item triggers particular writes: "stays" updates its title and loses b.mp4, "paged"
    // stores a listing position, "new" inserts a title and a file, and the dead item is deleted.
    // Dropping one of them could leave a trigger below that never fires.
    request = search_step({item_record("stays", 1950, 2, {"a.mp4"}), paged_item, item_record("new", 1950, 3)}, 3);
    request.dead_item_ids = {"dead"};
    request.transient_failures = 1;
  }
};

TEST(ArchiveApply, AFailureAtAnyWriteOrCheckLeavesTheCatalogAsBefore) {
  // Every kind of write the step makes, refused in turn by the database.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"INSERT", "archive_title_v1"},         {"UPDATE", "archive_title_v1"},    {"DELETE", "archive_title_v1"},
      {"INSERT", "archive_file_v1"},          {"UPDATE", "archive_file_v1"},     {"DELETE", "archive_file_v1"},
      {"INSERT", "archive_item_progress_v1"}, {"INSERT", "archive_progress_v1"}, {"UPDATE", "archive_progress_v1"},
      {"UPDATE", "archive_catalog_meta_v1"}};
  // A fresh scene per write keeps the cases independent, since each trigger must meet the same
  // starting catalog.
  for (const auto& [action, table] : writes) {
    FailureScene scene;
    const std::string before = dump_catalog(scene.db);
    // The trigger is temporary, so it lives outside the main schema and only this connection sees
    // it. RAISE(ABORT) fails the statement and leaves it to the apply to roll back the writes made
    // before it.
    run_sql(scene.db, "CREATE TEMP TRIGGER refuse BEFORE " + action + " ON main." + table +
                          " BEGIN SELECT RAISE(ABORT,'refused'); END");
    EXPECT_EQ(code_of(apply(scene.db, "1", explicit_search(2), scene.request)), "archive-database-failed")
        << action << " " << table;
    run_sql(scene.db, "DROP TRIGGER temp.refuse");
    EXPECT_EQ(dump_catalog(scene.db), before) << action << " " << table;
  }
  // The dump taken here before the apply is also the reference for the cancellation loop, which
  // works because every `FailureScene` builds an identical catalog.
  FailureScene scene;
  const std::string before = dump_catalog(scene.db);
  // A first, successful run counts the polls, so the loop below covers each of them even if their
  // number changes.
  int calls = 0;
  ASSERT_EQ(code_of(apply(scene.db, "1", explicit_search(2), scene.request, [&]() -> Result<void> {
              ++calls;
              return {};
            })),
            "ok");
  // Each poll of the check in turn answers "canceled".
  for (int stop = 1; stop <= calls; ++stop) {
    FailureScene fresh;
    int call = 0;
    auto result = apply(fresh.db, "1", explicit_search(2), fresh.request, [&]() -> Result<void> {
      // Only the poll numbered `stop` fails. The last value hits the poll just before the commit,
      // when all writes are done and must still be undone.
      return ++call == stop ? Result<void>(fail("canceled")) : Result<void>{};
    });
    EXPECT_EQ(code_of(result), "canceled") << "poll " << stop;
    EXPECT_EQ(dump_catalog(fresh.db), before) << "poll " << stop;
  }
  EXPECT_EQ(calls, 9);  // before the transaction, a dead item, three items, three files, the commit
}

TEST(ArchiveApply, TheViewCountsTitlesNewOnItsFirstPage) {
  auto db = catalog_database();
  ASSERT_EQ(code_of(apply(db, "0", explicit_search(), search_step({item_record("old", 1950, 1)}))), "ok");
  const DiscoveryView view{.version = 1, .page = BrowseRequest{}};
  auto result = apply_archive_items(db, "1", explicit_search(2), search_step({item_record("old", 1950, 1),
                                                                              item_record("new", 1951, 1)}, 3),
                                    view, {});
  ASSERT_TRUE(result) << result.error().code;
  // Both titles are on the page afterwards, but "old" was there before the step, so only "new"
  // counts.
  EXPECT_EQ(result->new_visible_matches, 1u);
  EXPECT_NE(write_archive_discover_step_json(*result).find("\"newVisibleMatches\":1,"), std::string::npos);
  EXPECT_EQ(code_of(apply_archive_items(db, "2", explicit_search(3), search_step({}, 4),
                                        DiscoveryView{.version = 2, .page = {}}, {})),
            "archive-discovery-view-invalid");
}

TEST(ArchiveApply, ThroughTheLibraryTheCopiesStaySoundAndEqual) {
  testing::ReadyLibrary ready;
  testing::make_ready_library(ready);
  auto before = testing::state_of(ready.primary());
  ASSERT_TRUE(before) << before.error().code;
  // The expected revision is read from the library instead of assumed, so the test does not depend
  // on where a ready library starts.
  auto result = archive_library_apply_items(ready.handle, {}, std::to_string(before->catalog_revision),
                                            explicit_search(), search_step({item_record("one", 1950, 4, {"a.mp4"})}));
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->revision, std::to_string(before->catalog_revision + 1));
  auto primary = testing::state_of(ready.primary());
  auto backup = testing::state_of(ready.backup());
  ASSERT_TRUE(primary) << primary.error().code;
  ASSERT_TRUE(backup) << backup.error().code;
  // The backup is brought up to date as part of the operation, so both copies must already be
  // equal when the call returns.
  EXPECT_EQ(*primary, *backup);
  EXPECT_EQ(primary->catalog_revision, before->catalog_revision + 1);
  EXPECT_EQ(primary->sequence, before->sequence + 1);
  auto page = archive_library_query_catalog(ready.handle, {.schema_version = 1, .request_id = "r", .page_size = 10}, {});
  ASSERT_TRUE(page) << page.error().code;
  EXPECT_EQ(page->revision, result->revision);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].title, "Title one");
  // Year 0 stands for the explicit search. The applied step stored next page 2, so a check for
  // page 2 passes and one for page 3 is ahead of the position.
  EXPECT_EQ(code_of(archive_library_check_progress(ready.handle, result->revision, 0, 2, std::string(64, 'a'), false)),
            "ok");
  EXPECT_EQ(code_of(archive_library_check_progress(ready.handle, result->revision, 0, 3, std::string(64, 'a'), false)),
            "archive-progress-stale");
  // A refused apply leaves both copies as they were.
  EXPECT_EQ(code_of(archive_library_apply_items(ready.handle, {}, "0", explicit_search(2),
                                                search_step({item_record("two", 1950, 4)}, 3))),
            "archive-revision-stale");
  auto after = testing::state_of(ready.primary());
  ASSERT_TRUE(after);
  // The compared state includes the sequence as well as the revision, so a refused write may not
  // advance either.
  EXPECT_EQ(*after, *primary);
  auto backup_after = testing::state_of(ready.backup());
  ASSERT_TRUE(backup_after);
  EXPECT_EQ(*backup_after, *primary);
}

}  // namespace
}  // namespace zorvex::archives

namespace zorvex::archives {
namespace {

// `rows` filler rows of one catalog table. Filler titles have an eligible file; those not
// searched for keep a paged listing, which is what keeps them in the catalog.
void fill(database::Connection& db, const std::string& table, int rows, const std::string& extra = "") {
  // Counts from 1 to `rows` inside SQLite. The prefix holds for a single statement, so each insert
  // that selects from `n` needs it again.
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                        ") ";
  if (table == "titles" || table == "searched") {
    // The hexadecimal reference is padded to 64 digits and unique per row. The two later inserts
    // select from the title table itself, giving each title one file and each unsearched title a
    // listing position at 1 of 10. `extra` only pads the row for the size limits.
    run_sql(db, n + "INSERT INTO archive_title_v1 SELECT printf('%064x',i),printf('t%d',i),'T','movie',1950,0," +
                    (table == "searched" ? "1" : "0") + ",NULL,0,0,'" + extra + "' FROM n;"
                    "INSERT INTO archive_file_v1 SELECT title_ref||'',title_ref,item_id,'f.mp4','h.264','1',NULL,NULL,"
                    "'[]',0,1,NULL,NULL,NULL FROM archive_title_v1;"
                    "INSERT INTO archive_item_progress_v1 SELECT item_id,10,1,'" + std::string(64, 'f') +
                    "',0,NULL,0 FROM archive_title_v1 WHERE searched=0;");
  } else if (table == "preferences") {
    run_sql(db, n + "INSERT INTO archive_preferences_v1 SELECT printf('%064x',i),'x','T',NULL,1 FROM n;");
  } else if (table == "removals") {
    run_sql(db, n + "INSERT INTO archive_removal_v1 SELECT 'file',printf('%064x',i),'x',printf('%064x',i),'" + extra +
                    "',NULL,0 FROM n;");
  } else {
    // The table is created here with a single dummy column; for the title limit only its number of
    // rows matters.
    run_sql(db, "CREATE TABLE public_archive_item_v1(i INTEGER);" + n +
                    "INSERT INTO public_archive_item_v1 SELECT i FROM n;");
  }
}

TEST(ArchiveCatalogLimits, EachLimitRefusesTheApplyAndChangesNothing) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(database::Connection&);
    std::string code;
  };
  // The filler plus the one new title decides the title cases: 1399 + 1 = 1400 passes, 1400 + 1 is
  // refused, and 1000 titles with 400 provider items reach 1401. The two size cases stay below the
  // row limits, 9000 of 10000 removals and 1300 of 1400 titles, so only their bytes can refuse
  // them.
  const std::vector<Case> cases = {
      {"1399 titles and the new one", [](database::Connection& db) { fill(db, "titles", 1399); }, "ok"},
      {"1400 titles and the new one", [](database::Connection& db) { fill(db, "titles", 1400); },
       "archive-catalog-limit"},
      {"provider items count as titles",
       [](database::Connection& db) { fill(db, "titles", 1000), fill(db, "provider", 400); }, "archive-catalog-limit"},
      {"more than 1000 searched titles", [](database::Connection& db) { fill(db, "searched", 1000); },
       "archive-title-limit"},
      {"10000 favourites", [](database::Connection& db) { fill(db, "preferences", 10000); }, "ok"},
      {"10001 favourites", [](database::Connection& db) { fill(db, "preferences", 10001); },
       "archive-preferences-limit"},
      {"10001 removals", [](database::Connection& db) { fill(db, "removals", 10001, "R"); }, "archive-removals-limit"},
      {"removals over 4 MiB", [](database::Connection& db) { fill(db, "removals", 9000, std::string(300, 'r')); },
       "archive-removals-limit"},
      {"titles over 20 MiB", [](database::Connection& db) { fill(db, "titles", 1300, std::string(16000, 's')); },
       "archive-catalog-limit"},
  };
  for (const Case& c : cases) {
    auto db = catalog_database();
    c.prepare(db);
    // Popularity titles keep the searched count where it is, except in the searched case.
    const bool searched = c.code == "archive-title-limit";
    // Taken after the filler is in place, since a refused apply must keep those rows as well.
    const std::string before = dump_catalog(db);
    // The new item is from 1970, inside the curated years, so the popularity step can keep it
    // without the searched flag. Only the title limit case uses an explicit search, which raises
    // 1000 searched titles to 1001.
    auto result = apply(db, "0", searched ? explicit_search() : popularity(1970),
                        search_step({item_record("new", 1970, 1)}));
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (!result) {
      EXPECT_EQ(dump_catalog(db), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvex::archives
