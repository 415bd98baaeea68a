// The storage start-up with the real archive library beside the main database: the move of a
// version-16 database's archive data into the library, the states an interrupted start leaves
// behind, the authority record's phases, and the library lock across processes.
#include "archives/archive_library_store/archive_library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "archives/archive_library_store/archive_library_repair.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/bootstrap.h"
#include "database/storage_timings.h"

namespace zorvex::archives {
namespace {

using database::testing::ScratchDirectory;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::code_of;
using testing::start;
using testing::state_of;

// The iteration order of a directory is unspecified, so the names are sorted before they are
// compared with a literal list. Since nothing is filtered out, a leftover temporary file makes
// such a comparison fail.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path library_dir(const ScratchDirectory& directory) { return directory.path() / kArchiveLibraryDirectory; }

// A version-16 main database whose archive tables hold a title with one file, a bookmark and
// revisions other than 0.
void build_legacy(const ScratchDirectory& directory) {
  database::testing::build_database_at(directory.database(), 16);
  database::Connection main = database::testing::open_raw(directory.database());
  // The two revisions differ from each other and from 0, so a move that swapped them or fell back
  // to a default would show. The file row names the title row by its 64 'a' characters, and both
  // rows carry 'item1'.
  database::testing::exec(
      main,
      "UPDATE archive_catalog_meta_v1 SET revision=7;UPDATE archive_bookmark_meta_v1 SET revision=3;"
      "INSERT INTO archive_title_v1 VALUES('" + std::string(64, 'a') +
          "','item1','A Film','movie',1950,0,1,NULL,10,1000,'');"
          "INSERT INTO archive_file_v1 VALUES('" + std::string(64, 'b') + "','" + std::string(64, 'a') +
          "','item1','a.mp4','h.264','100',12.5,NULL,'[]',1000,1,0,NULL,NULL);");
}

// Runs the move without the rest of the start-up, which leaves the state of a start that stopped
// before the main database was bound. The lock is declared first, so it is destroyed last, after
// the main connection has closed. A failure of any step is returned with its own code.
Result<Binding> migrate_only(const ScratchDirectory& directory) {
  auto lock = lock_archive_library(directory.path(), LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  if (!lock) return std::unexpected(lock.error());
  auto main = database::open_main_database(directory.database(), false, 2);
  if (!main) return std::unexpected(main.error());
  return migrate_archive_library(*main, *lock, directory.path(), {});
}

TEST(ArchiveLibraryStartUp, ANewDataDirectoryGetsABoundLibraryWithBothCopies) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory)), "ok");
  // Comparing the whole list shows two things at once: each expected entry exists, and the start
  // left nothing else beside the main database.
  EXPECT_EQ(names_in(directory.path()),
            (std::vector<std::string>{"archive-authority-v1", "archive-library-v1", "archive-library-v1.lock",
                                      "zorv.sqlite3", "zorv.sqlite3.backup"}));
  EXPECT_EQ(names_in(library_dir(directory)), (std::vector<std::string>{"archive.sqlite3", "archive.sqlite3.backup"}));
  auto record = read_archive_authority(directory.path());
  // The outer test says that reading succeeded, the inner one that a record was found. Both must
  // hold before the binding can be used.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->phase, WitnessPhase::active);
  auto main = database::open_main_database(directory.database(), true, 2);
  ASSERT_TRUE(main.has_value());
  // The binding is held in three places that have to agree: the main database's row, the authority
  // record and the library copies. The row is compared here as JSON text, the copies further down
  // as parsed values.
  EXPECT_EQ(*database::ensure_archive_authority_binding(*main), binding_json((*record)->binding));
  auto primary = state_of(library_dir(directory) / kArchiveDatabaseName);
  auto backup = state_of(library_dir(directory) / kArchiveBackupName);
  ASSERT_TRUE(primary && backup) << code_of(primary) << code_of(backup);
  EXPECT_EQ(*primary, *backup);
  // Starting up does not count as a library write, so a fresh library is still at sequence 0 in
  // both copies.
  EXPECT_EQ(primary->sequence, 0);
  EXPECT_EQ(primary->binding, (*record)->binding);
  // A second start binds nothing again: the record stays byte for byte.
  const std::string before = bytes_of(directory.path() / kArchiveAuthorityName);
  ASSERT_EQ(code_of(start(directory)), "ok");
  EXPECT_EQ(bytes_of(directory.path() / kArchiveAuthorityName), before);
}

TEST(ArchiveLibraryStartUp, AVersion16DatabaseMovesItsArchiveRowsAndRevisionsIntoTheLibrary) {
  ScratchDirectory directory;
  build_legacy(directory);
  ASSERT_EQ(code_of(start(directory)), "ok");
  auto library = open_archive_library_connection(library_dir(directory) / kArchiveDatabaseName, false, true);
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(database::testing::count_of(*library, "SELECT count(*) FROM archive_file_v1 WHERE file_name='a.mp4'"), 1);
  auto state = read_archive_namespace(*library);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->catalog_revision, 7);
  EXPECT_EQ(state->bookmark_revision, 3);
  // The binding also carries the legacy revisions the library was made from, here 7 and 3. They
  // are separate from the library's own revisions, which match them at this point because nothing
  // has been written since the move.
  EXPECT_EQ(state->binding.source_revision, 7);
  EXPECT_EQ(state->binding.source_bookmark_revision, 3);
  auto main = database::open_main_database(directory.database(), true, 2);
  ASSERT_TRUE(main.has_value());
  // The rows are moved and not copied: once the start has finished, the title table itself is gone
  // from the main database's schema.
  EXPECT_EQ(database::testing::count_of(*main, "SELECT count(*) FROM sqlite_schema WHERE name='archive_title_v1'"), 0);
  // The library operations accept it.
  auto handle = testing::library_handle(directory.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().code;
  auto titles = archive_library_read<std::int64_t>(*handle, [](database::Connection& c) -> Result<std::int64_t> {
    auto n = database::query_value<std::int64_t>(c, "SELECT count(*) FROM archive_title_v1");
    if (!n) return library_failure(n.error());
    return *n;
  });
  ASSERT_TRUE(titles.has_value()) << titles.error().code;
  EXPECT_EQ(*titles, 1);
}

// Each state an interrupted start can leave is resumed by the next start, or refused when the
// legacy data no longer matches what the library was made from.
TEST(ArchiveLibraryStartUp, InterruptedMigrationsResumeOrAreRefused) {
  // `interrupt` runs after a complete `migrate_only` and takes the directory back to, or away
  // from, a state between two steps. `code` is what the following start must answer.
  struct Case {
    const char* name;
    std::function<void(const ScratchDirectory&)> interrupt;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"record prepared, main database not yet bound: the library is reused",
       [](const ScratchDirectory&) {}, "ok"},
      {"primary in place, no backup and no record yet: adopted",
       [](const ScratchDirectory& d) {
         // With the backup and the record removed, what is left is the primary and a main database
         // that still holds its legacy rows, so the start has to judge the primary against those
         // rows.
         fs::remove(library_dir(d) / kArchiveBackupName);
         fs::remove(d.path() / kArchiveAuthorityName);
       },
       "ok"},
      {"a leftover temporary file alone is no copy: made afresh",
       [](const ScratchDirectory& d) {
         // Renaming the primary leaves a complete database under a temporary name. The start must
         // not take it for a copy, and makes the library again from the legacy rows, which are
         // still in the main database.
         fs::rename(library_dir(d) / kArchiveDatabaseName, library_dir(d) / ".tmpAbCdEf");
         fs::remove(library_dir(d) / kArchiveBackupName);
         fs::remove(d.path() / kArchiveAuthorityName);
       },
       "ok"},
      {"legacy revision changed since the library was made",
       [](const ScratchDirectory& d) {
         // The library was made from catalog revision 7 and the main database now says 8, so the
         // two no longer describe the same data. The connection closes when the lambda returns,
         // before the start opens the file.
         database::Connection main = database::testing::open_raw(d.database());
         database::testing::exec(main, "UPDATE archive_catalog_meta_v1 SET revision=8;");
       },
       "archive-library-repair-required"},
      {"legacy rows changed and the record is gone",
       [](const ScratchDirectory& d) {
         fs::remove(d.path() / kArchiveAuthorityName);
         database::Connection main = database::testing::open_raw(d.database());
         // The revisions stay at 7 and 3 here, so comparing them alone would find no difference.
         // The refusal has to come from the changed row contents.
         database::testing::exec(main, "UPDATE archive_title_v1 SET downloads=11;");
       },
       "archive-library-repair-required"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDirectory directory;
    build_legacy(directory);
    auto made = migrate_only(directory);
    ASSERT_TRUE(made.has_value()) << made.error().code;
    // Taken before the interruption, so that the first case can show that the start kept this very
    // file instead of writing an equal one.
    const std::string primary_before = bytes_of(library_dir(directory) / kArchiveDatabaseName);
    test.interrupt(directory);
    EXPECT_EQ(code_of(start(directory)), test.code);
    // A refused start has no finished library to look at, so the checks below apply to the resumed
    // cases alone.
    if (test.code != "ok") continue;
    auto record = read_archive_authority(directory.path());
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->phase, WitnessPhase::active);
    auto backup = state_of(library_dir(directory) / kArchiveBackupName);
    ASSERT_TRUE(backup.has_value()) << backup.error().code;
    // The second and third cases removed the backup, so finding one here means that the start made
    // it again, still at sequence 0.
    EXPECT_EQ(backup->sequence, 0);
    // Picks the first case by the beginning of its name, so the two must be changed together, or
    // these checks are silently skipped. An unchanged binding and unchanged bytes prove reuse.
    if (std::string(test.name).starts_with("record prepared")) {
      EXPECT_EQ((*record)->binding, *made);
      EXPECT_EQ(bytes_of(library_dir(directory) / kArchiveDatabaseName), primary_before);
    }
  }
}

TEST(ArchiveLibraryStartUp, MigrationAnswersOnlyForAVersion16Database) {
  // These are the direct neighbours of 16. The tables are built as version 16 both times and just
  // the version number is altered, so the refusal can depend on nothing but that number.
  for (int version : {15, 17}) {
    SCOPED_TRACE(version);
    ScratchDirectory directory;
    database::testing::build_database_at(directory.database(), 16);
    {
      database::Connection main = database::testing::open_raw(directory.database());
      database::testing::exec(main, "PRAGMA user_version=" + std::to_string(version) + ";");
    }
    EXPECT_EQ(code_of(migrate_only(directory)), "archive-library-schema-unsupported");
    // The version is refused before an authority record is written, so the failed attempt does not
    // leave a record that a later start would have to interpret.
    EXPECT_FALSE(fs::exists(directory.path() / kArchiveAuthorityName));
  }
}

TEST(ArchiveLibraryStartUp, ALostOrForeignRecordStopsTheNextStart) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory)), "ok");
  const fs::path record = directory.path() / kArchiveAuthorityName;
  const std::string kept = bytes_of(record);
  fs::remove(record);
  // The main database is already bound by now, so a missing record is not treated as an
  // interrupted first start. Before the binding, the same loss is repaired, as the interrupted
  // migrations above show.
  EXPECT_EQ(code_of(start(directory)), "archive-library-repair-required");
  // Another library's record, well formed and active.
  Binding other{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), 0, 0};
  ASSERT_TRUE(write_archive_authority(directory.path(), other, WitnessPhase::active).has_value());
  EXPECT_EQ(code_of(start(directory)), "archive-library-repair-required");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next start reads the record.
  std::ofstream(record, std::ios::binary | std::ios::trunc) << kept;
  // Putting the old bytes back is enough, which shows that neither refused start changed the
  // library or the main database's binding in a way that blocks later starts.
  EXPECT_EQ(code_of(start(directory)), "ok");
}

TEST(ArchiveLibraryStartUp, EnsuringAndTheFinalCheckRefuseAnInvalidBinding) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory)), "ok");
  // The guard is held to the end of the test, so the functions that take it are called directly.
  // Another `start` would find the lock busy, even within this process.
  auto lock = lock_archive_library(directory.path(), LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  ASSERT_TRUE(lock.has_value());
  auto record = read_archive_authority(directory.path());
  ASSERT_TRUE(record && *record);
  Binding upper = (*record)->binding;
  // One upper-case letter makes the token malformed. That is reported as an integrity failure,
  // unlike a well-formed binding that merely belongs to another library, which asks for repair.
  upper.namespace_token[0] = 'A';
  EXPECT_EQ(code_of(ensure_archive_library(*lock, directory.path(), upper, {})), "archive-library-integrity-failed");
  EXPECT_EQ(code_of(ensure_archive_library(*lock, directory.path(), (*record)->binding, {})), "ok");

  // The start-up's final check refuses the same, another library's binding and a record not yet
  // active; the check's own code comes back as it is.
  const Binding bound = (*record)->binding;
  const Binding other{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), 0, 0};
  EXPECT_EQ(code_of(check_archive_authority_binding(*lock, directory.path(), upper, {})),
            "archive-library-integrity-failed");
  EXPECT_EQ(code_of(check_archive_authority_binding(*lock, directory.path(), other, {})),
            "archive-library-repair-required");
  // The binding is the right one here and the phase alone is wrong, so this refusal is due to the
  // phase.
  ASSERT_TRUE(write_archive_authority(directory.path(), bound, WitnessPhase::prepared).has_value());
  EXPECT_EQ(code_of(check_archive_authority_binding(*lock, directory.path(), bound, {})),
            "archive-library-repair-required");
  // The record must be active again before the next call, or the expected code could not be told
  // apart from the refusal for the prepared phase.
  ASSERT_TRUE(write_archive_authority(directory.path(), bound, WitnessPhase::active).has_value());
  EXPECT_EQ(code_of(check_archive_authority_binding(*lock, directory.path(), bound,
                                                    [] { return Result<void>(fail("application-closing")); })),
            "application-closing");
  auto handle = check_archive_authority_binding(*lock, directory.path(), bound, {});
  ASSERT_TRUE(handle.has_value()) << handle.error().code;
  EXPECT_EQ(handle->binding, bound);
}

// The start-up's final check leaves the handle in the ready storage; operations take it from
// there and never read the main database's binding row again.
TEST(ArchiveLibraryStartUp, TheReadyStorageKeepsTheHandleTheStartUpBound) {
  ScratchDirectory directory;
  auto ready = start(directory);
  ASSERT_TRUE(ready.has_value()) << ready.error().code;
  auto handle = ready_archive_library(*ready);
  ASSERT_TRUE(handle.has_value()) << handle.error().code;
  auto record = read_archive_authority(directory.path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(handle->binding, (*record)->binding);
  EXPECT_EQ(handle->data_directory, directory.path());

  // The main database can no longer be read: library operations with the kept handle still run.
  fs::rename(directory.database(), directory.path() / "moved.sqlite3");
  // The write and the read below succeed with the main database's file moved away, so neither can
  // depend on opening it.
  EXPECT_EQ(code_of(testing::write_title(*handle, "item7")), "ok");
  auto titles = archive_library_read<std::int64_t>(*handle, [](database::Connection& c) -> Result<std::int64_t> {
    auto n = database::query_value<std::int64_t>(c, "SELECT count(*) FROM archive_title_v1");
    if (!n) return library_failure(n.error());
    return *n;
  });
  // A failed read turns into -1, which can never equal the count of the one title written above.
  EXPECT_EQ(titles.value_or(-1), 1);

  // A ready storage made without the real library holds none.
  database::ReadyStorage bare{database::StorageRoot{directory.path(), false}, "test", nullptr};
  EXPECT_EQ(code_of(ready_archive_library(bare)), "archive-library-repair-required");
}

// A second process holding the library lock the way a running program's preparation, library
// write or library read does, until told to let go.
class LockHolder {
 public:
  // Returns once the child has reported, so the lock is settled by then and no test has to sleep.
  // Callers must check `locked()`: if a pipe cannot be made, no child is started, it stays false
  // and `stop` does nothing.
  LockHolder(const fs::path& directory, LibraryAccess access) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The lock is taken after the fork, so it belongs to the child. The child then blocks on the
      // release pipe and leaves through `_exit`, which runs no destructors or test framework
      // clean-up; the end of the process gives the lock back.
      auto lock = lock_archive_library(directory, access, std::chrono::milliseconds{0});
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
  // Waiting for the child to end matters: when this returns, the lock is free and the next attempt
  // cannot race with the child's exit.
  void stop() {
    if (pid_ <= 0) return;
    (void)!::write(release_, "x", 1);
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, so the destructor may follow an explicit `stop` without
    // writing to the closed pipe or waiting again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// The counter keeps growing for as long as the process runs, so callers compare two readings and
// not an absolute value.
std::uint64_t root_lock_samples() {
  return database::storage_timings_snapshot().entries[static_cast<std::size_t>(database::TimingKind::RootLock)].count;
}

TEST(ArchiveLibraryLock, ReadersShareAcrossProcessesAndAWriterExcludesThem) {
  ScratchDirectory directory;
  // The guard of a successful attempt is a temporary and is released before the code is returned.
  // An attempt therefore never gets in the way of the next one.
  const auto attempt = [&](LibraryAccess access, int wait_ms) {
    return code_of(lock_archive_library(directory.path(), access, std::chrono::milliseconds{wait_ms}));
  };
  {
    LockHolder reader(directory.path(), LibraryAccess::Shared);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(attempt(LibraryAccess::Shared, 0), "ok");
    EXPECT_EQ(attempt(LibraryAccess::Exclusive, 50), "archive-library-storage-busy");
  }
  {
    LockHolder writer(directory.path(), LibraryAccess::Exclusive);
    ASSERT_TRUE(writer.locked());
    EXPECT_EQ(attempt(LibraryAccess::Shared, 50), "archive-library-storage-busy");
    EXPECT_EQ(attempt(LibraryAccess::Exclusive, 0), "archive-library-storage-busy");
    // A failing check ends the wait with its own code.
    int calls = 0;
    // The check passes twice and fails on the third call, which shows that it is asked repeatedly
    // during the wait. Running out the five seconds would give the busy code instead.
    auto stopped = lock_archive_library(directory.path(), LibraryAccess::Exclusive, std::chrono::seconds{5},
                                        [&]() -> Result<void> {
                                          if (++calls == 3) return fail("application-closing");
                                          return {};
                                        });
    EXPECT_EQ(code_of(stopped), "application-closing");
  }
  // Released with the process that held it; two guards of one process conflict like two processes.
  auto held = lock_archive_library(directory.path(), LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  // Even with no waiting time the lock is obtained, because leaving the scope above ended the
  // writer's process first.
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(attempt(LibraryAccess::Shared, 0), "archive-library-storage-busy");
}

TEST(ArchiveLibraryLock, OperationsWaitTheirTimeOutAndStartUpFailsAtOnce) {
  ScratchDirectory directory;
  ASSERT_EQ(code_of(start(directory)), "ok");
  auto handle = testing::library_handle(directory.path());
  ASSERT_TRUE(handle.has_value());
  const auto bytes_before = fs::file_size(directory.database());
  {
    LockHolder other(directory.path(), LibraryAccess::Exclusive);
    ASSERT_TRUE(other.locked());
    const auto samples = root_lock_samples();
    EXPECT_EQ(code_of(start(directory)), "archive-library-storage-busy");
    // The refused start adds exactly one sample, so failed lock attempts are timed as well as
    // successful ones.
    EXPECT_EQ(root_lock_samples(), samples + 1);
    EXPECT_EQ(fs::file_size(directory.database()), bytes_before);
    // The other process holds the lock exclusively, so a read is kept out just as the write below
    // is.
    EXPECT_EQ(code_of(open_library_read(*handle)), "archive-library-storage-busy");
    EXPECT_EQ(code_of(testing::write_title(*handle, "busy")), "archive-library-storage-busy");
  }
  EXPECT_EQ(code_of(testing::write_title(*handle, "free")), "ok");
  // No guard is held at this point. The lock file is replaced by a link whose target does not
  // exist, and the start must refuse the link itself instead of following it.
  fs::remove(directory.path() / kArchiveLibraryLockName);
  fs::create_symlink(directory.path() / "elsewhere", directory.path() / kArchiveLibraryLockName);
  EXPECT_EQ(code_of(start(directory)), "storage-link-refused");
}

}  // namespace
}  // namespace zorvex::archives
