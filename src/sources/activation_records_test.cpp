// The activation request record and its rules, the schema guard and the revision check of
// activated manifests.
#include "sources/activation_records.h"

#include <gtest/gtest.h>

#include "database/query_helpers.h"
#include "scan/manifest_store.h"
#include "sources/snapshot_tables.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::code_of;
using testing::SnapshotFixture;

// The closing brace is left off so that read() can add members before closing the object.
constexpr std::string_view kMinimal =
    R"({"schemaVersion":1,"sources":[{"sourceId":"src-1","sourceRevision":"1"}],"query":"","budgetMs":20000,)"
    R"("mode":"refresh","expectedCatalogRevision":"0","expectedCheckpointRevision":"0")";

// `extra` is either empty or starts with a comma, as it follows the last member directly.
auto read(std::string_view extra) {
  return record::read_text<ActivationRequest>(std::string(kMinimal) + std::string(extra) + "}");
}

// Tests reading alone. The second full text has an empty source list and still reads, because the
// size rules belong to validate_activation_request.
TEST(ActivationRequestRecord, ReadsDefaultsAndKeepsANullRegionApart) {
  auto plain = read("");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->preferred_region.present);
  EXPECT_TRUE(plain->alias_provider_ids.empty());
  EXPECT_EQ(plain->mode, ActivationMode::Refresh);
  // Two things are new in this text, but the null region is accepted by itself just below, so the
  // refusal comes from the repeated "mode".
  auto null_region = read(R"(,"preferredRegion":null,"mode":"slow")");
  EXPECT_FALSE(null_region) << "mode given twice";
  null_region = read(R"(,"preferredRegion":null)");
  ASSERT_TRUE(null_region);
  // Both checks are needed: a region that was left out would also hold a null value, and only
  // `present` tells the two apart.
  EXPECT_TRUE(null_region->preferred_region.present);
  EXPECT_TRUE(null_region->preferred_region.value.is_null());
  auto full = record::read_text<ActivationRequest>(
      R"({"schemaVersion":1,"sources":[],"query":"q","preferredRegion":{"country":"DE"},"budgetMs":45000,)"
      R"("mode":"fullRecheck","expectedCatalogRevision":"3","expectedCheckpointRevision":"4",)"
      R"("aliasProviderIds":["a"],"demotedProviderIds":["d","e"]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->mode, ActivationMode::FullRecheck);
  EXPECT_EQ(full->demoted_provider_ids.size(), 2u);
  // An unknown member is refused, and so is null for a list: a defaulted member may be left out,
  // but that does not make it nullable.
  for (std::string_view bad : {R"(,"extra":1)", R"(,"aliasProviderIds":null)"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  // Unknown members are refused inside a nested source record too, not only at the top level.
  EXPECT_FALSE(record::read_text<ActivationRequest>(
      R"({"schemaVersion":1,"sources":[{"sourceId":"s","sourceRevision":"1","x":0}],"query":"","budgetMs":20000,)"
      R"("mode":"refresh","expectedCatalogRevision":"0","expectedCheckpointRevision":"0"})"));
  EXPECT_FALSE(read(R"(,"mode2":"refresh")"));
}

TEST(ActivationRequestRules, RefusesBeforeAnythingIsOpened) {
  const auto base = [] {
    auto request = read("");
    return *request;
  };
  // Each case changes its own copy of the accepted minimal request, so a refusal can be traced to
  // that one change.
  const auto with = [&](auto change) {
    ActivationRequest request = base();
    change(request);
    return request;
  };
  // All entries are equal, which is enough because the rule counts entries and does not compare
  // them.
  std::vector<SourceRevision> hundred_one(101, SourceRevision{"s", "1"});
  // The limits are tested from both sides for the query, at 256 and 257 bytes. The U+0085 literal
  // is split before "b" because "b" is a hex digit and would otherwise be read as part of the
  // escape. The "budget 20000 slow" case sets only the mode, since the minimal request already has
  // that budget.
  const struct {
    const char* label;
    ActivationRequest request;
    const char* code;
  } cases[] = {
      {"minimal", base(), "ok"},
      {"schema 2", with([](auto& r) { r.schema_version = 2; }), "source-activation-invalid"},
      {"no sources", with([](auto& r) { r.sources.clear(); }), "source-activation-invalid"},
      {"101 sources", with([&](auto& r) { r.sources = hundred_one; }), "source-activation-invalid"},
      {"256-byte query", with([](auto& r) { r.query = std::string(256, 'q'); }), "ok"},
      {"257-byte query", with([](auto& r) { r.query = std::string(257, 'q'); }), "source-activation-invalid"},
      {"query with U+0085", with([](auto& r) { r.query = "a\xC2\x85" "b"; }), "source-activation-invalid"},
      {"query with a tab", with([](auto& r) { r.query = "a\tb"; }), "source-activation-invalid"},
      {"budget 30000", with([](auto& r) { r.budget_ms = 30'000; }), "source-activation-invalid"},
      {"budget 20000 slow", with([](auto& r) { r.mode = ActivationMode::Slow; }), "source-activation-invalid"},
      {"budget 45000 slow",
       with([](auto& r) {
         r.mode = ActivationMode::Slow;
         // The only difference from the refused slow case above, so the pairing of budget and mode
         // decides, not the mode alone.
         r.budget_ms = 45'000;
       }),
       "ok"},
      {"alias with an at sign",
       with([](auto& r) {
         // With a real query the blank-query rule is met, which leaves the at sign as the only
         // reason to refuse.
         r.query = "news";
         r.alias_provider_ids = {"p@x"};
       }),
       "source-activation-invalid"},
      {"alias with a blank query",
       with([](auto& r) {
         // Three spaces pass the length and control character rules, so the refusal must come from
         // the alias rule.
         r.query = "   ";
         r.alias_provider_ids = {"p"};
       }),
       "source-activation-invalid"},
      {"alias with a query",
       with([](auto& r) {
         r.query = "news";
         r.alias_provider_ids = {"p"};
       }),
       "ok"},
      {"empty demoted id", with([](auto& r) { r.demoted_provider_ids = {""}; }), "source-activation-invalid"},
      {"257-byte demoted id", with([](auto& r) { r.demoted_provider_ids = {std::string(257, 'd')}; }),
       "source-activation-invalid"},
      {"5001 aliases",
       with([](auto& r) {
         r.query = "news";
         // One id repeated 5,001 times: the limit is on entries, and duplicates count.
         r.alias_provider_ids.assign(5'001, "p");
       }),
       "source-activation-invalid"},
      {"50001 demoted", with([](auto& r) { r.demoted_provider_ids.assign(50'001, "p"); }),
       "source-activation-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(validate_activation_request(c.request)), c.code) << c.label;
}

// A database with the snapshot and manifest tables and the activation row table.
struct GuardFixture : SnapshotFixture {
  // Opened while the members are initialised, after the base fixture that provides the directory
  // and before the constructor body uses it.
  database::Connection connection = database::testing::open_raw(directory.database());

  GuardFixture() {
    EXPECT_TRUE(ensure_snapshot_namespace(connection));
    EXPECT_TRUE(scan::ensure_manifest_schema(connection));
    // SQLite drops IF NOT EXISTS from the text it stores, so the table made here matches the
    // guard's definition. The guard index is left out on purpose: tests that need it run the guard
    // first.
    database::testing::exec(connection, kActivationRowTableSql);
  }
  void run(const std::string& sql) { database::testing::exec(connection, sql); }
  bool has_index() {
    return database::testing::count_of(
               connection, "SELECT count(*) FROM sqlite_master WHERE name='source_activation_revision_guard_v1'") == 1;
  }
};

TEST(ActivationSchemaGuard, AcceptsSpellingVariantsAndCreatesItsIndex) {
  GuardFixture f;
  EXPECT_FALSE(f.has_index());
  EXPECT_EQ(code_of(guard_activation_schema(f.connection)), "ok");
  EXPECT_TRUE(f.has_index());
  // The index is created by a plain CREATE INDEX, which would fail if a second run reached it;
  // "ok" shows that the existing one was found and compared.
  EXPECT_EQ(code_of(guard_activation_schema(f.connection)), "ok") << "an existing index is checked, not created";

  // Case, white space, the semicolon and IF NOT EXISTS may differ; one more column may not, since
  // its name and type stay in the normalised text.
  const struct {
    const char* label;
    const char* expected;
    bool matches;
  } spellings[] = {
      {"stored form", "CREATE TABLE source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON "
                      "DELETE CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,"
                      "source_revision TEXT NOT NULL,PRIMARY KEY(manifest_id,ordinal))",
       true},
      {"case, spacing and semicolon",
       "create table IF NOT EXISTS source_activation_row (\n\tmanifest_id text not null references "
       "scan_manifest(id) on delete cascade, ordinal integer not null, source_id text not null, entry_id text not "
       "null, source_revision text not null, primary key(manifest_id, ordinal));",
       true},
      {"extra column",
       "CREATE TABLE source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON DELETE "
       "CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,source_revision TEXT NOT "
       "NULL,note TEXT,PRIMARY KEY(manifest_id,ordinal))",
       false},
  };
  for (const auto& s : spellings) {
    auto matches = stored_sql_matches(f.connection, "table", "source_activation_row", s.expected);
    ASSERT_TRUE(matches) << s.label;
    EXPECT_EQ(*matches, s.matches) << s.label;
  }
  // A missing object is a plain "no match", not an error, and callers depend on telling the two
  // apart.
  auto missing = stored_sql_matches(f.connection, "table", "no_such_table", "CREATE TABLE no_such_table(a)");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(ActivationSchemaGuard, RefusesChangedTablesAndVersions) {
  // Only the last case ends in a storage code: its version query finds no row at all, whereas the
  // refused cases above it find something that is wrong. The replaced index has the expected name
  // but other columns, so the name alone is not accepted.
  const struct {
    const char* label;
    const char* change;
    const char* code;
  } cases[] = {
      {"row table with an extra column",
       "DROP TABLE source_activation_row;CREATE TABLE source_activation_row(manifest_id TEXT NOT NULL REFERENCES "
       "scan_manifest(id) ON DELETE CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT "
       "NULL,source_revision TEXT NOT NULL,note TEXT,PRIMARY KEY(manifest_id,ordinal))",
       "source-activation-schema-invalid"},
      {"snapshot namespace version 3",
       "DROP TABLE source_snapshot_namespace;CREATE TABLE source_snapshot_namespace(singleton INTEGER PRIMARY KEY,"
       "schema_version INTEGER NOT NULL);INSERT INTO source_snapshot_namespace VALUES(1,3)",
       "source-activation-schema-invalid"},
      {"snapshot namespace version 1", "UPDATE source_snapshot_namespace SET schema_version=1", "ok"},
      {"another index of the same name",
       "CREATE INDEX source_activation_revision_guard_v1 ON source_activation_row(source_id)",
       "source-activation-schema-invalid"},
      {"manifest namespace row missing", "DELETE FROM scan_manifest_namespace", "scan-manifest-storage-failed"},
  };
  for (const auto& c : cases) {
    // A new database for each case, because the changes drop tables and delete rows that the next
    // case needs.
    GuardFixture f;
    f.run(c.change);
    EXPECT_EQ(code_of(guard_activation_schema(f.connection)), c.code) << c.label;
  }
}

// Rows of one manifest naming `sources` sources at revision 1.
void insert_rows(GuardFixture& f, int sources) {
  // The manifest comes first because the activation rows refer to it by foreign key.
  f.run("INSERT INTO scan_manifest VALUES('m','job','digest',0,0,0,'{}','{}',0,0,0,0)");
  for (int i = 0; i < sources; ++i) {
    // Starting at 1000 keeps the ids equally long, so text order is number order: s1000 is walked
    // first, and for 150 sources s1149 is last.
    const std::string id = "s" + std::to_string(1000 + i);
    f.run("INSERT INTO source_activation_row VALUES('m'," + std::to_string(i) + ",'" + id + "','e','1')");
    f.run("INSERT INTO source_snapshot_source VALUES('" + id + "',1,'{}','p','windows','x',0)");
  }
}

// Runs the same three states through each route. Without the index every count goes to the join;
// with it, 1 and 3 sources are walked to the end, and 150 pass the limit of 100 and switch to the
// join. The answers must not depend on the route.
TEST(ActivationRevisions, StaleWhenARowNamesAnotherRevision) {
  for (const bool indexed : {true, false}) {
    for (const int sources : {1, 3, 150}) {
      GuardFixture f;
      if (indexed) {
        ASSERT_TRUE(guard_activation_schema(f.connection));
      }
      insert_rows(f, sources);
      const std::string label = std::to_string(sources) + (indexed ? " indexed" : " joined");
      auto fresh = activation_revisions_stale(f.connection, "m");
      ASSERT_TRUE(fresh) << label << fresh.error().code;
      EXPECT_FALSE(*fresh) << label;
      // The last source walked moves on; then a source loses its snapshot.
      f.run("UPDATE source_snapshot_source SET revision=2 WHERE source_id=(SELECT max(source_id) FROM "
            "source_snapshot_source)");
      // The changed source is the last in order. For 150 indexed sources it lies beyond the walked
      // 100, so only the fallback can find it.
      auto moved = activation_revisions_stale(f.connection, "m");
      ASSERT_TRUE(moved);
      EXPECT_TRUE(*moved) << label;
      // Puts every revision back to 1, so that the missing snapshot is the only cause left for the
      // next answer.
      f.run("UPDATE source_snapshot_source SET revision=1");
      // The activation row of s1000 stays behind and now names a source without a snapshot.
      f.run("DELETE FROM source_snapshot_source WHERE source_id='s1000'");
      auto gone = activation_revisions_stale(f.connection, "m");
      ASSERT_TRUE(gone);
      EXPECT_TRUE(*gone) << label;
    }
  }
  // A manifest without rows has no first source, so the walk ends at once and nothing is stale.
  GuardFixture f;
  ASSERT_TRUE(guard_activation_schema(f.connection));
  auto empty = activation_revisions_stale(f.connection, "nothing");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// The snapshot is at revision 1 and the rows say '1' and '2'. The lowest revision matches, so only
// the look at the highest reveals the mismatch.
TEST(ActivationRevisions, MixedRevisionsOfOneSourceAreStale) {
  GuardFixture f;
  ASSERT_TRUE(guard_activation_schema(f.connection));
  insert_rows(f, 1);
  // Uses ordinal 1 because insert_rows has taken 0, and the manifest id and ordinal together are
  // the key.
  f.run("INSERT INTO source_activation_row VALUES('m',1,'s1000','e2','2')");
  auto stale = activation_revisions_stale(f.connection, "m");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);
}

}  // namespace
}  // namespace zorvex::sources
