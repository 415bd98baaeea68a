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
#include "database/test_support.h"
#include "archives/archive_library_store/archive_library.h"

namespace zorvex::database {
namespace {

using testing::ScratchDirectory;

const std::string kCatalog =
    R"({"schemaVersion":1,"sources":[{"id":"s","name":"S","location":"https://a.test/l","kind":"url","allowHttp":false}],)"
    R"("channels":[{"id":"c","sourceId":"s","name":"C","category":"News","providerId":"p",)"
    R"("geography":{"country":"GB","state":"GB-ENG"},"urls":["https://a.test/1","https://a.test/2"]}]})";
const std::string kPreferences =
    R"({"schemaVersion":1,"favorites":["c"],"removedChannels":["x"],"volume":1,"panelWidth":300.5,)"
    R"("muted":false,"sourceRefreshCadence":"weekly","sourceRefreshAttemptAt":5,)"
    R"("sources":[{"id":"s","name":"S","location":"https://a.test/l","kind":"url","allowHttp":false}]})";

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new database, as a first start creates it: no records, revisions 0.
    archives::ArchiveLibrary library(directory.path());
    StorageLocation location;
    location.directory = directory.path();
    auto ready = prepare_storage_root(location, library);
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    storage = std::move(*ready);
  }

  Result<CommitRevisions> write_pair(std::string catalog, std::string preferences,
                                     std::optional<std::string> revision = std::nullopt) {
    RecordPairWrite<CheckpointMutation> request;
    request.pair = {std::move(catalog), std::move(preferences)};
    request.expected_catalog_revision = std::move(revision);
    return locked_write_record_pair(*storage, request, {});
  }

  VerifiedStoredPair stored() {
    auto pair = verify_stored_pair(*storage);
    EXPECT_TRUE(pair.has_value()) << pair.error().code;
    return pair ? *pair : VerifiedStoredPair{};
  }

  ScratchDirectory directory;
  std::optional<ReadyStorage> storage;
};

boost::json::value parsed(const std::optional<std::string>& text) {
  return text ? boost::json::parse(*text) : boost::json::value();
}

TEST_F(RecordStoreTest, AcceptedRecordsReadBackAsWritten) {
  EXPECT_EQ(stored().catalog, std::nullopt);
  auto written = write_pair(kCatalog, kPreferences, "0");
  ASSERT_TRUE(written.has_value()) << written.error().code;
  EXPECT_EQ(written->catalog_revision, "1");
  EXPECT_EQ(written->checkpoint_revision, std::nullopt);
  const auto pair = stored();
  EXPECT_EQ(parsed(pair.catalog), boost::json::parse(kCatalog));
  auto preferences = parsed(pair.preferences);
  // The stored form spells out what the written text left to defaults.
  auto expected = boost::json::parse(kPreferences);
  expected.as_object()["automaticSourceRefresh"] = true;
  expected.as_object()["volume"] = 1.0;  // stored as a real number
  EXPECT_EQ(preferences, expected);
  EXPECT_NE(pair.preferences->find(R"("volume":1.0)"), std::string::npos) << *pair.preferences;
  EXPECT_EQ(pair.catalog_revision, "1");
  // The stored pair is itself a valid pair.
  EXPECT_TRUE(validate_catalog_record({pair.catalog, pair.preferences}).has_value());
}

// Every extension member survives the trip through its column or table; provider lists come
// back in their normal form, and a later write without them clears them.
TEST_F(RecordStoreTest, PreferenceExtensionsAreStoredAndReadBack) {
  auto extended = boost::json::parse(kPreferences);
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
  for (const char* key : {"favoriteTeams", "contentLibrary", "automaticGuideUpdates", "channelCategoryOverrides",
                          "voiceSearchConsent", "preferredRegion"}) {
    ASSERT_TRUE(back.contains(key)) << key;
    EXPECT_EQ(back.at(key), p.at(key)) << key;
  }
  ASSERT_TRUE(back.contains("reviewedChannelProviders"));
  EXPECT_EQ(back.at("reviewedChannelProviders").at(0).at("location"), "https://provider.test/");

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
  auto& channels = catalog.at("channels").as_array();
  auto second = channels.at(0);
  second.as_object()["id"] = "d";
  channels.push_back(second);
  const auto preferences = boost::json::serialize(boost::json::parse(kPreferences));
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "0"));
  {
    auto connection = open_main_database(directory.path() / "zorv.sqlite3", false, 2);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TABLE change_log(id TEXT);"
        "CREATE TRIGGER log_delete AFTER DELETE ON channel BEGIN INSERT INTO change_log VALUES(old.id); END;"
        "CREATE TRIGGER log_update AFTER UPDATE ON channel BEGIN INSERT INTO change_log VALUES(new.id); END;"
        "CREATE TRIGGER log_insert AFTER INSERT ON channel BEGIN INSERT INTO change_log VALUES(new.id); END;"));
  }
  const auto changed = [&] {
    auto connection = open_main_database(directory.path() / "zorv.sqlite3", true, 2);
    EXPECT_TRUE(connection.has_value());
    auto ids = query_value<std::string>(*connection, "SELECT coalesce(group_concat(id,','),'') FROM change_log");
    return ids ? *ids : std::string("<error>");
  };
  channels.at(1).as_object()["name"] = "Renamed";
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "1"));
  EXPECT_EQ(changed(), "d");
  EXPECT_EQ(parsed(stored().catalog), catalog);
  channels.erase(channels.begin());
  ASSERT_TRUE(write_pair(boost::json::serialize(catalog), preferences, "2"));
  EXPECT_EQ(parsed(stored().catalog), catalog);
}

TEST_F(RecordStoreTest, RefusedWritesLeaveTheStoredPairUnchanged) {
  ASSERT_TRUE(write_pair(kCatalog, kPreferences).has_value());
  const auto before = stored();
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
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
    EXPECT_EQ(after.catalog, before.catalog) << c.name;
    EXPECT_EQ(after.preferences, before.preferences) << c.name;
    EXPECT_EQ(after.catalog_revision, before.catalog_revision) << c.name;
  }
  // A pair whose source mirrors differ is refused as a whole.
  auto mismatch = write_pair(kCatalog, replace(kPreferences, "\"name\":\"S\"", "\"name\":\"T\""));
  EXPECT_EQ(mismatch.error().code, "record-source-mirror-mismatch");
  EXPECT_EQ(stored().catalog, before.catalog);
}

TEST_F(RecordStoreTest, NamedReadsAndClosingWriter) {
  EXPECT_EQ(read_named_record(*storage, "preferences").value(), std::nullopt);
  ASSERT_TRUE(locked_write_record(*storage, "catalog", kCatalog, std::atomic<bool>(false)).has_value());
  EXPECT_EQ(parsed(read_named_record(*storage, "catalog").value()), boost::json::parse(kCatalog));
  EXPECT_EQ(read_named_record(*storage, "Catalog").error().code, "invalid-record-name");
  const std::atomic<bool> closing{true};
  EXPECT_EQ(locked_write_record(*storage, "catalog", kCatalog, closing).error().code,
            "application-closing");
  EXPECT_EQ(read_record_capture(*storage).value().catalog_revision, "1");
}

TEST_F(RecordStoreTest, ConcurrentRecordWritesEachGetTheirOwnRevision) {
  constexpr int kThreads = 12, kRounds = 4;
  std::mutex mutex;
  std::multiset<std::string> revisions;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto result = locked_write_record_receipt(*storage, "catalog", kCatalog, std::nullopt, {});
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
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Serialised transactions: every write saw the one before it, so the revisions are 1..N once.
  std::multiset<std::string> expected;
  for (int i = 1; i <= kThreads * kRounds; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(revisions, expected);
}

}  // namespace
}  // namespace zorvex::database
