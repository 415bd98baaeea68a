// The catalog apply inside a caller's transaction on a real main database: the order of its
// refusals, that a refusal rolled back leaves every stored byte as it was, that revisions rise
// only when the stored texts change, the full replace of old schemas, and the legacy import at
// start-up.
#include "catalog/catalog_apply.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/record_store.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::ReadyStorage;
using database::StorageLocation;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;
using database::testing::touch;
namespace fs = std::filesystem;

// Used in both records below, so the preferences' copy of the sources agrees with the catalog's.
const std::string kSources =
    R"([{"id":"s","name":"S","location":"https://a.test/l","kind":"url"}])";
// Channel "c" has geography, a category and two addresses; "d" has no geography, an empty category
// and one address. The tests count on these differences, and on the name "D" and the address
// ending in /1 each occurring once, because they edit the text by searching for them.
const std::string kCatalog =
    R"({"schemaVersion":1,"sources":)" + kSources +
    R"(,"channels":[{"id":"c","sourceId":"s","name":"C","category":"News","providerId":"p",)"
    R"("geography":{"country":"GB","state":"GB-ENG"},)"
    R"("urls":["https://a.test/1","https://a.test/2"]},)"
    R"({"id":"d","sourceId":"s","name":"D","category":"","urls":["https://a.test/3"]}]})";
// Mixes an integer volume with a fractional panel width, so both number forms go through storage
// and back.
const std::string kPreferences =
    R"({"schemaVersion":1,"favorites":["c"],"volume":1,"panelWidth":300.5,"muted":false,)"
    R"("sources":)" + kSources + "}";

// Cuts off the closing brace and adds the member before a new one. The record must therefore end
// in "}" without trailing space and already hold a member, or the comma would break the JSON.
std::string with_member(const std::string& record, const std::string& member) {
  return record.substr(0, record.size() - 1) + "," + member + "}";
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. After a failed validation the test goes on with an empty pair.
ParsedRecordPair validated(std::optional<std::string> catalog, std::optional<std::string> preferences) {
  auto parsed = validate_catalog_record({std::move(catalog), std::move(preferences)});
  EXPECT_TRUE(parsed.has_value()) << parsed.error().code;
  return parsed ? std::move(*parsed) : ParsedRecordPair{};
}

// Gives each test a newly prepared database with one open connection and all revisions at 0. Tests
// change it through apply, then compare either the four counters from revisions or the full text
// from stored_state.
class CatalogApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archives::ArchiveLibrary library(directory.path());
    StorageLocation location;
    location.directory = directory.path();
    auto ready = database::prepare_storage_root(location, library);
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    auto opened = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    connection.emplace(std::move(*opened));
  }

  // One apply in its own transaction, committed after success and rolled back otherwise.
  Result<CommitRevisions> apply(const ParsedRecordPair& records, ExpectedRevisions expected = {},
                                const database::InterruptCheck& guard = {}, const CheckpointStep& checkpoint = {},
                                std::optional<std::vector<std::vector<std::string>>> scopes = std::nullopt,
                                const std::optional<std::string>& health = std::nullopt) {
    auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
    EXPECT_TRUE(transaction.has_value());
    ApplyRequest request;
    // Copied, not moved, so that a test can submit the same records again.
    request.catalog_record = records.catalog;
    request.preferences_record = records.preferences;
    request.scopes = std::move(scopes);
    // The submitted flags follow from which records are present, and whole_health stays false, so
    // health handed to this helper is merged.
    auto outcome = apply_catalog_transaction(*connection, {records.catalog.has_value(), records.preferences.has_value()},
                                             health, expected, checkpoint, std::move(request), guard);
    if (outcome) {
      EXPECT_TRUE(transaction->commit().has_value());
    }
    return outcome;
  }

  // Four counters as submissions/catalog/health/view. "3/1/0/3" reads as three submissions, one
  // catalog change, no health change and view revision 3.
  std::string revisions() {
    auto row = database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
        *connection,
        "SELECT revision,catalog_revision,health_revision,(SELECT view_revision FROM catalog_projection_meta) "
        "FROM metadata");
    EXPECT_TRUE(row.has_value());
    if (!row) return {};
    const auto [revision, catalog, health, view] = *row;
    return std::to_string(revision) + "/" + std::to_string(catalog) + "/" + std::to_string(health) + "/" +
           std::to_string(view);
  }

  // Every stored byte a refusal must leave alone: both record texts, every metadata column,
  // the health rows, the overrides and the view revision.
  std::string stored_state() {
    auto pair = read_record_texts(*connection);
    EXPECT_TRUE(pair.has_value());
    std::string state = pair ? pair->catalog_text.value_or("-") + "|" + pair->preferences_text.value_or("-") : "";
    // In SQLite, joining with NULL makes the whole text NULL; quote() turns a NULL column into the
    // word NULL, so one unset column cannot hide the others.
    for (const char* sql :
         {"SELECT quote(revision)||quote(catalog_present)||quote(preferences_present)||quote(catalog_revision)||"
          "quote(health_revision)||quote(health_present)||quote(automatic_guide_updates) FROM metadata",
          "SELECT count(*)||'' FROM channel_health",
          "SELECT coalesce(group_concat(channel_id||url_ordinal||platform||observer_profile||source_id||"
          "target_fingerprint||observed_at||verdict||origin||evidence_json,'|'),'') FROM channel_health",
          "SELECT group_concat(channel_id||category) FROM channel_category_override",
          "SELECT view_revision||'' FROM catalog_projection_meta"}) {
      auto text = database::query_text_column(*connection, sql);
      // A query that fails or answers no row adds "?", which keeps the remaining parts in their
      // places.
      state += "|" + (text && !text->empty() ? text->front() : std::string("?"));
    }
    return state;
  }

  // Members are destroyed in reverse order, so the connection closes before the directory object
  // goes.
  ScratchDirectory directory;
  std::optional<Connection> connection;
};

// The count is raised before it is compared, so the first call is 1 and a failing_call of 0 never
// matches. The counter is held by reference and must outlive the returned guard.
database::InterruptCheck failing_at_call(int failing_call, std::string code, int& calls) {
  return [failing_call, code, &calls]() -> Result<void> {
    if (++calls == failing_call) return fail(code);
    return {};
  };
}

// Each case starts from a stored catalog and preferences (revisions 2/1/0), breaks something,
// and expects the first refusal in the apply's order: exhausted revisions, then stale ones
// (catalog before health), then the first guard point, then the schema gate of the
// preferences, then the checkpoint's preferences, then the second guard point.
TEST_F(CatalogApplyTest, RefusalsComeInTheirOrderAndLeaveEveryStoredByte) {
  // Leaves the catalog revision at 1 and the health revision at 0, so an expectation of {1, 0} is
  // current and {} checks nothing.
  ASSERT_TRUE(apply(validated(kCatalog, kPreferences)).has_value());
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::string setup;  // run inside the apply's transaction, before it
    std::optional<std::string> preferences;
    ExpectedRevisions expected;
    int guard_fails_at;  // 0: never
    bool checkpoint;
    const char* code;
  };
  // These three records pass validation; it is the lowered schema version of their case that makes
  // the apply refuse them.
  const std::string guide_updates = with_member(kPreferences, R"("automaticGuideUpdates":true)");
  const std::string library = with_member(kPreferences, R"("contentLibrary":"live")");
  const std::string overrides =
      with_member(kPreferences, R"("channelCategoryOverrides":[{"channelId":"c","category":"Films"}])");
  // Several cases carry two faults to show which is reported first. {7, 7} is stale twice, yet the
  // exhausted catalog revision wins; {2, none} is stale while the guard would fail at its first
  // call, and staleness wins. At version 10 the guide updates are refused only if the first guard
  // call passes. Version 18 is past the guide updates gate and just below 19, and version 9 is
  // just below the 10 that overrides need.
  const Case cases[] = {
      {"stored health revision at the maximum", "UPDATE metadata SET health_revision=" + std::to_string(max),
       kPreferences, {1, 0}, 0, false, "storage-revision-exhausted"},
      {"negative storage revision", "UPDATE metadata SET revision=-1", kPreferences, {}, 0, false,
       "storage-revision-exhausted"},
      {"exhausted before stale", "UPDATE metadata SET catalog_revision=" + std::to_string(max), kPreferences,
       {7, 7}, 0, false, "storage-revision-exhausted"},
      {"both expected revisions stale", "", kPreferences, {0, 5}, 0, false, "catalog-revision-stale"},
      {"stale health revision", "", kPreferences, {1, 5}, 0, false, "health-revision-stale"},
      {"stale before the guard", "", kPreferences, {2, std::nullopt}, 1, false, "catalog-revision-stale"},
      {"first guard point before the schema gate", "PRAGMA user_version=10", guide_updates, {1, 0}, 1, false,
       "application-closing"},
      {"guide updates below version 11", "PRAGMA user_version=10", guide_updates, {1, 0}, 0, false,
       "sqlite-unsupported-automatic-guide-updates"},
      {"content library below version 19", "PRAGMA user_version=18", library, {}, 0, false,
       "sqlite-unsupported-content-library"},
      {"category overrides below version 10", "PRAGMA user_version=9", overrides, {}, 0, false,
       "sqlite-unsupported-category-overrides"},
      {"checkpoint without stored preferences", "UPDATE metadata SET preferences_present=0", std::nullopt, {}, 0,
       true, "scan-checkpoint-preferences-required"},
      {"visible change with the view revision exhausted",
       "UPDATE catalog_projection_meta SET view_revision=" + std::to_string(max),
       with_member(kPreferences, R"("removedChannels":["d"])"), {}, 0, false, "catalog-view-revision-exhausted"},
      {"second guard point after every write", "", kPreferences, {1, 0}, 2, false, "canceled"},
  };
  const std::string initial = stored_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts runs of the checkpoint store. It must stay 0 even in the case that supplies a store,
    // because the missing preferences are refused before the store is called.
    int stored = 0;
    {
      auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
      ASSERT_TRUE(transaction.has_value());
      // Shares the transaction with the apply, so the rollback also undoes the altered counters
      // and the lowered user_version, which SQLite keeps transactionally. The next case starts
      // from the same state.
      if (!c.setup.empty()) exec(*connection, c.setup);
      int calls = 0;
      const auto guard =
          failing_at_call(c.guard_fails_at, c.guard_fails_at == 2 ? "canceled" : "application-closing", calls);
      CheckpointStep checkpoint;
      if (c.checkpoint) {
        checkpoint.mutation = [&](Connection&, const CheckpointStoreCall&, const database::InterruptCheck&) {
          ++stored;
          return Result<std::string>("1");
        };
      }
      ApplyRequest request;
      // No case submits a catalog, so the stored one stays in place and only the preferences
      // differ.
      if (c.preferences) request.preferences_record = validated(std::nullopt, c.preferences).preferences;
      auto outcome = apply_catalog_transaction(*connection, {false, c.preferences.has_value()}, std::nullopt,
                                               c.expected, checkpoint, std::move(request), guard);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, c.code);
    }  // the caller's rollback: the transaction goes without a commit
    EXPECT_EQ(stored, 0);
    // Compared only after the transaction object has gone, since this same connection would still
    // see its own uncommitted writes.
    EXPECT_EQ(stored_state(), initial);
  }
  // Still the counters of the first apply: not even the submission count has moved.
  EXPECT_EQ(revisions(), "1/1/0/2");
}

// Each refusal compared with the state right before it, by bytes.
TEST_F(CatalogApplyTest, ARolledBackRefusalLeavesTheStoredBytesIdentical) {
  ASSERT_TRUE(apply(validated(kCatalog, kPreferences)).has_value());
  const std::string before = stored_state();
  // Has no channels, so an apply that took effect would remove both stored ones and could not go
  // unnoticed.
  const std::string other_catalog = R"({"schemaVersion":1,"sources":)" + kSources + R"(,"channels":[]})";
  // The first guard point comes before the rows are written, the second after them. Only the
  // second therefore shows that the rollback undoes finished writes.
  for (const auto& [name, failing_call] : {std::pair{"first guard", 1}, std::pair{"second guard", 2}}) {
    SCOPED_TRACE(name);
    // Starts at 0 for each case, or the second one would count on from the first and fail at the
    // wrong point.
    int calls = 0;
    auto outcome = apply(validated(other_catalog, kPreferences), {1, 0}, failing_at_call(failing_call, "canceled", calls));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, "canceled");
    EXPECT_EQ(stored_state(), before);
  }
  // The stored catalog revision is 1, so the expected 0 is refused although the health revision of
  // 0 matches.
  auto stale = apply(validated(other_catalog, kPreferences), {0, 0});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "catalog-revision-stale");
  EXPECT_EQ(stored_state(), before);
}

// revision counts submissions; catalog_revision and view_revision count changes of what is
// stored; health_revision stays while no health is kept.
TEST_F(CatalogApplyTest, RevisionsRiseOnlyWhenTheStoredTextChanges) {
  EXPECT_EQ(revisions(), "0/0/0/0");
  auto first = apply(validated(kCatalog, kPreferences), {0, 0});
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->catalog_revision, "1");
  // No health was submitted or stored, so its revision stays at 0 while the catalog's goes to 1.
  EXPECT_EQ(first->health_revision, "0");
  EXPECT_EQ(first->checkpoint_revision, std::nullopt);
  EXPECT_EQ(revisions(), "1/1/0/2") << "the catalog changed, and its channels got their first endpoint keys";
  const auto stored = read_record_texts(*connection);
  ASSERT_TRUE(stored.has_value());
  // The catalog text is written channel by channel as its rows are read; it is still the
  // canonical text of the whole record, which the revision comparisons rely on.
  ASSERT_TRUE(stored->catalog_text.has_value());
  // Parsing the text and encoding it again must give the same bytes. If the two ways of writing
  // differed, an unchanged catalog could look changed.
  EXPECT_EQ(*stored->catalog_text, json::json_value_to_text(boost::json::parse(*stored->catalog_text)));

  // The same records again raise the submission count from 1 to 2 and leave the other three
  // counters alone.
  auto same = apply(validated(kCatalog, kPreferences), {1, 0});
  ASSERT_TRUE(same.has_value()) << same.error().code;
  EXPECT_EQ(same->catalog_revision, "1");
  EXPECT_EQ(revisions(), "2/1/0/2");
  const auto again = read_record_texts(*connection);
  ASSERT_TRUE(again.has_value());
  // Equal revisions alone could hide a rewritten text, so the texts themselves are compared as
  // well.
  EXPECT_EQ(again->catalog_text, stored->catalog_text);
  EXPECT_EQ(again->preferences_text, stored->preferences_text);

  // Only the preferences are submitted, with channel "d" now removed: the submissions go to 3 and
  // the view to 3, while the catalog revision stays at 1.
  auto favourite = apply(validated(std::nullopt, with_member(kPreferences, R"("removedChannels":["d"])")));
  ASSERT_TRUE(favourite.has_value()) << favourite.error().code;
  EXPECT_EQ(revisions(), "3/1/0/3") << "a personal list is visible but not part of the catalog";

  auto nothing = apply(validated(std::nullopt, std::nullopt));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().code;
  EXPECT_EQ(revisions(), "3/1/0/3") << "nothing submitted, nothing raised";

  // Replaces the ten characters "name":"D" by the same member with E and keeps the rest, so one
  // channel name is the whole difference.
  const std::string renamed = kCatalog.substr(0, kCatalog.find(R"("name":"D")")) + R"("name":"E")" +
                              kCatalog.substr(kCatalog.find(R"("name":"D")") + 10);
  // Only the catalog revision is checked here. The new name is both stored and visible, so the
  // catalog and view counters rise together.
  auto changed = apply(validated(renamed, std::nullopt), {1, std::nullopt});
  ASSERT_TRUE(changed.has_value()) << changed.error().code;
  EXPECT_EQ(changed->catalog_revision, "2");
  EXPECT_EQ(revisions(), "4/2/0/4");
}

// One observation of channel "c" at its first address; the fingerprint is worked out here from
// the documented target array.
std::string health_document(std::int64_t observed_at) {
  // Names the source, the channel, the address position 0 and the address itself, so a new address
  // gives a new digest. The text is hashed byte for byte; a space added here would change the
  // fingerprint.
  const std::string target = R"(["health-target-v1","s","url","https://a.test/l",false,"c",0,"https://a.test/1"])";
  // The observation time is the only part that varies, so documents for 5, 9 and 10 describe the
  // same target.
  return R"({"schemaVersion":1,"records":[{"schemaVersion":1,"channelId":"c","sourceId":"s","checkedUrlOrdinal":0,)"
         R"("targetFingerprint":")" + lower_hex(sha256(target)) + R"(","platform":"linux","observerProfile":"probe",)"
         R"("observedAt":)" + std::to_string(observed_at) +
         R"(,"verdict":"Reachable","evidence":{"kind":"recognized-media-response"},"origin":"local"}]})";
}

// health_revision counts changes of the stored health text: the same document twice raises it
// once, a stale expectation changes nothing, and a catalog change that moves the observed
// address forgets the observation.
TEST_F(CatalogApplyTest, HealthRevisionRisesOnlyWhenTheHealthTextChanges) {
  ASSERT_TRUE(apply(validated(kCatalog, kPreferences)).has_value());
  const auto health_rows = [this] { return count_of(*connection, "SELECT count(*) FROM channel_health"); };
  // Holds neither record, so these applies submit health alone and the stored catalog is what the
  // observation is checked against.
  const ParsedRecordPair nothing;
  // The first observation raises the health revision from 0 to 1 and leaves the catalog revision
  // at 1.
  auto first = apply(nothing, {1, 0}, {}, {}, std::nullopt, health_document(5));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->health_revision, "1");
  EXPECT_EQ(first->catalog_revision, "1");
  EXPECT_EQ(health_rows(), 1);
  const std::string stored = stored_state();

  auto same = apply(nothing, {1, 1}, {}, {}, std::nullopt, health_document(5));
  ASSERT_TRUE(same.has_value()) << same.error().code;
  EXPECT_EQ(same->health_revision, "1");
  // The compared state includes the submission counter, which therefore does not count an apply
  // that submits neither record.
  EXPECT_EQ(stored_state(), stored);

  // Expects health revision 0 while 1 is stored. The document is newer and would otherwise be
  // accepted, so the refusal comes from the expectation alone.
  auto stale = apply(nothing, {1, 0}, {}, {}, std::nullopt, health_document(9));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "health-revision-stale");
  EXPECT_EQ(stored_state(), stored);

  // With the current revision the later time 9 replaces 5 in the stored text, which takes the
  // health revision to 2.
  auto newer = apply(nothing, {1, 1}, {}, {}, std::nullopt, health_document(9));
  ASSERT_TRUE(newer.has_value()) << newer.error().code;
  EXPECT_EQ(newer->health_revision, "2");
  EXPECT_NE(stored_state(), stored);

  std::string moved = kCatalog;
  // The sixteen characters found are the first address of "c". The source location ends in /l, a
  // letter, so the search does not stop there.
  moved.replace(moved.find("https://a.test/1"), 16, "https://a.test/9");
  // No health is submitted, yet its revision rises from 2 to 3, because the only observation
  // belonged to the address that is gone.
  auto forgotten = apply(validated(moved, std::nullopt), {1, 2});
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().code;
  EXPECT_EQ(forgotten->catalog_revision, "2");
  EXPECT_EQ(forgotten->health_revision, "3");
  EXPECT_EQ(health_rows(), 0);
  EXPECT_EQ(count_of(*connection, "SELECT health_present FROM metadata"), 1) << "an empty document is kept";

  // Both expectations are current, so staleness cannot mask the result. The document still carries
  // the fingerprint of the address ending in /1, while the catalog now has /9.
  auto mismatch = apply(nothing, {2, 3}, {}, {}, std::nullopt, health_document(10));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code, "health-target-mismatch");
}

// Guard calls and progress stages of a plain apply and of one that stores a checkpoint.
TEST_F(CatalogApplyTest, GuardPointsProgressAndTheCheckpointStore) {
  ASSERT_TRUE(apply(validated(kCatalog, kPreferences)).has_value());
  // Opened here instead of through apply, because that helper takes no progress callback. It is
  // never committed; the checks look only at the answer and at what the callbacks recorded.
  auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
  ASSERT_TRUE(transaction.has_value());
  int guard_calls = 0;
  std::vector<int> stages;
  std::optional<std::string> handed_catalog;
  // Neither revision can be -1, so a store that was never called would fail the checks below.
  std::int64_t before = -1;
  std::int64_t after = -1;
  CheckpointStep checkpoint;
  checkpoint.expected_revision = 4;
  checkpoint.mutation = [&](Connection&, const CheckpointStoreCall& call, const database::InterruptCheck&) {
    // Marks the store's run in the same list as the progress stages, which makes their relative
    // order visible.
    stages.push_back(-1);
    // The catalog submitted below has no channels, so "other" is the expected word: it shows that
    // the store receives the catalog as it is after the writes, not the earlier one with two
    // channels.
    handed_catalog = call.catalog.at("channels").as_array().size() == 2 ? "stored" : "other";
    before = call.catalog_revision_before;
    after = call.catalog_revision_after;
    return Result<std::string>(std::to_string(call.expected_revision + 1));
  };
  ApplyRequest request;
  request.catalog_record = boost::json::parse(R"({"schemaVersion":1,"sources":)" + kSources + R"(,"channels":[]})");
  request.progress = [&](std::uint8_t stage) { stages.push_back(stage); };
  // Only a catalog is submitted; the preferences that a checkpoint needs come from the first
  // apply.
  auto outcome = apply_catalog_transaction(*connection, {true, false}, std::nullopt, {}, checkpoint, std::move(request),
                                           [&]() -> Result<void> {
                                             ++guard_calls;
                                             return {};
                                           });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  // Storing a checkpoint adds no guard call of the apply's own. The guard is also handed to the
  // store, but this store does not use it.
  EXPECT_EQ(guard_calls, 2);
  // The stage numbers do not rise steadily: 3, the catalog rows, is reported before 1, the capture
  // afterwards. The closing -1 shows the store running after the last stage.
  EXPECT_EQ(stages, (std::vector<int>{0, 3, 1, 4, 5, -1}));
  EXPECT_EQ(handed_catalog, "other");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 2);
  // The store answered 4 + 1, and the apply passes that text on as it is.
  EXPECT_EQ(outcome->checkpoint_revision, "5");
}

// The full replace on the schemas before and after the geography columns: six columns below
// version 3, ten from it; the outcome and the revisions below version 5 count as 0.
TEST(CatalogApplyFullReplace, ChannelColumnsFollowTheSchemaVersion) {
  // One version on each side of the geography columns, which begin at 3, and both below 5, so each
  // takes the full replace.
  for (const int version : {2, 4}) {
    SCOPED_TRACE(version);
    ScratchDirectory directory;
    database::testing::build_database_at(directory.database(), version);
    auto connection = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value());
    // An expected catalog revision of 1 is refused because the apply takes it as 0 here. The
    // runner rolls back, so the next run starts from the untouched database.
    auto stale = run_record_transaction(*connection, {true, true}, validated(kCatalog, kPreferences), std::nullopt,
                                        {1, std::nullopt}, {}, {});
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code, "catalog-revision-stale") << "revisions count as 0 below version 5";
    auto outcome = run_record_transaction(*connection, {true, true}, validated(kCatalog, kPreferences), std::nullopt,
                                          {0, 0}, {}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    // Stays "0" even though the rows were replaced: below version 5 a writer cannot learn from the
    // revision that the catalog changed.
    EXPECT_EQ(outcome->catalog_revision, "0");
    EXPECT_EQ(outcome->health_revision, "0");
    // The runner was called twice but only the successful run counts; the refused one left the
    // counter alone.
    EXPECT_EQ(count_of(*connection, "SELECT revision FROM metadata"), 4);
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel"), 2) << "the earlier rows are gone";
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel_url WHERE channel_id='c'"), 2);
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM favorite WHERE id='c' AND ordinal=0"), 1);
    // Version 2 has no country or state column, so these queries could not run there. At version 4
    // they show that "c" keeps its geography and that "d", the second channel, gets NULL.
    if (version >= 3) {
      EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel WHERE id='c' AND country='GB' AND state='GB-ENG'"), 1);
      EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel WHERE id='d' AND ordinal=1 AND country IS NULL"), 1);
    }
  }
}

// A data directory with the older record files and no database starts with both records
// readable as read_record_pair answers them.
std::string legacy_pair_file(const database::RecordPair& pair) {
  // Puts a record's JSON inside a JSON string. Escaping the quotes is enough only because the test
  // records hold no backslashes or control characters; an absent record becomes null.
  const auto quoted = [](const std::optional<std::string>& text) {
    if (!text) return std::string("null");
    std::string out = "\"";
    for (char c : *text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
  };
  // The revision 3 appears in the text and again in the digest call; change both together, or the
  // checksum no longer belongs to the file.
  return R"({"schemaVersion":1,"revision":3,"records":{"catalog":)" + quoted(pair.catalog) + R"(,"preferences":)" +
         quoted(pair.preferences) + R"(},"checksum":")" + database::legacy_record_pair_digest(3, pair) + R"("})";
}

TEST(LegacyRecordImport, SeedsTheNewDatabaseThroughTheApply) {
  // Without a catalog no channels are expected and the catalog revision stays "0", although the
  // preferences are imported.
  const struct {
    const char* name;
    database::RecordPair legacy;
    std::int64_t channels;
    const char* catalog_revision;
  } cases[] = {
      {"both records", {kCatalog, kPreferences}, 2, "1"},
      {"preferences only", {std::nullopt, kPreferences}, 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    // Has to exist before the storage is prepared, as the import happens while the new database is
    // set up.
    touch(directory.path() / "record-pair.json", legacy_pair_file(c.legacy));
    archives::ArchiveLibrary library(directory.path());
    StorageLocation location;
    location.directory = directory.path();
    // The hooks connect storage start-up to the catalog's import; the fixture above prepares its
    // storage without them.
    auto ready = database::prepare_storage_root(location, library, record_bootstrap_hooks());
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    auto pair = verify_stored_pair(*ready);
    ASSERT_TRUE(pair.has_value()) << pair.error().code;
    EXPECT_EQ(pair->catalog.has_value(), c.legacy.catalog.has_value());
    ASSERT_TRUE(pair->preferences.has_value());
    if (pair->catalog) {
      auto catalog = boost::json::parse(*pair->catalog);
      // The channel count and the nested state show that the catalog came through whole, down to
      // the geography.
      EXPECT_EQ(catalog.at("channels").as_array().size(), 2u);
      EXPECT_EQ(catalog.at("channels").at(0).at("geography").at("state"), "GB-ENG");
    }
    // Compared as parsed values, so the layout of the stored text does not matter.
    EXPECT_EQ(boost::json::parse(*pair->preferences).at("favorites"), boost::json::parse(R"(["c"])"));
    EXPECT_EQ(pair->catalog_revision, c.catalog_revision);
    auto connection = database::testing::open_raw(directory.database());
    // Both records arrive in one apply, so the count is 1, and the revision 3 written in the older
    // file is not carried over.
    EXPECT_EQ(count_of(connection, "SELECT revision FROM metadata"), 1) << "one submission";
    EXPECT_EQ(count_of(connection, "SELECT count(*) FROM channel"), c.channels);
  }
}

}  // namespace
}  // namespace zorvex::catalog
