// The scan's reads of the checkpoint row and of both stored revisions.
#include "scan/scan_reads.h"

#include <gtest/gtest.h>

#include "database/test_support.h"

namespace zorvex::scan {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
namespace fs = std::filesystem;
using Kind = database::SqliteFailure::Kind;

TEST(ScanCheckpointReads, TheRevisionAndABudgetOfTheWrongType) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 5);
  Connection connection = open_raw(directory.database());
  // The freshly built database has no checkpoint table, and the EXISTS query answers false for
  // that instead of failing.
  EXPECT_FALSE(*scan_checkpoint_table_exists(connection));
  // The row has a revision but its contents lack budgetMs, so one read can fail while the other
  // succeeds on the same row.
  exec(connection,
       "CREATE TABLE scan_checkpoint(singleton INTEGER PRIMARY KEY,revision INTEGER,contents TEXT);"
       "INSERT INTO scan_checkpoint VALUES(1,3,'{\"other\":1}');");
  EXPECT_TRUE(*scan_checkpoint_table_exists(connection));
  EXPECT_EQ(read_checkpoint_budget_ms(connection).error().kind, Kind::InvalidColumnType);
  EXPECT_EQ(*read_scan_checkpoint_revision(connection), 3);
}

TEST(CommitRevisionsRead, DecimalTextsAndNegativeRevisionsRefused) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 5);
  auto read = run_commit_revisions_read(directory.storage());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->catalog_revision, "3");
  EXPECT_EQ(read->health_revision, "0");
  {
    // The inner block closes this raw connection before the next read opens its own.
    Connection connection = open_raw(directory.database());
    exec(connection, "UPDATE metadata SET health_revision=-1");
  }
  // The catalog revision is still 3 here, so one negative revision is enough to refuse the pair.
  EXPECT_EQ(run_commit_revisions_read(directory.storage()).error().code,
            "storage-revision-invalid");
  fs::remove(directory.database());
  EXPECT_EQ(run_commit_revisions_read(directory.storage()).error().code,
            "sqlite-operation-failed");
  // The failed read must not leave an empty database behind in place of the removed one.
  EXPECT_FALSE(fs::exists(directory.database()));
}

}  // namespace
}  // namespace zorvex::scan
