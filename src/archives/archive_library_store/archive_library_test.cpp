// The storage start-up with the real archive library beside the main database: the library's
// own database and authority record, and its lock held by the preparation.
#include "archives/archive_library_store/archive_library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "archives/archive_library_store/archive_library_lock.h"
#include "database/bootstrap.h"
#include "database/storage_timings.h"
#include "database/test_support.h"

namespace zorvex::archives {
namespace {

using database::testing::ScratchDirectory;
namespace fs = std::filesystem;

Result<database::ReadyStorage> start(const ScratchDirectory& directory, bool database_present) {
  ArchiveLibrary library(directory.path());
  database::StorageLocation location;
  location.directory = directory.path();
  location.mode = "per-user";
  location.database_present = database_present;
  return database::prepare_storage_root(location, library);
}

std::string code_of(const Result<database::ReadyStorage>& result) {
  return result ? "ok" : result.error().code;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ArchiveLibraryStartUp, ANewDataDirectoryGetsTheLibraryBesideTheDatabase) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory, false)), "ok");
  EXPECT_EQ(names_in(directory.path()),
            (std::vector<std::string>{"archive-library-v1", "archive-library-v1.lock", "zorv.sqlite3",
                                      "zorv.sqlite3.backup"}));
  ASSERT_EQ(code_of(start(directory, true)), "ok");
}

// A version-16 database hands its archive data to the library, whose authority record names the
// binding the main database keeps.
TEST(ArchiveLibraryStartUp, AVersion16DatabaseMovesItsArchiveDataIntoTheLibrary) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 16);
  ASSERT_EQ(code_of(start(directory, true)), "ok");
  ArchiveLibrary library(directory.path());
  EXPECT_TRUE(fs::exists(library.database()));
  auto authority = library.read_authority();
  ASSERT_TRUE(authority.has_value() && authority->has_value());
  auto connection = database::open_main_database(directory.database(), true, 2);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(*database::ensure_archive_authority_binding(*connection), (*authority)->binding);
  EXPECT_EQ(database::testing::count_of(*connection,
                                        "SELECT count(*) FROM sqlite_schema WHERE name='archive_title_v1'"),
            0);
  auto stored = database::open_main_database(library.database(), true, 2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(database::testing::count_of(*stored, "SELECT count(*) FROM sqlite_schema WHERE name='archive_title_v1'"),
            1);
}

// A second process holding the library lock: it takes it the way a running program's
// preparation or library write does, then waits until told to exit.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& directory) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = lock_archive_library(directory, LockMode::Exclusive,
                                                 std::chrono::milliseconds{0});
      char byte = lock ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    release_ = release[1];
    char byte = 0;
    locked_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
  }
  ~LockHolder() { stop(); }
  bool locked() const { return locked_; }
  void stop() {
    if (pid_ <= 0) return;
    (void)!::write(release_, "x", 1);
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

std::uint64_t root_lock_samples() {
  return database::storage_timings_snapshot().entries[static_cast<std::size_t>(database::TimingKind::RootLock)].count;
}

TEST(Bootstrap, AnotherProcessHoldingTheLibraryLockMakesPreparationBusy) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory, false)), "ok");
  const auto bytes_before = fs::file_size(directory.database());
  {
    LockHolder other(directory.path());
    ASSERT_TRUE(other.locked());
    const auto samples = root_lock_samples();
    EXPECT_EQ(code_of(start(directory, true)), "archive-library-storage-busy");
    EXPECT_EQ(root_lock_samples(), samples + 1);
    EXPECT_EQ(fs::file_size(directory.database()), bytes_before);
  }
  // The lock is released with the process that held it.
  EXPECT_EQ(code_of(start(directory, true)), "ok");
}

TEST(Bootstrap, PreparationHoldsTheLibraryLockUntilItEnds) {
  ScratchDirectory directory;
  // A shared read in another open cannot be granted while an exclusive holder exists, and is
  // granted again once the holder is dropped.
  auto held = lock_archive_library(directory.path(), LockMode::Exclusive,
                                             std::chrono::milliseconds{0});
  ASSERT_TRUE(held);
  auto reader = lock_archive_library(directory.path(), LockMode::Shared,
                                               std::chrono::milliseconds{30});
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, "archive-library-storage-busy");
  EXPECT_EQ(code_of(start(directory, false)), "archive-library-storage-busy");
  held = std::unexpected(Error{"released"});
  EXPECT_EQ(code_of(start(directory, false)), "ok");
  auto after = lock_archive_library(directory.path(), LockMode::Exclusive,
                                              std::chrono::milliseconds{0});
  EXPECT_TRUE(after) << "preparation must not keep the lock once it has ended";
  fs::remove(directory.path() / "archive-library-v1.lock");
  fs::create_symlink(directory.path() / "elsewhere", directory.path() / "archive-library-v1.lock");
  EXPECT_EQ(code_of(start(directory, true)), "storage-link-refused");
}

}  // namespace
}  // namespace zorvex::archives
