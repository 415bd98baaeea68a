#include "catalog/catalog_rows.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "database/statement_log_test_support.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
namespace bj = boost::json;
using database::testing::ScratchDirectory;
using database::testing::StatementLog;

// Two sources and three channels; c1 has two urls.
constexpr std::string_view kBase = R"({
  "sources": [
    {"id": "s1", "name": "One", "location": "https://a.test/1.m3u", "kind": "url",
     "allowHttp": true},
    {"id": "s2", "name": "Two", "location": "/lists/2.m3u", "kind": "file"}],
  "channels": [
    {"id": "c1", "sourceId": "s1", "name": "News", "category": "news",
     "urls": ["https://a.test/A", "https://a.test/B"],
     "geography": {"country": "CA"}, "geographyProvenance": [{"field": "country"}]},
    {"id": "c2", "sourceId": "s1", "name": "Sport", "category": "sport",
     "urls": ["https://a.test/C"]},
    {"id": "c3", "sourceId": "s2", "name": "Kids", "category": "kids", "urls": []}]})";

bj::value parse(std::string_view text) { return bj::parse(text); }

bj::value edited(std::string_view base, const std::function<void(bj::object&)>& edit) {
  bj::value value = parse(base);
  edit(value.as_object());
  return value;
}

bj::object& channel_at(bj::object& catalog, std::size_t k) {
  return catalog["channels"].as_array()[k].as_object();
}

class CatalogRows : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.emplace(database::testing::open_raw(directory_.database()));
    database::testing::exec(db(), database::schema::kVersion1);
    database::testing::exec(db(), database::schema::kVersion3);
    database::testing::exec(db(), "PRAGMA foreign_keys=ON;PRAGMA synchronous=OFF;PRAGMA journal_mode=MEMORY");
  }

  Connection& db() { return *connection_; }

  void store(const bj::value& catalog) {
    auto synced = sync_catalog_rows(db(), nullptr, catalog);
    ASSERT_TRUE(synced.has_value()) << synced.error().code;
  }

  // Every row of the three tables as text, in a stable order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto collect = [&](const std::string& sql) {
      auto statement = db().prepare(sql);
      EXPECT_TRUE(statement.has_value()) << sql;
      while (statement && statement->step().value_or(false))
        out.push_back(statement->column_text(0).value());
    };
    collect(
        "SELECT 'source '||id||' '||name||' '||kind||' '||allow_http||' '||ordinal FROM source "
        "ORDER BY id");
    collect(
        "SELECT 'channel '||id||' '||source_id||' '||name||' '||category||' '||ordinal||' '||"
        "ifnull(country,'-')||' '||ifnull(geography_provenance,'-') FROM channel ORDER BY id");
    collect(
        "SELECT 'url '||channel_id||' '||ordinal||' '||url FROM channel_url "
        "ORDER BY channel_id,ordinal");
    return out;
  }

  // The rows now are those a first sync of `catalog` writes into empty tables.
  void expect_rows_of_first_sync(const bj::value& catalog, const std::string& name) {
    const auto written = rows();
    database::testing::exec(db(), "DELETE FROM channel; DELETE FROM source;");
    store(catalog);
    EXPECT_EQ(written, rows()) << name;
  }

  ScratchDirectory directory_;
  std::optional<Connection> connection_;
};

TEST_F(CatalogRows, FirstSyncWritesEveryRowWithItsValues) {
  store(parse(kBase));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "source s1 One url 1 0",
                        "source s2 Two file 0 1",
                        "channel c1 s1 News news 0 CA [{\"field\":\"country\"}]",
                        "channel c2 s1 Sport sport 1 - -",
                        "channel c3 s2 Kids kids 2 - -",
                        "url c1 0 https://a.test/A",
                        "url c1 1 https://a.test/B",
                        "url c2 0 https://a.test/C",
                    }));
}

TEST_F(CatalogRows, IdenticalCatalogRunsNoWrite) {
  const auto catalog = parse(kBase);
  store(catalog);
  StatementLog log(db());
  ASSERT_TRUE(sync_catalog_rows(db(), &catalog, catalog));
  EXPECT_TRUE(log.writes().empty()) << log.writes().front();
}

// Each row: an edit of the base catalog and the exact writes a full sync runs for it.
TEST_F(CatalogRows, FullSyncWritesOnlyChangedRows) {
  struct Case {
    std::string name;
    std::function<void(bj::object&)> edit;
    std::vector<std::string> writes;  // statement prefixes, in order
  };
  const std::vector<Case> cases = {
      {"urls swapped",
       [](bj::object& c) {
         channel_at(c, 0)["urls"] = bj::array{"https://a.test/B", "https://a.test/A"};
       },
       {"DELETE FROM channel_url WHERE channel_id='c1' AND ordinal=0",
        "DELETE FROM channel_url WHERE channel_id='c1' AND ordinal=1",
        "INSERT INTO channel_url(channel_id,ordinal,url) VALUES('c1',0,'https://a.test/B')",
        "INSERT INTO channel_url(channel_id,ordinal,url) VALUES('c1',1,'https://a.test/A')"}},
      {"sources swapped",
       [](bj::object& c) {
         auto& s = c["sources"].as_array();
         std::swap(s[0], s[1]);
       },
       {"INSERT INTO source(id,name,location,kind,allow_http,content_kind,media_mime,ordinal) "
        "VALUES('s2','Two','/lists/2.m3u','file',0,NULL,NULL,0)",
        "INSERT INTO source(id,name,location,kind,allow_http,content_kind,media_mime,ordinal) "
        "VALUES('s1','One','https://a.test/1.m3u','url',1,NULL,NULL,1)"}},
      {"one name changed",
       [](bj::object& c) { channel_at(c, 1)["name"] = "Sport 2"; },
       {"INSERT INTO channel(id,source_id,provider_id,name,category,ordinal,country,region,state,"
        "geography_provenance) VALUES('c2','s1',NULL,'Sport 2','sport',1,NULL,NULL,NULL,NULL)"}},
      {"last url dropped",
       [](bj::object& c) { channel_at(c, 0)["urls"].as_array().pop_back(); },
       {"DELETE FROM channel_url WHERE channel_id='c1' AND ordinal=1"}},
      {"first channel removed",
       [](bj::object& c) { c["channels"].as_array().erase(c["channels"].as_array().begin()); },
       {"INSERT INTO channel(", "INSERT INTO channel(", "DELETE FROM channel WHERE id='c1'"}},
      {"second source and its channel removed",
       [](bj::object& c) {
         c["sources"].as_array().pop_back();
         c["channels"].as_array().pop_back();
       },
       {"DELETE FROM channel WHERE id='c3'", "DELETE FROM source WHERE id='s2'"}},
  };
  for (const auto& c : cases) {
    database::testing::exec(db(), "DELETE FROM channel; DELETE FROM source;");
    const auto before = parse(kBase);
    store(before);
    const auto after = edited(kBase, c.edit);
    StatementLog log(db());
    auto synced = sync_catalog_rows(db(), &before, after);
    ASSERT_TRUE(synced.has_value()) << c.name << ": " << synced.error().code;
    ASSERT_EQ(log.writes().size(), c.writes.size())
        << c.name << ": " << ::testing::PrintToString(log.writes());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_TRUE(log.writes()[i].starts_with(c.writes[i])) << c.name << ": " << log.writes()[i];
    }
    expect_rows_of_first_sync(after, c.name);
  }
}

TEST_F(CatalogRows, SyncWithoutPreviousDeletesUnlistedSourcesButNoChannels) {
  // An unlisted channel row of a listed source is not known without a previous record: it stays.
  database::testing::exec(db(), "INSERT INTO source VALUES('old','Old','x','url',0,NULL,NULL,5);"
                      "INSERT INTO source VALUES('s1','One','x','url',0,NULL,NULL,0);"
                      "INSERT INTO channel(id,source_id,name,category,ordinal) "
                      "VALUES('kept','s1','K','c',7)");
  store(parse(kBase));
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM source WHERE id='old'"), 0);
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM channel WHERE id='kept'"), 1);

  // A stale channel row keeps its source alive: the delete breaks the foreign key.
  database::testing::exec(db(),
                "INSERT INTO source VALUES('held','Held','x','url',0,NULL,NULL,9);"
                "INSERT INTO channel(id,source_id,name,category,ordinal) "
                "VALUES('stale','held','S','c',9)");
  auto synced = sync_catalog_rows(db(), nullptr, parse(kBase));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().code, "sqlite-operation-failed");
}

TEST_F(CatalogRows, InvalidCatalogsAndMissingSourceRows) {
  struct Case {
    std::string name;
    std::string catalog;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"channels not an array", R"({"sources": [], "channels": {}})", "catalog-invalid"},
      {"sources missing", R"({"channels": []})", "catalog-invalid"},
      {"numeric channel id",
       R"({"sources": [{"id": "s1", "name": "n", "location": "l", "kind": "url"}],
           "channels": [{"id": 7, "sourceId": "s1", "name": "n", "category": "c", "urls": []}]})",
       "catalog-invalid"},
      {"urls not an array",
       R"({"sources": [{"id": "s1", "name": "n", "location": "l", "kind": "url"}],
           "channels": [{"id": "c", "sourceId": "s1", "name": "n", "category": "c"}]})",
       "catalog-invalid"},
      {"channel of an unknown source",
       R"({"sources": [], "channels": [{"id": "c", "sourceId": "nope", "name": "n",
           "category": "c", "urls": []}]})",
       "sqlite-operation-failed"},
  };
  for (const auto& c : cases) {
    auto synced = sync_catalog_rows(db(), nullptr, parse(c.catalog));
    ASSERT_FALSE(synced.has_value()) << c.name;
    EXPECT_EQ(synced.error().code, c.code) << c.name;
  }
}

// Each row: scopes, an edit of the base catalog, and either the refusal or the number of
// writes the accepted scoped update runs.
TEST_F(CatalogRows, CompactScopeProofs) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> scopes;
    std::function<void(bj::object&)> edit;
    std::string code;        // empty: accepted
    std::size_t writes = 0;  // when accepted
  };
  const auto none = [](bj::object&) {};
  const auto rename_c2 = [](bj::object& c) { channel_at(c, 1)["name"] = "Sport 2"; };
  const auto append_source = [](bj::object& c) {
    c["sources"].as_array().push_back(
        bj::object{{"id", "s3"}, {"name", "Three"}, {"location", "l"}, {"kind", "url"}});
  };
  const auto append_c4 = [](bj::object& c) {
    c["channels"].as_array().push_back(bj::object{{"id", "c4"},
                                                    {"sourceId", "s2"},
                                                    {"name", "New"},
                                                    {"category", "x"},
                                                    {"urls", bj::array{"https://a.test/D"}}});
  };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("id" + std::to_string(i));
  const std::string refused = "catalog-compact-scope-invalid";
  const std::vector<Case> cases = {
      {"scoped rename", {{"c2"}}, rename_c2, "", 1},
      {"empty scope, unchanged channels, appended source", {{}}, append_source, "", 1},
      {"appended scoped channel", {{"c4"}}, append_c4, "", 2},
      {"same id in two scopes", {{"c2"}, {"c2", "c1"}}, rename_c2, "", 1},
      {"scope names an absent channel", {{"c9"}}, none, refused},
      {"unscoped channel changed", {{"c1"}}, rename_c2, refused},
      {"appended channel not scoped", {{"c2"}}, append_c4, refused},
      {"channels reordered",
       {{"c1", "c2"}},
       [](bj::object& c) { std::swap(c["channels"].as_array()[0], c["channels"].as_array()[1]); },
       refused},
      {"channel removed",
       {{"c3"}},
       [](bj::object& c) { c["channels"].as_array().pop_back(); },
       refused},
      {"source removed",
       {{}},
       [](bj::object& c) { c["sources"].as_array().pop_back(); },
       refused},
      {"sources reordered",
       {{}},
       [](bj::object& c) { std::swap(c["sources"].as_array()[0], c["sources"].as_array()[1]); },
       refused},
      {"id twice in one scope", {{"c2", "c2"}}, rename_c2, refused},
      {"scope of 65 ids", {many}, none, refused},
      {"five scopes", {{"c1"}, {"c2"}, {"c3"}, {"c1"}, {"c2"}}, none, refused},
      {"no scope at all", {}, none, refused},
      {"channels not an array",
       {{}},
       [](bj::object& c) { c["channels"] = 1; },
       "catalog-invalid"},
  };
  const auto before = parse(kBase);
  for (const auto& c : cases) {
    database::testing::exec(db(), "DELETE FROM channel; DELETE FROM source;");
    store(before);
    const auto after = edited(kBase, c.edit);
    StatementLog log(db());
    auto result = c.scopes.size() == 1
                      ? compact_catalog_scope(db(), &before, after, c.scopes.front())
                      : validate_compact_scope(db(), &before, after, c.scopes);
    if (!c.code.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().code, c.code) << c.name;
      EXPECT_TRUE(log.writes().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().code;
    EXPECT_EQ(log.writes().size(), c.writes) << c.name;
    expect_rows_of_first_sync(after, c.name);
  }
}

TEST_F(CatalogRows, ScopedWriteWithoutPreviousFallsBackToFullSync) {
  database::testing::exec(db(), "INSERT INTO source VALUES('old','Old','x','url',0,NULL,NULL,5)");
  const std::vector<std::string> scope{"c1", "c2", "c3"};
  ASSERT_TRUE(compact_catalog_scope(db(), nullptr, parse(kBase), scope));
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM channel"), 3);
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM source WHERE id='old'"), 0);
}

}  // namespace
}  // namespace zorvex::catalog
