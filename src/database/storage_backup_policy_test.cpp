/*
 * Checks on real scratch files which directory entries count as leftovers of a temporary write,
 * and what age is reported for a database file.
 */
#include "database/storage_backup_policy.h"

#include <gtest/gtest.h>

#include "database/backup_gate.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::touch;

TEST(StorageBackupPolicy, OnlyPlainTemporaryFilesAreStale) {
  ScratchDirectory scratch;
  // Only the first name fits: the others have five characters, an upper-case prefix, a hyphen or
  // no prefix.
  for (const char* name : {".tmpAb3dE9", ".tmpAb3dE", ".TMPab3de9", ".tmpab-de9", "zorv.sqlite3"}) {
    touch(scratch.path() / name, "x");
  }
  // This name and the next both fit the pattern, so only their type can exclude them.
  fs::create_directory(scratch.path() / ".tmpDirect");
  fs::create_symlink(scratch.path() / ".tmpAb3dE9", scratch.path() / ".tmpLinked");
  EXPECT_EQ(list_stale_temp_files(scratch.path()),
            std::vector<fs::path>{scratch.path() / ".tmpAb3dE9"});
  EXPECT_TRUE(list_stale_temp_files(scratch.path() / "missing").empty());
}

TEST(StorageBackupPolicy, FileAgeIsNoneForWhatIsNotAWrittenFile) {
  ScratchDirectory scratch;
  touch(scratch.path() / "empty");
  touch(scratch.path() / "old", "x");
  touch(scratch.path() / "future", "x");
  fs::create_symlink(scratch.path() / "old", scratch.path() / "link");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(scratch.path() / "old", now - std::chrono::hours(1));
  fs::last_write_time(scratch.path() / "future", now + std::chrono::hours(1));
  for (const char* name : {"missing", "empty", "link"}) {
    EXPECT_EQ(database_file_age(scratch.path() / name), std::nullopt) << name;
  }
  EXPECT_EQ(database_file_age(scratch.path()), std::nullopt);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(*database_file_age(scratch.path() / "old"));
  // The age is taken slightly later than `now`, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(age.count()), 3600.0, 5.0);
  // A modification time ahead of the clock gives zero, not a negative age.
  EXPECT_EQ(database_file_age(scratch.path() / "future"), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace zorvex::database
