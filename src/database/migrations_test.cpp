/*
 * Builds databases at old schema versions, migrates them and checks the resulting version, tables,
 * rows and error codes. The parameterised suite goes through prepare_storage_root as start-up
 * does, while the other tests call migrate_schema, migrate_to_v19 or the integrity check directly,
 * often after editing the file over a raw connection. Each test works in its own scratch
 * directory. Where the archive library takes part, one in-memory library must serve all runs on
 * that database, because from 17 on the database stores a binding that has to match it.
 */
#include "database/migrations.h"

#include <gtest/gtest.h>

#include <set>

#include "database/bootstrap.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::build_database_at;
using testing::count_of;
using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
using testing::version_of;

// Compared for equality with the migrated database, so a table left behind fails the suite just as
// a missing one does. A step that adds or drops a table needs this set changed with it.
const std::set<std::string> kFinalTables = {
    "metadata", "preference", "channel", "source", "channel_url", "favorite", "removed",
    "guide_meta", "guide_source", "guide_channel", "guide_program", "guide_mapping",
    "guide_channel_name", "guide_projection_v1", "channel_health", "catalog_projection_meta",
    "catalog_projection", "catalog_trigram", "catalog_shortgram", "channel_category_override",
    "catalog_endpoint_projection_v1", "archive_authority_binding_v1"};

std::set<std::string> tables_of(Connection& connection) {
  std::set<std::string> names;
  // The GLOB needs an underscore after "gram", so catalog_trigram itself is kept while a name such
  // as catalog_trigram_data, an index's internal storage, is left out.
  auto statement = connection.prepare(
      "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name "
      "NOT GLOB 'catalog_*gram_*'");
  // A function that returns a value cannot use ASSERT, so a failed preparation is recorded here
  // and the loop's own test of `statement` then keeps it from being dereferenced.
  EXPECT_TRUE(statement.has_value());
  while (statement && statement->step().value_or(false)) names.insert(*statement->column_text(0));
  return names;
}

// Builds the location by hand instead of discovering it. Presence is read from disk at the moment
// of the call, so the database has to be built first.
Result<ReadyStorage> prepare(const ScratchDirectory& directory, ArchiveLibraryContext& library) {
  StorageLocation location;
  location.directory = directory.path();
  location.mode = "explicit-directory";
  location.database_present = std::filesystem::exists(directory.database());
  return prepare_storage_root(location, library);
}

// Every supported version reaches 19 through the start-up path with its rows intact.
class EveryVersionMigrates : public ::testing::TestWithParam<int> {};

// The final table set must be the same whatever the starting version, while the expected guide
// names depend on it.
TEST_P(EveryVersionMigrates, ToTheFinalShapeWithRowsKept) {
  const int from = GetParam();
  ScratchDirectory directory;
  build_database_at(directory.database(), from);
  testing::MemoryArchiveLibrary library(directory.path());
  auto ready = prepare(directory, library);
  ASSERT_TRUE(ready.has_value()) << ready.error().code << " " << ready.error().context;

  auto connection = open_main_database(directory.database(), true, 2);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(*read_user_version(*connection), 19);
  EXPECT_EQ(tables_of(*connection), kFinalTables);
  EXPECT_TRUE(check_database_integrity(*connection).has_value());
  // These values come from the built database. They show that the steps carried rows over: the
  // revision is still 3 and the unset content library is still NULL, not replaced by a default.
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel WHERE id='c1' AND name='News One'"), 1);
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM channel_url"), 1);
  EXPECT_EQ(count_of(*connection, "SELECT catalog_revision FROM metadata"), 3);
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM preference WHERE volume=0.5 AND "
                                  "content_library IS NULL AND source_refresh_cadence='off'"),
            1);
  // A database built at version 1 yields no guide names; from 2 on there are two, with ordinals 0
  // and 1. This count covers the whole table and the next one only the expected pairs, so both
  // being 2 rules out extra or altered rows.
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM guide_channel_name"), from >= 2 ? 2 : 0);
  // Versions 4 on were filled by the earlier 3 → 4 step in lower case; case stays in the normal form.
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM guide_channel_name WHERE (ordinal=0 AND "
                                  "normalized_name='News One') OR (ordinal=1 AND normalized_name='NEWS 1')"),
            from >= 2 ? 2 : 0);
  // Every step after 16 is preceded by a verified backup; the main database names the library
  // its archive data went to.
  EXPECT_TRUE(std::filesystem::exists(directory.backup()));
  // Must be an ASSERT, since the next line dereferences the authority.
  ASSERT_TRUE(library.authority().has_value());
  EXPECT_EQ(*ensure_archive_authority_binding(*connection), library.authority()->binding);
}

// The end of Range is exclusive, so this runs 1 to 16. Versions 17 and 18 are reached by the
// stopped runs below.
INSTANTIATE_TEST_SUITE_P(Versions1To16, EveryVersionMigrates, ::testing::Range(1, 17));

// A stop test that fails at its n-th call leaves the database at the last committed step, and
// the next run continues from there: this is also how databases at 17 and 18 arise.
TEST(MigrateToV19, StoppedStepsRollBackAndTheNextRunContinuesFrom17And18) {
  for (int stop_at : {17, 18}) {
    SCOPED_TRACE(stop_at);
    ScratchDirectory directory;
    build_database_at(directory.database(), 16);
    testing::MemoryArchiveLibrary library(directory.path());
    {
      // The inner block closes this connection before migrate_to_v19 works on the same file. At 16
      // migrate_schema has nothing to do, but it must still succeed.
      auto connection = open_main_database(directory.database(), false, 2);
      ASSERT_TRUE(migrate_schema(*connection).has_value());
    }
    // Stops as soon as the committed version has reached the target.
    auto stopped = migrate_to_v19(directory.path(), library, [&]() -> Result<void> {
      // Reads the version through the file, so it sees only what is committed. With stop_at 17,
      // the questions asked during 16 → 17 still read 16 and pass; the first one after that commit
      // reads 17 and ends the run.
      if (version_of(directory.database()) == stop_at) return fail("application-closing");
      return {};
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, "application-closing");
    EXPECT_EQ(version_of(directory.database()), stop_at);
    // The stop came at the next backup, so the backup still holds the state before the last step.
    EXPECT_EQ(version_of(directory.backup()), stop_at - 1);

    // Uses the same library as the stopped run, because the binding already stored in the database
    // has to agree with it.
    auto resumed = migrate_to_v19(directory.path(), library, [] { return Result<void>{}; });
    ASSERT_TRUE(resumed.has_value()) << resumed.error().code;
    EXPECT_EQ(version_of(directory.database()), 19);
  }
}

TEST(MigrateToV19, ABindingThatDiffersFromTheRecordChangesNothing) {
  ScratchDirectory directory;
  build_database_at(directory.database(), 16);
  testing::MemoryArchiveLibrary library(directory.path());
  // Stops at 17, the first version at which the main database holds a binding to tamper with.
  ASSERT_FALSE(migrate_to_v19(directory.path(), library, [&]() -> Result<void> {
                 if (version_of(directory.database()) == 17) return fail("stop");
                 return {};
               }).has_value());
  // The check above accepts any failure; this one proves that the run got as far as 17 and did not
  // fail earlier.
  ASSERT_EQ(version_of(directory.database()), 17);
  {
    Connection connection = open_raw(directory.database());
    // 'other' is a short text that the table accepts, so only the comparison with the library's
    // record can refuse it.
    exec(connection, "UPDATE archive_authority_binding_v1 SET binding='other'");
  }
  auto result = migrate_to_v19(directory.path(), library, [] { return Result<void>{}; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "archive-library-repair-required");
  // Still 17: the mismatch is found before another step is committed.
  EXPECT_EQ(version_of(directory.database()), 17);
}

TEST(MigrateSchema, LeavesVersions16To19AloneAndRefusesUnsupportedOnes) {
  for (int version : {0, 16, 17, 18, 19, 20}) {
    SCOPED_TRACE(version);
    ScratchDirectory directory;
    build_database_at(directory.database(), version == 0 ? 1 : std::min(version, 16));
    Connection connection = open_raw(directory.database());
    exec(connection, "PRAGMA user_version=" + std::to_string(version));
    const auto before = tables_of(connection);
    auto migrated = migrate_schema(connection);
    // Checked before the outcome is looked at, so a refused version must leave the tables alone
    // too.
    EXPECT_EQ(tables_of(connection), before);
    auto checked = check_database_integrity(connection);
    if (version == 0 || version == 20) {
      ASSERT_FALSE(migrated.has_value());
      EXPECT_EQ(migrated.error().code, "sqlite-unsupported-schema");
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code, "sqlite-unsupported-schema");
    } else {
      EXPECT_TRUE(migrated.has_value());
    }
    EXPECT_EQ(*read_user_version(connection), version);
  }
}

// A failing step rolls back whole: the version and the schema stay at the last committed step.
TEST(MigrateSchema, AFailedStepLeavesTheLastCommittedVersion) {
  // `arrange` plants the obstacle, and `rolled_back_table` names a table that must be absent
  // afterwards, which shows that schema changes are undone along with the version. The second case
  // cuts a JSON array short so that the stored channel names cannot be parsed.
  const struct {
    int version;
    const char* arrange;
    const char* code;
    const char* rolled_back_table;
  } cases[] = {
      // A table in the way of the version-15 batch makes the one transaction from 12 fail late.
      {12, "CREATE TABLE archive_bookmark_v1(x)", "archive-bookmark-storage-failed",
       "archive_title_v1"},
      {3, "UPDATE guide_channel SET names_json='[\"News\",'", "guide-invalid-stored-channel",
       "guide_channel_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ScratchDirectory directory;
    build_database_at(directory.database(), c.version);
    Connection connection = open_raw(directory.database());
    exec(connection, c.arrange);
    auto migrated = migrate_schema(connection);
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().code, c.code);
    // The version must equal the starting one. From 12 this also shows that no version between 12
    // and the failing batch was committed.
    EXPECT_EQ(*read_user_version(connection), c.version);
    EXPECT_EQ(count_of(connection, std::string("SELECT count(*) FROM sqlite_schema WHERE name='") +
                                       c.rolled_back_table + "'"),
              0);
  }
}

TEST(IntegrityCheck, DanglingForeignKeyAndInvalidContentLibraryAreRefused) {
  ScratchDirectory directory;
  build_database_at(directory.database(), 16);
  testing::MemoryArchiveLibrary library(directory.path());
  ASSERT_TRUE(prepare(directory, library).has_value());
  {
    Connection connection = open_raw(directory.database());
    EXPECT_TRUE(check_database_integrity(connection).has_value());
    // Switching constraint checks off lets 'radio' be stored. The setting stays on for this
    // connection, so quick_check does not report the value first and the content library check
    // gets to refuse it.
    exec(connection,
         "PRAGMA ignore_check_constraints=ON;UPDATE preference SET content_library='radio'");
    EXPECT_EQ(check_database_integrity(connection).error().code, "sqlite-invalid-content-library");
    // Restores a valid value, leaving the dangling row below as the one thing wrong.
    exec(connection, "UPDATE preference SET content_library='live'");
    // With enforcement off, a URL for the absent channel 'gone' can be inserted. The foreign-key
    // check still finds it, as it does not depend on that setting.
    exec(connection, "PRAGMA foreign_keys=OFF;INSERT INTO channel_url VALUES('gone',0,'x')");
    std::uint8_t phase = 0;
    EXPECT_EQ(check_database_integrity(connection, &phase).error().code,
              "sqlite-integrity-failed");
    EXPECT_EQ(phase, 2);  // the quick check passed; the foreign-key phase found it
  }
}

TEST(ArchiveBindingTable, AcceptsOnlySingletonOneFormatOneAndShortBindings) {
  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  exec(connection, schema::kArchiveAuthorityBindingTable);
  // One character over the limit: 2049 is refused, and substr(1) below gives the 2048 that is
  // accepted. The accepted row comes last so that the refusals before it cannot stem from a clash
  // with a row already stored.
  const std::string long_binding(2049, 'a');
  const struct {
    std::string sql;
    bool accepted;
  } cases[] = {{"INSERT INTO archive_authority_binding_v1 VALUES(2,1,'x')", false},
               {"INSERT INTO archive_authority_binding_v1 VALUES(1,2,'x')", false},
               {"INSERT INTO archive_authority_binding_v1 VALUES(1,1,'" + long_binding + "')", false},
               {"INSERT INTO archive_authority_binding_v1 VALUES(1,1,'" +
                    long_binding.substr(1) + "')",
                true}};
  for (const auto& c : cases) {
    // Cuts the printed SQL to 60 characters so that a failure does not dump the long binding.
    EXPECT_EQ(connection.execute_batch(c.sql).has_value(), c.accepted) << c.sql.substr(0, 60);
  }
}

}  // namespace
}  // namespace zorvex::database
