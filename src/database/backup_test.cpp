/*
 * Exercises the write gate, the verifier, the periodic backup and the writer lock against real
 * database files in scratch directories. The tests arrange a backup's age or state, run a write or
 * a backup, and then judge the result from the files: a changed modification time means the backup
 * was replaced, and row counts show which state it holds. The dirty flag, last write time and
 * viewing flag are process-wide, so a test that depends on one sets it first.
 */
#include "database/backup_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/backup_verifier.h"
#include "database/bootstrap.h"
#include "database/migrations.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::count_of;
using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
namespace fs = std::filesystem;


// A gated write of one favourite row.
Result<int> write_favorite(const ScratchDirectory& directory, const std::string& id,
                           const InterruptCheck& check = {}) {
  // The insert runs only after the gate has let the write through, so a missing row shows that the
  // gate blocked it. The default empty check never stops the write.
  return run_gated_write<int>(directory.storage(), check, kBusySeconds,
                              [&](Connection& connection) -> Result<int> {
                                auto inserted = execute_with_params(
                                    connection, "INSERT INTO favorite VALUES(?1,0)",
                                    {std::string_view(id)});
                                if (!inserted) return storage_failure(inserted.error());
                                return 1;
                              });
}

std::int64_t favorites(const fs::path& path, const std::string& id) {
  auto connection = Connection::open(path, Connection::Mode::ReadOnly);
  // -1 differs from both counts the tests expect, so a file that cannot be opened fails the
  // comparison instead of passing as "no row".
  if (!connection) return -1;
  return count_of(*connection, "SELECT count(*) FROM favorite WHERE id='" + id + "'");
}

// A file counts as sound only when it opens read-only and also passes the integrity check; a
// failed open gives false.
bool sound(const fs::path& path) {
  auto connection = Connection::open(path, Connection::Mode::ReadOnly);
  return connection && check_database_integrity(*connection).has_value();
}

// Used to show that neither a finished nor a failed backup leaves its working copy behind in the
// data directory.
bool temporary_files_left(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".tmp")) return true;
  }
  return false;
}

// Moves the modification time back from now, so the gate sees an old backup without any waiting. A
// negative age puts the time in the future.
void set_age(const fs::path& path, std::chrono::milliseconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(BackupGate, AMissingBackupIsTakenAndVerifiedBeforeTheWrite) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  fs::remove(directory.backup());
  // Cleared so that the true value expected below can only come from this write passing the gate.
  database_dirty() = false;
  ASSERT_TRUE(write_favorite(directory, "new").has_value());
  ASSERT_TRUE(fs::exists(directory.backup()));
  EXPECT_TRUE(sound(directory.backup()));
  EXPECT_EQ(favorites(directory.backup(), "new"), 0);  // the copy is the state before the write
  EXPECT_EQ(favorites(directory.database(), "new"), 1);
  EXPECT_TRUE(database_dirty().load());
  // A lower bound that tells milliseconds from seconds: the current time in seconds is near 1.7
  // thousand million and would fail it.
  EXPECT_GT(last_write_ms().load(), 1'600'000'000'000u);
  EXPECT_FALSE(temporary_files_left(directory.path()));
}

TEST(BackupGate, SixHourAgeBoundaryAndUnreadableBackups) {
  using namespace std::chrono;
  // The first two cases stand on either side of the limit. The extra 200 ms keep the first clearly
  // past 21,599 s, yet leave about 800 ms for the write to reach the gate before the age becomes
  // 21,600 s. An empty file has no age and so is due, however recently it was changed.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool taken;
  } cases[] = {
      {"21599 s old", [](const fs::path& p) { set_age(p, seconds(21'599) + milliseconds(200)); }, false},
      {"21600 s old", [](const fs::path& p) { set_age(p, seconds(21'600)); }, true},
      {"modified in the future", [](const fs::path& p) { set_age(p, -hours(1)); }, false},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    testing::make_ready_database(directory);
    c.arrange(directory.backup());
    // Read after the case is arranged, since arranging changes the time too; a later difference
    // then comes from the write's own backup.
    const auto before = fs::last_write_time(directory.backup());
    ASSERT_TRUE(write_favorite(directory, "w").has_value());
    EXPECT_EQ(fs::last_write_time(directory.backup()) != before, c.taken);
    EXPECT_TRUE(sound(directory.backup()));
  }
}

TEST(BackupGate, AFailedBackupBlocksTheWrite) {
  // Both obstacles are not regular files, so they have no age and the gate tries a backup. The
  // directory gets as far as the final move, which cannot put a file over it. The link is refused
  // before a temporary file is created, although its target is a good database.
  const struct {
    const char* name;
    std::function<void(const ScratchDirectory&)> arrange;
    const char* code;
  } cases[] = {
      {"directory in place of the backup",
       [](const ScratchDirectory& d) {
         fs::remove(d.backup());
         fs::create_directories(d.backup() / "inside");
       },
       "sqlite-backup-failed"},
      {"link in place of the backup",
       [](const ScratchDirectory& d) {
         fs::remove(d.backup());
         fs::create_symlink(d.database(), d.backup());
       },
       "storage-link-refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    testing::make_ready_database(directory);
    c.arrange(directory);
    auto written = write_favorite(directory, "blocked");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(favorites(directory.database(), "blocked"), 0);
    EXPECT_FALSE(temporary_files_left(directory.path()));
  }
}

// The gate asks its check during the copy and at every verifier handshake; a stop at either
// point ends the write with the check's code and leaves the old backup.
TEST(BackupGate, StoppingDuringCopyOrVerificationKeepsTheOldBackup) {
  for (bool during_verification : {false, true}) {
    SCOPED_TRACE(during_verification);
    ScratchDirectory directory;
    testing::make_ready_database(directory, 3000);
    // Seven hours is past the limit, so the gate must take a backup and the check has a copy and a
    // verification to interrupt.
    set_age(directory.backup(), std::chrono::hours(7));
    const auto before = fs::last_write_time(directory.backup());
    const auto handshakes = storage_timings_snapshot().verification_handshakes;
    int calls = 0;
    auto written = write_favorite(directory, "late", [&]() -> Result<void> {
      // The handshake counter is process-wide and keeps growing, so verification is recognised by
      // its passing the value read before the write.
      const bool verifying = storage_timings_snapshot().verification_handshakes > handshakes;
      if (!during_verification && ++calls >= 3) return fail("application-closing");  // copying
      if (during_verification && verifying) return fail("canceled");
      return {};
    });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, during_verification ? "canceled" : "application-closing");
    if (during_verification) {
      EXPECT_GT(storage_timings_snapshot().verification_handshakes, handshakes);
    }
    // The old time shows that no move took place: both stops come before the copy could replace
    // the backup.
    EXPECT_EQ(fs::last_write_time(directory.backup()), before);
    EXPECT_EQ(favorites(directory.database(), "late"), 0);
    EXPECT_FALSE(temporary_files_left(directory.path()));
  }
}

TEST(Verifier, RefusesADamagedCopyAndHonoursAStopAtTheFirstHandshake) {
  ScratchDirectory directory;
  testing::make_ready_database(directory, 3000);
  const fs::path copy = directory.path() / "copy.sqlite3";
  fs::copy_file(directory.database(), copy);
  // The whole copy must pass first; otherwise the failure expected after the damage would prove
  // nothing.
  EXPECT_TRUE(verify_copy(copy, [] { return std::nullopt; }).has_value());
  auto stopped = verify_copy(copy, [] { return std::optional<Error>(Error{"canceled", {}}); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "canceled");
  {
    // Overwrite the pages after the schema with noise.
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    // Skips 4 x 4096 = 16,384 bytes and overwrites the next 32,768, which are pages 5 to 12 at a
    // page size of 4096. The file header stays intact, so the damage has to be found by checking
    // the content. The block closes the stream, and so writes out its buffer, before the verifier
    // runs.
    file.seekp(4096 * 4);
    const std::string noise(4096 * 8, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  auto damaged = verify_copy(copy, [] { return std::nullopt; });
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code, "sqlite-integrity-failed");
}

TEST(PeriodicBackup, ReplacesTheBackupAndClearsDirty) {
  ScratchDirectory directory;
  testing::make_ready_database(directory, 100);
  fs::remove(directory.backup());
  database_dirty() = true;
  // A lock of the test's own, so no other user of the process-wide writer lock can make this
  // backup skip.
  StorageWriterLock writer;
  auto done = locked_periodic_backup(directory.path(), writer, [] { return false; });
  ASSERT_TRUE(done.has_value()) << done.error().code;
  EXPECT_EQ(*done, PeriodicBackup::Done);
  EXPECT_TRUE(sound(directory.backup()));
  EXPECT_FALSE(database_dirty().load());
  EXPECT_FALSE(temporary_files_left(directory.path()));
}

TEST(PeriodicBackup, SkipsWhenTheWriterLockIsHeldOrPoisoned) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  StorageWriterLock writer;
  {
    auto held = writer.lock();
    Result<PeriodicBackup> attempt = fail("unset");
    // The attempt comes from a second thread while this one keeps the lock. The join returns only
    // because a periodic backup gives up instead of waiting; one that waited would hang here.
    std::thread other([&] {
      attempt = locked_periodic_backup(directory.path(), writer, [] { return false; });
    });
    other.join();
    EXPECT_EQ(*attempt, PeriodicBackup::Skipped);
  }
  // An exception that unwinds through a held guard poisons the lock. Later lock calls report an
  // error, and the periodic backup treats that like a held lock and skips.
  try {
    auto guard = writer.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(writer.lock().error().code, "storage-writer-lock");
  EXPECT_EQ(*locked_periodic_backup(directory.path(), writer, [] { return false; }),
            PeriodicBackup::Skipped);
}

// A writer that starts waiting while the periodic backup runs makes it give way at once.
TEST(PeriodicBackup, GivesWayToAWaitingWriter) {
  ScratchDirectory directory;
  // Enough rows that the copy is still running at the third call of defer.
  testing::make_ready_database(directory, 20000);
  set_age(directory.backup(), std::chrono::hours(7));
  const auto before = fs::last_write_time(directory.backup());
  database_dirty() = true;
  StorageWriterLock writer;
  std::atomic<bool> closing{false};
  std::thread waiting_writer;
  std::atomic<bool> writer_got_lock{false};
  int calls = 0;
  // The third call starts the writer and spins until it is counted as waiting, so the question
  // asked right after must see it. closing stays false throughout, which leaves the writer as the
  // reason to give way.
  auto defer = [&] {
    if (++calls == 3) {  // inside the copy: a writer arrives and starts waiting
      waiting_writer = std::thread([&] {
        auto guard = writer.lock();
        writer_got_lock = guard.has_value();
      });
      while (writers_waiting() == 0) std::this_thread::yield();
    }
    return backup_should_defer(closing);
  };
  auto attempt = locked_periodic_backup(directory.path(), writer, defer);
  ASSERT_TRUE(waiting_writer.joinable()) << "the copy finished before the writer arrived";
  // The join can finish only because the backup has already returned and released the lock. It
  // also comes before the assertions that may leave the test, since destroying a joinable thread
  // ends the program.
  waiting_writer.join();
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().code, "storage-backup-deferred");
  EXPECT_TRUE(writer_got_lock.load());
  EXPECT_EQ(fs::last_write_time(directory.backup()), before);
  // An abandoned backup must leave the database marked dirty, so that a later pass tries again.
  EXPECT_TRUE(database_dirty().load());
  EXPECT_FALSE(temporary_files_left(directory.path()));
}

TEST(BackupOwner, BacksUpOnlyAnIdleDirtyDatabaseWithADueBackup) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  StorageCell cell;
  std::atomic<bool> closing{false};
  StorageWriterLock writer;
  ASSERT_TRUE(install_storage_state(cell, 1, StorageState::with(directory.storage()), closing));
  set_age(directory.backup(), std::chrono::hours(7));
  note_database_write();
  // The base for the simulated clock: each case passes written + idle_ms as the current time, so
  // 120,000 ms of idleness needs no waiting.
  const std::uint64_t written = last_write_ms().load();
  const struct {
    const char* name;
    bool dirty, viewing;
    std::uint64_t idle_ms;
    PeriodicBackup expected;
  } cases[] = {
      {"clean", false, false, 200'000, PeriodicBackup::Skipped},
      {"viewing", true, true, 200'000, PeriodicBackup::Skipped},
      {"written 119,999 ms ago", true, false, 119'999, PeriodicBackup::Skipped},
      {"idle and due", true, false, 120'000, PeriodicBackup::Done},
      {"backup now recent", true, false, 200'000, PeriodicBackup::Skipped},
  };
  // The cases share one database and their order matters. The first three must leave the
  // seven-hour-old backup alone so that the fourth finds it due; the fourth renews it, so the
  // fifth is skipped although it is dirty and idle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database_dirty() = c.dirty;
    viewing_active() = c.viewing;
    auto pass = backup_owner_pass(cell, closing, writer, written + c.idle_ms);
    ASSERT_TRUE(pass.has_value()) << pass.error().code;
    EXPECT_EQ(*pass, c.expected);
    if (c.expected == PeriodicBackup::Done) {
      EXPECT_FALSE(database_dirty().load());  // cleared by the backup it took
    }
  }
  // Process-wide, so it is put back for the tests that follow.
  viewing_active() = false;
}

TEST(WriterLock, PollingAsksTheAdmissionBeforeAndAfterTakingTheLock) {
  StorageWriterLock writer;
  EXPECT_EQ(writer.lock_polling([] { return Result<void>(fail("application-closing")); })
                .error()
                .code,
            "application-closing");
  // The first call admits the writer and the second, made with the lock already taken, refuses it.
  // The lock must then be given back, which the try_lock below proves, and the waiting count must
  // return to zero.
  int calls = 0;
  auto after = writer.lock_polling([&]() -> Result<void> {
    if (++calls == 2) return fail("canceled");
    return {};
  });
  EXPECT_EQ(after.error().code, "canceled");
  EXPECT_TRUE(writer.try_lock().has_value());  // released again
  EXPECT_EQ(writers_waiting(), 0);
}

// The 1 GiB cap works through max_page_count; a smaller cap set inside the write shows the same
// full-database failure without filling a disk.
TEST(FullDatabase, ReportsStorageFullAndKeepsDatabaseAndBackup) {
  ScratchDirectory directory;
  testing::make_ready_database(directory, 50);
  // Removed so that the gate takes a new backup before the action runs. That backup holds the 50
  // rows and nothing of the failed insert.
  fs::remove(directory.backup());
  auto written = run_gated_write<int>(
      directory.storage(), {}, kBusySeconds, [](Connection& connection) -> Result<int> {
        // Allows two pages beyond the present size. The insert needs 50 x 100,000 = 5,000,000
        // bytes, while two pages hold at most 131,072 even at the largest SQLite page size of
        // 65,536, so it must run out of space.
        if (auto capped = connection.execute_batch(
                "PRAGMA max_page_count=" +
                std::to_string(*read_page_count(connection) + 2) + ";");
            !capped) {
          return storage_failure(capped.error());
        }
        auto filled = connection.execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
            "INSERT INTO favorite SELECT 'big'||i, zeroblob(100000) FROM n");
        if (!filled) return storage_failure(filled.error());
        return 1;
      });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "sqlite-storage-full") << written.error().context;
  EXPECT_TRUE(sound(directory.database()));
  EXPECT_TRUE(sound(directory.backup()));
  for (const auto& file : {directory.database(), directory.backup()}) {
    auto connection = Connection::open(file, Connection::Mode::ReadOnly);
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM removed"), 50);
    // No row at all may remain, not even those inserted before the space ran out: the failed write
    // is undone as a whole.
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM favorite WHERE id GLOB 'big*'"), 0);
  }
}

}  // namespace
}  // namespace zorvex::database
