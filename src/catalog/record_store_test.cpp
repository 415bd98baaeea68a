// The record store against a real data directory: refused writes change nothing, accepted ones
// read back, and concurrent writers are serialised by the process-wide writer lock.
#include "catalog/record_store.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <set>
#include <thread>

#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/storage_timings.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "archives/archive_library_store/archive_library.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::ReadyStorage;
using database::StorageLocation;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
namespace fs = std::filesystem;

// One source and one channel. Tests derive variants by replacing exact pieces of this text, such
// as "name":"C", so changing its spelling or spacing breaks those replacements.
const std::string kCatalog =
    R"({"schemaVersion":1,"sources":[{"id":"s","name":"S","location":"https://a.test/l","kind":"url","allowHttp":false}],)"
    R"("channels":[{"id":"c","sourceId":"s","name":"C","category":"News","providerId":"p",)"
    R"("geography":{"country":"GB","state":"GB-ENG"},"urls":["https://a.test/1","https://a.test/2"]}]})";
// The source here repeats the catalog's source, since a pair whose two source lists differ is
// refused. The integer volume and the false grant are both changed by the stored form.
const std::string kPreferences =
    R"({"schemaVersion":1,"favorites":["c"],"removedChannels":["x"],"volume":1,"panelWidth":300.5,)"
    R"("muted":false,"sourceRefreshCadence":"weekly","sourceRefreshAttemptAt":5,)"
    R"("sources":[{"id":"s","name":"S","location":"https://a.test/l","kind":"url","allowHttp":false}]})";

// Gives each test its own directory with a freshly prepared database. Tests write through
// write_pair or the write functions and read back through stored(), which also runs the full
// verification of the stored pair.
class RecordStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference `storage`
  // without checking it.
  void SetUp() override {
    // A new database, as a first start creates it: no records, revisions 0.
    archives::ArchiveLibrary library(directory.path());
    StorageLocation location;
    location.directory = directory.path();
    auto ready = database::prepare_storage_root(location, library);
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    storage = std::move(*ready);
  }

  // Writes both records in one request. Leaving out `revision` sends no expected catalog revision,
  // so the write cannot be refused as stale; passing one makes the write depend on it.
  Result<CommitRevisions> write_pair(std::string catalog, std::string preferences,
                                     std::optional<std::string> revision = std::nullopt) {
    RecordPairWrite<CheckpointMutation> request;
    request.pair = {std::move(catalog), std::move(preferences)};
    request.expected_catalog_revision = std::move(revision);
    return locked_write_record_pair(*storage, request, {});
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed read
  // the empty pair lets the caller carry on and report its own mismatches.
  VerifiedStoredPair stored() {
    auto pair = verify_stored_pair(*storage);
    EXPECT_TRUE(pair.has_value()) << pair.error().code;
    return pair ? *pair : VerifiedStoredPair{};
  }

  // Declared before `storage`, so it is destroyed after it and the directory outlasts the storage
  // handle.
  ScratchDirectory directory;
  std::optional<ReadyStorage> storage;
};

// Reduces a result to one string, so that tables can list success as "ok" next to error codes.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// Turns a text into a JSON value, where the order of object members does not affect equality. An
// absent text becomes JSON null.
boost::json::value parsed(const std::optional<std::string>& text) {
  return text ? boost::json::parse(*text) : boost::json::value();
}

TEST_F(RecordStoreTest, AcceptedRecordsReadBackAsWritten) {
  EXPECT_EQ(stored().catalog, std::nullopt);
  // The expected revision "0" is that of a new database; the write raises it to "1".
  auto written = write_pair(kCatalog, kPreferences, "0");
  ASSERT_TRUE(written.has_value()) << written.error().code;
  EXPECT_EQ(written->catalog_revision, "1");
  EXPECT_EQ(written->checkpoint_revision, std::nullopt);
  const auto pair = stored();
  // The stored form names the HTTP grant of a source only when it is given.
  auto expected_catalog = boost::json::parse(kCatalog);
  expected_catalog.at("sources").at(0).as_object().erase("allowHttp");
  EXPECT_EQ(parsed(pair.catalog), expected_catalog);
  auto preferences = parsed(pair.preferences);
  // The stored form spells out what the written text left to defaults.
  auto expected = boost::json::parse(kPreferences);
  expected.as_object()["automaticSourceRefresh"] = true;
  expected.at("sources").at(0).as_object().erase("allowHttp");
  // JSON integers and doubles are different kinds and do not compare equal, so the expected 1 has
  // to become 1.0.
  expected.as_object()["volume"] = 1.0;  // stored as a real number
  EXPECT_EQ(preferences, expected);
  // Looks at the raw text as well, because the comparison above sees just the parsed value.
  EXPECT_NE(pair.preferences->find(R"("volume":1.0)"), std::string::npos) << *pair.preferences;
  EXPECT_EQ(pair.catalog_revision, "1");
  // The stored pair is itself a valid pair.
  EXPECT_TRUE(validate_catalog_record({pair.catalog, pair.preferences}).has_value());
}

// Every extension member survives the trip through its column or table; provider lists come
// back in their normal form, and a later write without them clears them.
TEST_F(RecordStoreTest, PreferenceExtensionsAreStoredAndReadBack) {
  auto extended = boost::json::parse(kPreferences);
  // `p` refers into `extended`, so the members added below are part of what gets serialized for
  // the write.
  auto& p = extended.as_object();
  p["favoriteTeams"] = boost::json::parse(R"([{"id":"team-1","name":"Lions","sport":"hockey","location":"X"}])");
  p["contentLibrary"] = "zorvtra";
  p["automaticGuideUpdates"] = false;
  p["channelCategoryOverrides"] = boost::json::parse(R"([{"channelId":"c","category":"Films"}])");
  p["voiceSearchConsent"] = true;
  p["reviewedChannelProviders"] = boost::json::parse(
      R"([{"id":"p1","name":"P","location":"HTTPS://Provider.Test:443","provenance":"https://docs.test/p"}])");
  p["preferredRegion"] = boost::json::parse(R"({"country":"CA","origin":"manual","state":"CA-ON"})");
  auto written = write_pair(kCatalog, boost::json::serialize(extended), "0");
  ASSERT_TRUE(written.has_value()) << written.error().code;
  const auto back = parsed(stored().preferences).as_object();
  // The provider list is left out of this loop because it comes back changed, and it is checked
  // separately below.
  for (const char* key : {"favoriteTeams", "contentLibrary", "automaticGuideUpdates", "channelCategoryOverrides",
                          "voiceSearchConsent", "preferredRegion"}) {
    ASSERT_TRUE(back.contains(key)) << key;
    EXPECT_EQ(back.at(key), p.at(key)) << key;
  }
  ASSERT_TRUE(back.contains("reviewedChannelProviders"));
  // Normalising lowers the case of scheme and host, drops 443 as the default port of https, and
  // adds the root path.
  EXPECT_EQ(back.at("reviewedChannelProviders").at(0).at("location"), "https://provider.test/");

  // The first write moved the catalog revision from 0 to 1, so this one has to expect "1".
  auto written_again = write_pair(kCatalog, kPreferences, "1");
  ASSERT_TRUE(written_again.has_value()) << written_again.error().code;
  const auto cleared = parsed(stored().preferences).as_object();
  for (const char* key : {"favoriteTeams", "contentLibrary", "automaticGuideUpdates", "channelCategoryOverrides",
                          "voiceSearchConsent", "reviewedChannelProviders", "preferredRegion"}) {
    EXPECT_FALSE(cleared.contains(key)) << key;
  }
}

// A write changes only the rows whose values changed: an untouched channel's row is neither
// deleted nor rewritten (a trigger records every change the write makes).
TEST_F(RecordStoreTest, ARewriteTouchesOnlyTheChangedChannels) {
  auto catalog = boost::json::parse(kCatalog);
  // A reference into `catalog`: later changes through it show up in the next serialized write and
  // in stored_form().
  auto& channels = catalog.at("channels").as_array();
  const auto stored_form = [&] {  // the stored form names a source's HTTP grant only when given
    auto copy = catalog;
    copy.at("sources").at(0).as_object().erase("allowHttp");
    return copy;
  };
  // A copy, not a reference, so changing its id leaves the first channel alone. The two channels
  // differ in nothing but "c" and "d".
  auto second = channels.at(0);
  second.as_object()["id"] = "d";
  channels.push_back(second);
  const auto preferences = boost::json::serialize(boost::json::parse(kPreferences));
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "0"));
  {
    auto connection = database::open_main_database(directory.path() / "zorv.sqlite3", false, 2);
    ASSERT_TRUE(connection.has_value());
    // The triggers are added after the first write, so the inserts of that write are not logged.
    // The log table starts empty.
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TABLE change_log(id TEXT);"
        "CREATE TRIGGER log_delete AFTER DELETE ON channel BEGIN INSERT INTO change_log VALUES(old.id); END;"
        "CREATE TRIGGER log_update AFTER UPDATE ON channel BEGIN INSERT INTO change_log VALUES(new.id); END;"
        "CREATE TRIGGER log_insert AFTER INSERT ON channel BEGIN INSERT INTO change_log VALUES(new.id); END;"));
  }
  const auto changed = [&] {
    auto connection = database::open_main_database(directory.path() / "zorv.sqlite3", true, 2);
    EXPECT_TRUE(connection.has_value());
    // group_concat gives NULL for an empty log; coalesce turns that into an empty string, so an
    // empty log can be told from a failed query.
    auto ids = database::query_value<std::string>(*connection, "SELECT coalesce(group_concat(id,','),'') FROM change_log");
    return ids ? *ids : std::string("<error>");
  };
  channels.at(1).as_object()["name"] = "Renamed";
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "1"));
  // One update of "d" logs exactly "d". Deleting and reinserting the row would log "d,d", and
  // touching the other channel would add a "c".
  EXPECT_EQ(changed(), "d");
  EXPECT_EQ(parsed(stored().catalog), stored_form());
  // Removes channel "c", so this write covers deletion; the log is not read again, just the
  // resulting catalog.
  channels.erase(channels.begin());
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "2"));
  EXPECT_EQ(parsed(stored().catalog), stored_form());
}

// A preferences write equal to the stored record, once brought into the stored form, commits
// nothing: no backup, no revision moves. Any other goes the full way and raises `revision`.
TEST_F(RecordStoreTest, UnchangedPreferencesTakeTheShortcut) {
  ASSERT_TRUE(write_pair(kCatalog, kPreferences, "0").has_value());
  // Replaces the first occurrence. If `from` is missing, find returns npos and replace throws, so
  // a variant cannot silently equal the original.
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Reads the general storage revision, a different column from the catalog revision, which stays
  // put when preferences change. A new connection is opened for each call.
  const auto storage_revision = [&] {
    Connection connection = open_raw(directory.database());
    return count_of(connection, "SELECT revision FROM metadata");
  };
  // The rows run in order on one database, and each is compared with what the row before left
  // behind. That is why the same text takes the full way after the 0.5 volume and the shortcut
  // when it is repeated.
  const struct {
    const char* name;
    std::string preferences;
    bool shortcut;
  } cases[] = {
      {"the same record, volume as an integer", kPreferences, true},
      {"an empty override list and a false grant", replace(kPreferences, "\"muted\"", "\"channelCategoryOverrides\":[],\"muted\""), true},
      {"the cadence spelled by the old flag", replace(kPreferences, "\"sourceRefreshCadence\":\"weekly\"", "\"automaticSourceRefresh\":true"), false},
      {"another volume", replace(kPreferences, "\"volume\":1", "\"volume\":0.5"), false},
      {"back to the stored record", kPreferences, false},
      {"and once more", kPreferences, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any earlier backup, so a file found after the write must come from this row. Removing
    // a missing file is not an error.
    fs::remove(directory.backup());
    const auto before = storage_revision();
    const auto catalog_revision = stored().catalog_revision;
    auto written = locked_write_record_receipt(*storage, "preferences", c.preferences, catalog_revision, {});
    ASSERT_TRUE(written.has_value()) << written.error().code;
    EXPECT_EQ(written->catalog_revision, catalog_revision);
    // Suppose the revision is 5 before the write: a shortcut leaves 5, and a full write gives 6.
    EXPECT_EQ(storage_revision(), c.shortcut ? before : before + 1);
    EXPECT_EQ(fs::exists(directory.backup()), !c.shortcut);
  }
  // Checked up to its commit: a cancelled request commits nothing, even when records are equal.
  int checks = 0;
  // The store already equals kPreferences after the last row, so this request would take the
  // shortcut. Two checks pass and the third refuses.
  auto canceled = write_named_record(*storage, "preferences", kPreferences, std::nullopt, [&] {
    return ++checks < 3 ? Result<void>() : Result<void>(fail("canceled"));  // the third is the shortcut's own
  });
  EXPECT_EQ(code_of(canceled), "canceled");
  EXPECT_EQ(checks, 3);
  EXPECT_FALSE(fs::exists(directory.backup()));
  // Before schema version 19 the shortcut never applies.
  {
    Connection connection = open_raw(directory.database());
    // Lowers just the version number and leaves the rows alone, so the version is the one thing
    // that can turn the shortcut off here.
    exec(connection, "PRAGMA user_version=18");
  }
  const auto before = storage_revision();
  ASSERT_TRUE(locked_write_record_receipt(*storage, "preferences", kPreferences, std::nullopt, {}).has_value());
  // The revision rises although the record equals the stored one, which shows that the full way
  // was taken.
  EXPECT_EQ(storage_revision(), before + 1);
}

TEST_F(RecordStoreTest, RefusedWritesLeaveTheStoredPairUnchanged) {
  // Raises the catalog revision to 1, which is what makes the expected "0" in the table below
  // stale.
  ASSERT_TRUE(write_pair(kCatalog, kPreferences).has_value());
  const auto before = stored();
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each row changes one thing in an otherwise valid record, so its code can be traced to that
  // change. As no row is stored, every row starts from the same pair and their order does not
  // matter.
  const struct {
    const char* name;
    std::string record_name;
    std::string contents;
    std::optional<std::string> revision;
    const char* code;
  } cases[] = {
      {"wrong record name", "Catalog", kCatalog, {}, "invalid-record-name"},
      {"not JSON", "catalog", "{", {}, "record-invalid-json"},
      {"schema 2", "catalog", replace(kCatalog, "\"schemaVersion\":1", "\"schemaVersion\":2"), {}, "record-unsupported-schema"},
      {"unknown source kind", "catalog", replace(kCatalog, "\"kind\":\"url\"", "\"kind\":\"ftp\""), {}, "record-invalid-source-kind"},
      {"channel of no source", "catalog", replace(kCatalog, "\"sourceId\":\"s\"", "\"sourceId\":\"t\""), {}, "record-missing-source"},
      {"repeated url", "catalog", replace(kCatalog, "https://a.test/2", "https://a.test/1"), {}, "record-duplicate-url"},
      {"plain http url", "catalog", replace(kCatalog, "https://a.test/2", "http://a.test/2"), {}, "record-invalid-url"},
      {"state of another country", "catalog", replace(kCatalog, "GB-ENG", "FR-IDF"), {}, "record-invalid-geography"},
      {"volume above 1", "preferences", replace(kPreferences, "\"volume\":1", "\"volume\":2"), {}, "record-invalid-preferences"},
      {"repeated favourite", "preferences", replace(kPreferences, "[\"c\"]", "[\"c\",\"c\"]"), {}, "record-invalid-identity"},
      {"unknown cadence", "preferences", replace(kPreferences, "weekly", "yearly"), {}, "record-invalid-source-refresh"},
      {"stale revision", "catalog", kCatalog, "0", "catalog-revision-stale"},
      {"revision with a sign", "catalog", kCatalog, "+1", "catalog-revision-invalid"},
  };
  for (const auto& c : cases) {
    auto result = locked_write_record_receipt(*storage, c.record_name, c.contents, c.revision, {});
    EXPECT_EQ(result ? "ok" : result.error().code, c.code) << c.name;
    const auto after = stored();
    // Compares the stored texts themselves, which is stricter than comparing parsed values: a
    // rewrite in another form would fail too.
    EXPECT_EQ(after.catalog, before.catalog) << c.name;
    EXPECT_EQ(after.preferences, before.preferences) << c.name;
    EXPECT_EQ(after.catalog_revision, before.catalog_revision) << c.name;
  }
  // A pair whose source mirrors differ is refused as a whole.
  auto mismatch = write_pair(kCatalog, replace(kPreferences, "\"name\":\"S\"", "\"name\":\"T\""));
  // Each record is valid by itself; the source is named "S" in the catalog and "T" in the
  // preferences, so the pair fails just when both are compared.
  EXPECT_EQ(mismatch.error().code, "record-source-mirror-mismatch");
  EXPECT_EQ(stored().catalog, before.catalog);
}

TEST_F(RecordStoreTest, NamedReadsAndClosingWriter) {
  EXPECT_EQ(read_named_record(*storage, "preferences").value(), std::nullopt);
  // This function takes a closing flag in place of a check callback. The temporary flag lives
  // until the call has returned.
  ASSERT_TRUE(locked_write_record(*storage, "catalog", kCatalog, std::atomic<bool>(false)).has_value());
  auto expected = boost::json::parse(kCatalog);
  expected.at("sources").at(0).as_object().erase("allowHttp");  // a grant is stored only when given
  EXPECT_EQ(parsed(read_named_record(*storage, "catalog").value()), expected);
  EXPECT_EQ(read_named_record(*storage, "Catalog").error().code, "invalid-record-name");
  // A set flag refuses the write even though the record is valid and already stored.
  const std::atomic<bool> closing{true};
  EXPECT_EQ(locked_write_record(*storage, "catalog", kCatalog, closing).error().code,
            "application-closing");
  // The accepted write took the revision from 0 to 1, and the refused one did not move it.
  EXPECT_EQ(read_record_capture(*storage).value().catalog_revision, "1");
}

TEST_F(RecordStoreTest, ConcurrentRecordWritesEachGetTheirOwnRevision) {
  // Gives 12 * 4 = 48 writes in all.
  constexpr int kThreads = 12, kRounds = 4;
  // Guards both result containers, which the threads fill together. Failures are collected there
  // and checked after the threads have ended.
  std::mutex mutex;
  std::multiset<std::string> revisions;
  std::vector<std::string> failures;
  {
    // The threads join when this vector is destroyed at the end of the block, so the containers
    // below can be read without the mutex.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads run; the rest
      // is shared by reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // A catalog of its own for every write: the catalog revision counts changes.
          std::string catalog = kCatalog;
          // The 10 is the length of "name":"C" with its quotes. Thread 2 in round 3 writes 2 * 4 +
          // 3 = 11, so its channel is named "C11"; the numbers run from 0 to 47 without repeats.
          catalog.replace(catalog.find("\"name\":\"C\""), 10, "\"name\":\"C" + std::to_string(t * kRounds + i) + "\"");
          auto result = locked_write_record_receipt(*storage, "catalog", catalog, std::nullopt, {});
          // Taken after the write has returned. Locking earlier would line the writers up here and
          // leave the store's own serialisation untested.
          std::lock_guard lock(mutex);
          if (result) {
            revisions.insert(result->catalog_revision);
          } else {
            failures.push_back(result.error().code);
          }
        }
      });
    }
  }
  // The streamed part is evaluated just on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Serialised transactions: every write saw the one before it, so the revisions are 1..N once.
  std::multiset<std::string> expected;
  // Builds "1" to "48". A multiset keeps repeats, so two writers given the same revision would
  // fail the comparison.
  for (int i = 1; i <= kThreads * kRounds; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(revisions, expected);
}

TEST(RecordPairWrite, RequestChecksComeInOrderBeforeAnyStorageWork) {
  ScratchDirectory directory;  // no database: any storage work would fail differently
  using Request = RecordPairWrite<CheckpointMutation>;
  // The positions in a request are the record pair, the health text, the expected catalog and
  // health revisions, the checkpoint and the expected checkpoint revision. The "too large" value
  // is 2^63, one more than a signed 64-bit integer holds.
  const struct {
    const char* name;
    Request request;
    const char* code;
  } cases[] = {
      {"invalid record", {{"{broken", {}}}, "record-invalid-json"},
      {"health without any revision", {{}, "{}"}, "catalog-revision-required"},
      {"catalog revision with two zeros", {{}, {}, "00"}, "catalog-revision-invalid"},
      {"health without its revision", {{}, "{}", "1"}, "health-revision-required"},
      {"malformed health revision without health", {{}, {}, {}, "-1"}, "health-revision-invalid"},
      // The health document is read in full before anything is opened.
      {"malformed health with both revisions", {{}, "{}", "1", "1"}, "health-invalid-json"},
      {"checkpoint without catalog revision", {{}, {}, {}, {}, 7, "1"}, "catalog-revision-required"},
      {"checkpoint revision invalid", {{}, {}, "1", {}, 7, "+1"}, "scan-checkpoint-revision-invalid"},
      {"too large revision", {{}, {}, "9223372036854775808"}, "catalog-revision-invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(write_record_pair(directory.storage(), c.request, {})), c.code) << c.name;
  }
  // An empty request passes the request checks, so the refusing callback is what answers.
  EXPECT_EQ(code_of(write_record_pair(directory.storage(), Request{},
                                      [] { return Result<void>(fail("canceled")); })),
            "canceled");
  // Neither the refused requests nor the cancelled one created a database file.
  EXPECT_FALSE(fs::exists(directory.database()));
}

// Follows one ready database through a preferences write, a refused checkpoint, a full catalog
// write and a stale repeat, watching the backup file and the catalog revision.
TEST(RecordPairWrite, WritesTakeTheBackupAndTheRevisionCheckedApply) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  // Removes any backup left by the preparation, so that the one found below belongs to this write.
  fs::remove(directory.backup());
  // The stored preferences differ, so the shortcut declines and the write is backed up; it
  // leaves the catalog, and with it the catalog revision, as it was.
  const RecordPairWrite<CheckpointMutation> preferences{{std::nullopt, kPreferences}};
  auto written = write_record_pair(directory.storage(), preferences, {});
  ASSERT_TRUE(written.has_value()) << written.error().code;
  // The prepared database is at catalog revision 3, and a preferences write leaves it there.
  EXPECT_EQ(written->catalog_revision, "3");
  EXPECT_TRUE(fs::exists(directory.backup()));

  // The scan checkpoint store is not held yet: refused inside the transaction, nothing committed.
  fs::remove(directory.backup());
  // An empty object still counts as a checkpoint being present, which is enough to reach the
  // checkpoint store.
  RecordPairWrite<CheckpointMutation> catalog{{kCatalog, std::nullopt}, std::nullopt, "3",
                                              std::nullopt, boost::json::object{}, "12"};
  EXPECT_EQ(code_of(write_record_pair(directory.storage(), catalog, {})), "not-implemented");
  // The backup is made before the refusal, so it exists although nothing was committed.
  EXPECT_TRUE(fs::exists(directory.backup()));

  // The same request without its checkpoint succeeds while still expecting revision "3", which
  // shows that the refused attempt left the revision alone.
  catalog.checkpoint.reset();
  auto full = write_record_pair(directory.storage(), catalog, {});
  ASSERT_TRUE(full.has_value()) << full.error().code;
  EXPECT_EQ(full->catalog_revision, "4");
  // A stale expected revision is the apply's code, and nothing is committed.
  EXPECT_EQ(code_of(write_record_pair(directory.storage(), catalog, {})), "catalog-revision-stale");
  Connection connection = open_raw(directory.database());
  // The stale repeat expected 3 while 4 was stored; the number is still 4 afterwards.
  EXPECT_EQ(count_of(connection, "SELECT catalog_revision FROM metadata"), 4);
}

// The store handed in runs as the apply's last write: what it writes commits with the records,
// and its refusal takes the records down with it.
TEST(RecordPairWrite, TheCheckpointStoreSharesTheRecordsTransaction) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  std::vector<CheckpointStoreCall> calls;
  // Builds a checkpoint store that notes its call, writes a probe row through the connection it is
  // given and returns a fixed answer. `answer` is copied into the store because the store outlives
  // this call, while `calls` is shared with the test.
  const auto store_answering = [&](Result<std::string> answer) -> CheckpointStore {
    return [&calls, answer](Connection& c, const CheckpointStoreCall& call, const database::InterruptCheck&) {
      calls.push_back(call);
      // IF NOT EXISTS lets the same store body run in both attempts, whether or not the table was
      // kept.
      exec(c, "CREATE TABLE IF NOT EXISTS probe(x);INSERT INTO probe VALUES(1)");
      return answer;
    };
  };
  // Used for both attempts unchanged. The second can still expect "3" because the first commits
  // nothing.
  RecordPairWrite<CheckpointMutation> write{{kCatalog, std::nullopt}, std::nullopt, "3", std::nullopt,
                                            boost::json::object{}, "12"};
  EXPECT_EQ(code_of(write_record_pair(directory.storage(), write, {}, store_answering(fail("scan-checkpoint-job-stale")))),
            "scan-checkpoint-job-stale");
  Connection connection = open_raw(directory.database());
  EXPECT_EQ(count_of(connection, "SELECT catalog_revision FROM metadata"), 3);
  // Creating a table is part of an SQLite transaction, so the refusal removes the table and not
  // just its row.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name='probe'"), 0);
  ASSERT_EQ(calls.size(), 1u);
  // The request carries the revision as the text "12"; the store receives it as a number.
  EXPECT_EQ(calls[0].expected_revision, 12);
  EXPECT_EQ(calls[0].catalog_revision_before, 3);
  EXPECT_EQ(calls[0].catalog_revision_after, 4);  // the catalog changed in the same transaction

  // On success the store's answer becomes the checkpoint revision of the reply.
  auto written = write_record_pair(directory.storage(), write, {}, store_answering(std::string("13")));
  ASSERT_TRUE(written.has_value()) << written.error().code;
  EXPECT_EQ(written->checkpoint_revision, "13");
  EXPECT_EQ(written->catalog_revision, "4");
  // One row: the insert of the first attempt was rolled back and the second was committed.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM probe"), 1);
}

TEST(NamedRecords, NameIsCheckedFirstOnWritesAndLastOnReads) {
  ScratchDirectory directory;
  // Set from the start, so a write that gets as far as the interrupt check is refused there.
  std::atomic<bool> closing{true};
  const database::InterruptCheck closing_check = [&] { return database::ensure_not_closing(closing); };
  // Both the name and the closing flag are wrong here, and the name wins; the next call has a good
  // name and reaches the flag.
  EXPECT_EQ(code_of(write_named_record(directory.storage(), "Catalog", "{}", std::nullopt, closing_check)),
            "invalid-record-name");
  EXPECT_EQ(code_of(write_named_record(directory.storage(), "catalog", "{}", std::nullopt, closing_check)),
            "application-closing");
  // The storage failure is reported in preference to the bad name.
  EXPECT_EQ(code_of(read_named_record(directory.storage(), "Catalog")), "sqlite-operation-failed");
  archives::testing::make_ready_database(directory);
  {
    Connection connection = open_raw(directory.database());
    // Marks the catalog as not stored while leaving the preferences in place, so the two reads
    // below differ.
    exec(connection, "UPDATE metadata SET catalog_present=0");
  }
  // With a database to open, the read succeeds and the name check at its end is reached.
  EXPECT_EQ(code_of(read_named_record(directory.storage(), "Catalog")), "invalid-record-name");
  auto catalog = read_named_record(directory.storage(), "catalog");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_FALSE(catalog->has_value());  // null: no catalog stored
  auto preferences = read_named_record(directory.storage(), "preferences");
  // The outer test is for a read without error, the inner one for a record that is stored.
  ASSERT_TRUE(preferences.has_value() && preferences->has_value());
  EXPECT_EQ(parsed(*preferences).at("volume"), 0.5);
}

TEST(StoredPairChecks, StoredHealthAsValidatedThenRevisions) {
  const std::optional<std::string> none;
  // "{} " stands for a rewritten health text: it differs by one trailing space, which is enough
  // for a mismatch. The row with both a mismatch and revision -1 fixes the order of the two
  // checks.
  const struct {
    const char* name;
    std::optional<std::string> stored, validated;
    std::int64_t catalog, health;
    const char* code;
  } cases[] = {
      {"no health", none, none, 3, 0, "ok"},
      {"health kept by validation", "{}", "{}", 3, 7, "ok"},
      {"health rewritten by validation", "{}", "{} ", 3, 0, "health-stored-target-mismatch"},
      {"health dropped by validation", "{}", none, 3, 0, "health-stored-target-mismatch"},
      {"mismatch comes before a bad revision", "{}", "{} ", -1, 0, "health-stored-target-mismatch"},
      {"negative catalog revision", none, none, -1, 0, "storage-revision-invalid"},
      {"negative health revision", none, none, 0, -1, "storage-revision-invalid"},
  };
  for (const auto& c : cases) {
    // The braces fill the records (catalog, then no preferences), the health text, and the catalog
    // and health revisions.
    auto pair = check_stored_pair({{"{\"c\":1}", none}, c.stored, c.catalog, c.health}, c.validated);
    EXPECT_EQ(code_of(pair), c.code) << c.name;
    // Refused rows carry no pair, so the comparisons below apply to the "ok" rows alone.
    if (!pair) continue;
    EXPECT_EQ(pair->catalog, "{\"c\":1}") << c.name;
    EXPECT_EQ(pair->health, c.stored) << c.name;
    // The numbers come back as decimal text, for example 3 as "3".
    EXPECT_EQ(pair->catalog_revision, std::to_string(c.catalog)) << c.name;
    EXPECT_EQ(pair->health_revision, std::to_string(c.health)) << c.name;
  }
}

TEST(StoredPairChecks, VerifiedReadsAreTimedSnapshotsAndRefuseNegativeRevisions) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  // Timings may hold counts from earlier work in the same process, so the test compares with a
  // starting value instead of with zero.
  const auto before = database::storage_timings_snapshot().entries[3].count;
  auto pair = verify_stored_pair(directory.storage());
  ASSERT_TRUE(pair.has_value()) << pair.error().code;
  EXPECT_EQ(pair->catalog_revision, "3");
  EXPECT_EQ(pair->health_revision, "0");
  EXPECT_EQ(pair->health, std::nullopt);
  {
    Connection connection = open_raw(directory.database());
    // Sets the column directly to get a negative revision into the database.
    exec(connection, "UPDATE metadata SET catalog_revision=-1");
  }
  EXPECT_EQ(code_of(verify_stored_pair(directory.storage())), "storage-revision-invalid");
  EXPECT_EQ(code_of(read_record_capture(directory.storage())), "storage-revision-invalid");
  // One accepted and two refused reads make 3: a read that ends in an error is timed as well.
  EXPECT_EQ(database::storage_timings_snapshot().entries[3].count, before + 3);
}

}  // namespace
}  // namespace zorvex::catalog
