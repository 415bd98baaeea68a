/*
 * Exercises the start-up path of the storage directory against real files in a scratch directory:
 * creating a database, restoring it from its backup, migrating it and refusing to proceed. Most
 * cases arrange files, call `start`, which fills a StorageLocation and hands it to
 * prepare_storage_root, and compare the result through `code_of`. They then look at the disk
 * itself with `names_in`, read-only connections or raw bytes, because a correct code alone would
 * not show what was changed. The last tests call the directory check, the file-system
 * classification and the presence flags directly.
 */
#include "database/bootstrap.h"

#include <gtest/gtest.h>

#include "database/migrations.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::ScratchDirectory;
using testing::touch;
using testing::version_of;
namespace fs = std::filesystem;

// The caller supplies the library, so a test that builds a database first or starts twice can use
// one library object for all its steps.
Result<ReadyStorage> start(const ScratchDirectory& directory, bool database_present,
                           ArchiveLibraryContext& library) {
  StorageLocation location;
  location.directory = directory.path();
  location.mode = "per-user";
  location.database_present = database_present;
  return prepare_storage_root(location, library);
}

// For tests that start once: the library lives only for this call.
Result<ReadyStorage> start(const ScratchDirectory& directory, bool database_present) {
  testing::MemoryArchiveLibrary library(directory.path());
  return start(directory, database_present, library);
}

// Folding success into "ok" lets one string comparison cover both outcomes, and a failed
// expectation prints the error code.
std::string code_of(const Result<ReadyStorage>& result) {
  return result ? "ok" : result.error().code;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no particular order, so the names are sorted before lists are
  // compared. The order is by byte: ".tmpAb3xY" comes before ".tmpZZZZZZ", and both before
  // "zorv.sqlite3".
  std::sort(names.begin(), names.end());
  return names;
}

void damage(const fs::path& database) {
  // Opening with both in and out keeps the existing content; out alone would truncate the file.
  // Only the start is overwritten, so the file keeps its length but loses the SQLite header.
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(0);
  // 31 is the 30 characters of the text plus its terminating zero.
  file.write("garbage, not a database header", 31);
}

TEST(Bootstrap, AnEmptyDirectoryGetsANewDatabaseAtTheCurrentVersion) {
  ScratchDirectory directory;
  // Three near matches for the clean-up of leftovers: a file with six characters after ".tmp",
  // which must go, one with five, and a directory with six, which must both stay.
  touch(directory.path() / ".tmpAb3xY9", "left by a crash");
  touch(directory.path() / ".tmpAb3xY", "five characters: not ours");
  fs::create_directories(directory.path() / ".tmpZZZZZZ");
  testing::MemoryArchiveLibrary library(directory.path());
  auto ready = start(directory, false, library);
  ASSERT_EQ(code_of(ready), "ok");
  EXPECT_EQ(ready->root.data_directory, directory.path());
  EXPECT_EQ(ready->data_mode, "per-user");
  EXPECT_EQ(version_of(directory.database()), 19);
  // The full listing also proves that the first start already made a backup and left no temporary
  // file of its own.
  EXPECT_EQ(names_in(directory.path()),
            (std::vector<std::string>{".tmpAb3xY", ".tmpZZZZZZ", "zorv.sqlite3", "zorv.sqlite3.backup"}));
  // A second start finds it ready and changes nothing.
  const auto written = fs::last_write_time(directory.database());
  ASSERT_EQ(code_of(start(directory, true, library)), "ok");
  EXPECT_EQ(fs::last_write_time(directory.database()), written);
}

TEST(Bootstrap, ADamagedDatabaseIsRestoredFromItsBackupAndMigrated) {
  ScratchDirectory directory;
  // The order matters: the copy is taken at version 12 while the database is sound, and only then
  // is the original damaged. Reaching 19 afterwards therefore needs both the restore and the
  // migrations.
  testing::build_database_at(directory.database(), 12);
  fs::copy_file(directory.database(), directory.backup());  // an old but sound backup
  damage(directory.database());
  auto ready = start(directory, true);
  ASSERT_EQ(code_of(ready), "ok") << ready.error().context;
  EXPECT_EQ(version_of(directory.database()), 19);
  auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
  // A version of 19 alone could also come from a newly created database; the row shows that the
  // content was carried over.
  EXPECT_EQ(testing::count_of(*connection, "SELECT count(*) FROM channel"), 1);
}

TEST(Bootstrap, AMissingDatabaseIsRestoredFromItsBackupWhenNoneWasExpected) {
  ScratchDirectory directory;
  testing::MemoryArchiveLibrary library(directory.path());
  testing::make_ready_database(directory, library);
  {
    // This row is written after the backup was made, so it tells the two files apart. The block
    // ends the connection's lifetime before the database file is deleted.
    auto connection = testing::open_raw(directory.database());
    testing::exec(connection, "INSERT INTO removed VALUES('after-backup',1)");
  }
  fs::remove(directory.database());
  ASSERT_EQ(code_of(start(directory, false, library)), "ok");
  auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
  EXPECT_EQ(testing::count_of(*connection, "SELECT count(*) FROM channel WHERE id='c1'"), 1);
  EXPECT_EQ(testing::count_of(*connection, "SELECT count(*) FROM removed"), 0);  // backup's state
}

// Each case arranges one broken state in its own scratch directory and expects a specific code.
// The file names, and the database's bytes where it can be read, must be the same before and
// after.
TEST(Bootstrap, RecoveryRefusalsLeaveTheFilesAsTheyWere) {
  const struct {
    const char* name;
    std::function<void(const ScratchDirectory&)> arrange;
    bool database_present;
    const char* code;
  } cases[] = {
      {"damaged without backup",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.database(), 16);
         damage(d.database());
       },
       true, "sqlite-recovery-unavailable"},
      {"damaged with backup and a journal beside it",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.database(), 16);
         fs::copy_file(d.database(), d.backup());
         damage(d.database());
         touch(fs::path(d.database().string() + "-journal"), "x");
       },
       true, "sqlite-recovery-journal-present"},
      {"wal beside a file that is no database",
       [](const ScratchDirectory& d) {
         touch(d.database(), "not sqlite at all, just text");
         touch(fs::path(d.database().string() + "-wal"), "x");
       },
       true, "sqlite-recovery-journal-present"},
      {"reported present but deleted, backup exists",
       [](const ScratchDirectory& d) {
         // Only the backup exists here. With `database_present` false the same situation leads to
         // a restore, as the previous test shows; with true the start must refuse instead of
         // quietly going back to older data.
         testing::build_database_at(d.backup(), 16);
       },
       true, "sqlite-required-database-missing"},
      {"version from the future",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.database(), 16);
         auto c = testing::open_raw(d.database());
         // One above 19, the version a successful start ends with.
         testing::exec(c, "PRAGMA user_version=20");
       },
       true, "sqlite-unsupported-schema"},
      {"database is a link",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.path() / "elsewhere", 16);
         fs::create_symlink(d.path() / "elsewhere", d.database());
       },
       true, "storage-link-refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    c.arrange(directory);
    const auto before = names_in(directory.path());
    std::string bytes_before;
    // is_regular_file follows links, so in the link case the bytes compared are those of the
    // target. Where no database exists the string stays empty and only the names are compared.
    if (fs::is_regular_file(directory.database())) {
      std::ifstream in(directory.database(), std::ios::binary);
      bytes_before.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(code_of(start(directory, c.database_present)), c.code);
    EXPECT_EQ(names_in(directory.path()), before);
    if (!bytes_before.empty()) {
      std::ifstream in(directory.database(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes_before);
    }
  }
}

TEST(Bootstrap, MissingDirectoryAndNetworkVolumes) {
  ScratchDirectory directory;
  testing::MemoryArchiveLibrary library(directory.path() / "absent");
  EXPECT_EQ(check_storage_directory(directory.path() / "absent", false, library).error().code,
            "storage-directory-unavailable");
  EXPECT_TRUE(is_network_filesystem(0x6969));      // NFS
  EXPECT_TRUE(is_network_filesystem(0xFF534D42));  // CIFS
  EXPECT_TRUE(is_network_filesystem(0x65735546));  // FUSE
  EXPECT_FALSE(is_network_filesystem(0xEF53));     // ext4
  EXPECT_FALSE(is_network_filesystem(0x01021994)); // tmpfs
}

TEST(StorageRootSelection, PresenceFlags) {
  ScratchDirectory directory;
  StorageLocation location;
  location.mode = "explicit-directory";
  location.directory = directory.path() / "deleted";
  auto unset = [] { return false; };
  auto set = [] { return true; };
  // The same absent directory is reported as present or not depending on what the callback
  // returns, so both answers are pinned here.
  EXPECT_TRUE(resolve_storage_root(location, unset).directory_present);
  EXPECT_FALSE(resolve_storage_root(location, set).directory_present);
  location.directory = directory.path();
  fs::create_directories(directory.database());  // a directory named like the database
  const auto resolved = resolve_storage_root(location, set);
  EXPECT_TRUE(resolved.directory_present);
  EXPECT_FALSE(resolved.database_present);
  // A location that already carries a failure must come out with that code unchanged.
  StorageLocation failed;
  failed.failure = "storage-directory-invalid";
  EXPECT_EQ(resolve_storage_root(failed, set).failure, "storage-directory-invalid");
}

}  // namespace
}  // namespace zorvex::database
