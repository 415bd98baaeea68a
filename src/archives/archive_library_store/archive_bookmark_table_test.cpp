// The whole-table check of the stored bookmarks over small library files: a row that breaks a
// rule, a column of the wrong type, the revision row read first, and the row and byte limits at
// their edges.
#include "archives/archive_library_store/archive_bookmark_table.h"

#include <gtest/gtest.h>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Folds the result into one string, so a test can compare success and every error code with a
// single EXPECT_EQ.
std::string table_code(Connection& connection) {
  const auto checked = read_archive_bookmarks(connection);
  return checked ? "ok" : checked.error().code;
}

// A library with its schema; stored rows may break the table's own checks.
Connection bookmark_library(const ScratchDirectory& directory) {
  // EXPECT is used here because gtest's ASSERT macros return without a value, which a function
  // that returns a Connection does not allow.
  auto connection = open_archive_library_connection(directory.path() / "l.sqlite3", true, false);
  EXPECT_TRUE(connection.has_value());
  EXPECT_TRUE(create_archive_library_schema(*connection).has_value());
  exec(*connection, "PRAGMA ignore_check_constraints=ON;");
  return std::move(*connection);
}

// The reference is computed from the same item and name that are stored, so a row with the
// defaults is valid: position 1000 lies within duration 5000. A test can then break one column and
// know which rule answered.
void add_bookmark(Connection& connection, std::string_view item, std::string_view name, std::int64_t position = 1000,
                  database::Param duration = std::int64_t{5000}, std::int64_t completed = 0) {
  const std::string ref = archive_download_store::archive_file_reference(item, name);
  // The forty-character string is a temporary that lives until the end of the full expression, so
  // its view stays valid through the insert. A failed ASSERT leaves this helper only; the calling
  // test runs on.
  ASSERT_TRUE(database::execute_with_params(connection, "INSERT INTO archive_bookmark_v1 VALUES(?1,?2,?3,'1000',?4,?5,?6,?7,1)",
                                            {std::string_view(ref), item, name, std::string_view(std::string(40, 'a')),
                                             position, duration, completed})
                  .has_value());
}

// A value that breaks a rule gives one code, a value of the wrong column type another. In the
// seven-day case 604,800,001 is 7 x 86,400,000 ms plus one, and the duration is set to NULL so
// that the duration rule cannot be the one that rejects it.
TEST(ArchiveBookmarkTable, EveryRowKeepsItsRulesAndColumnTypes) {
  const struct {
    std::string name;
    std::string change;  // SQL run after one valid row was added
    std::string code;
  } cases[] = {
      {"a valid row", "", "ok"},
      {"completed neither 0 nor 1", "UPDATE archive_bookmark_v1 SET completed=2", "archive-bookmark-invalid"},
      {"position past the duration", "UPDATE archive_bookmark_v1 SET position_ms=6000", "archive-bookmark-invalid"},
      {"position past seven days", "UPDATE archive_bookmark_v1 SET position_ms=604800001,duration_ms=NULL", "archive-bookmark-invalid"},
      {"negative observation", "UPDATE archive_bookmark_v1 SET observed_ms=-1", "archive-bookmark-invalid"},
      {"reference of another file", "UPDATE archive_bookmark_v1 SET file_name='other.mp4'", "archive-bookmark-invalid"},
      {"size with a leading zero", "UPDATE archive_bookmark_v1 SET size_bytes='01000'", "archive-bookmark-invalid"},
      {"item stored as a blob", "UPDATE archive_bookmark_v1 SET item_id=CAST(item_id AS BLOB)", "archive-bookmark-storage-failed"},
      {"position stored as text", "UPDATE archive_bookmark_v1 SET position_ms='x'", "archive-bookmark-storage-failed"},
      {"no revision row, even before the rows", "DELETE FROM archive_bookmark_meta_v1", "archive-bookmark-invalid"},
      {"negative revision", "UPDATE archive_bookmark_meta_v1 SET revision=-1", "archive-bookmark-invalid"},
  };
  for (const auto& c : cases) {
    ScratchDirectory directory;
    // A new library for each case keeps one change from reaching the next. The connection is
    // declared after the directory, so it is destroyed first.
    Connection connection = bookmark_library(directory);
    add_bookmark(connection, "night_train_1954", "reel 1/night.mp4");
    if (!c.change.empty()) exec(connection, c.change);
    EXPECT_EQ(table_code(connection), c.code) << c.name;
  }
  // The revision row is read first: a broken one is found in an empty table too.
  ScratchDirectory directory;
  Connection connection = bookmark_library(directory);
  // This adds a second revision row beside the one the schema creates, with no bookmark stored at
  // all.
  exec(connection, "INSERT INTO archive_bookmark_meta_v1 VALUES(2,0)");
  EXPECT_EQ(table_code(connection), "archive-bookmark-invalid");
}

// Each row below counts 64 + 10 + its name + 4 + 40 + 192 bytes.
TEST(ArchiveBookmarkTable, TheByteBudgetAndTheRowLimitHoldAtTheirEdges) {
  ScratchDirectory directory;
  Connection connection = bookmark_library(directory);
  const auto item = [](int index) {
    char id[16];
    // Five digits keep every id at 10 bytes up to index 99,999, which the byte count per row
    // relies on.
    std::snprintf(id, sizeof id, "item-%05d", index);
    return std::string(id);
  };
  // The length includes the four bytes of the extension and must be at least 4, or the unsigned
  // subtraction wraps.
  const auto name = [](std::size_t length) { return std::string(length - 4, 'a') + ".mp4"; };
  exec(connection, "BEGIN;");
  // Rows of 1,310 bytes, then one whose name makes the total exactly the budget (684 bytes).
  const int full = static_cast<int>((kBookmarkByteBudget - 400) / 1310);
  int index = 0;
  for (; index < full; ++index) add_bookmark(connection, item(index), name(1000));
  const std::size_t last = static_cast<std::size_t>(kBookmarkByteBudget - std::int64_t{full} * 1310 - 310);
  add_bookmark(connection, item(index), name(last));
  exec(connection, "COMMIT;");
  EXPECT_EQ(table_code(connection), "ok") << "exactly 4,194,304 counted bytes";
  exec(connection, "DELETE FROM archive_bookmark_v1 WHERE item_id='" + item(index) + "';");
  add_bookmark(connection, item(index), name(last + 1));
  EXPECT_EQ(table_code(connection), "archive-bookmark-limit") << "one byte more";

  exec(connection, "DELETE FROM archive_bookmark_v1;BEGIN;");
  // With a 5-byte name a row counts 315 bytes, so even 10,001 rows come to 3,150,315 and stay
  // within the byte budget; only the row limit can answer.
  for (int row = 0; row < kBookmarkRowLimit; ++row) add_bookmark(connection, item(row), "f.mp4");
  exec(connection, "COMMIT;");
  EXPECT_EQ(table_code(connection), "ok") << "10,000 rows";
  add_bookmark(connection, item(kBookmarkRowLimit), "f.mp4");
  EXPECT_EQ(table_code(connection), "archive-bookmark-limit") << "10,001 rows";
}

}  // namespace
}  // namespace zorvex::archives
