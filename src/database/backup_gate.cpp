/*
 * Copies the live database into a verified backup before a write may go ahead, and tracks when the
 * database was last written. backup_and_verify_database decides from the backup's age;
 * take_verified_backup then copies into a temporary file, verifies it, syncs it and moves it over
 * the old backup, in that order. The caller's check is asked between these phases, so a stop
 * before the move leaves the old backup in place. The gate touches the dirty flag and the last
 * write time only after it has succeeded.
 */
#include "database/backup_gate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "database/backup_verifier.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

constexpr std::int64_t kBackupMaxAgeSeconds = 21'599;
constexpr int kPagesPerStep = 64;

Result<void> ask(const InterruptCheck& check) { return check ? check() : Result<void>{}; }

std::unexpected<Error> operation_failed(std::string context) {
  return fail("sqlite-operation-failed", std::move(context));
}

// Adds one sample of `kind` when it goes, whatever path the caller takes.
using PhaseTimer = ScopedTiming;

struct BackupHandle {
  sqlite3_backup* handle;
  ~BackupHandle() {
    // Covers the early returns of copy_steps. The normal path finishes the backup by hand and
    // nulls the handle, so it is not finished twice.
    if (handle) sqlite3_backup_finish(handle);
  }
};

Result<void> copy_steps(Connection& source, Connection& destination, std::int64_t pages,
                        const InterruptCheck& check) {
  BackupHandle backup{sqlite3_backup_init(destination.handle(), "main", source.handle(), "main")};
  if (!backup.handle) {
    return std::unexpected(storage_operation_error(
        destination.last_failure(sqlite3_errcode(destination.handle()))));
  }
  // At least one step; one spare step beyond the pages counted at the start.
  const std::int64_t steps = (pages + (kPagesPerStep - 1) + (pages == 0 ? 1 : 0)) / kPagesPerStep;
  for (std::int64_t i = 0;; ++i) {
    // With 65 pages, steps is (65 + 63) / 64 = 2, so i may be 0, 1 and 2: two steps for the pages
    // and one spare. With 0 pages the extra 1 gives 64 / 64 = 1. A copy that is still not done
    // fails here instead of looping on.
    if (i > steps) return operation_failed("backup needed more steps than pages");
    if (auto checked = ask(check); !checked) return checked;
    const int status = sqlite3_backup_step(backup.handle, kPagesPerStep);
    // Not retried: a busy or locked database fails the copy at once.
    if (status == SQLITE_BUSY || status == SQLITE_LOCKED) return operation_failed("busy during copy");
    if (status != SQLITE_OK && status != SQLITE_DONE) {
      return std::unexpected(storage_operation_error(
          SqliteFailure{SqliteFailure::Kind::Storage, status, -1, sqlite3_errstr(status)}));
    }
    // Asked before the test for SQLITE_DONE, so a stop that arrives during the last step still
    // fails the copy.
    if (auto checked = ask(check); !checked) return checked;
    if (status == SQLITE_DONE) break;
  }
  // Finished by hand because the destructor drops the result, and an error here must fail the
  // copy.
  const int finished = sqlite3_backup_finish(backup.handle);
  backup.handle = nullptr;
  if (finished != SQLITE_OK) {
    return std::unexpected(storage_operation_error(
        SqliteFailure{SqliteFailure::Kind::Storage, finished, -1, sqlite3_errstr(finished)}));
  }
  return {};
}

// The gate's copy: a verified copy moved over the backup, so the backup is never a half copy.
Result<void> take_verified_backup(const std::filesystem::path& root, Connection& source,
                                  const InterruptCheck& check) {
  const auto backup = root / std::string(kBackupFileName);
  if (auto checked = ensure_no_storage_links(backup); !checked) return checked;
  auto copy = TemporaryFile::create(root);
  if (!copy) return fail("sqlite-backup-failed", copy.error().context);
  {
    // Declared before the connection and so destroyed after it: the sample includes closing the
    // destination, which happens before verify_copy gets the path.
    PhaseTimer timer(TimingKind::Copy);
    auto destination = open_main_database(copy->path(), false, 2);
    if (!destination) return std::unexpected(destination.error());
    if (auto copied = copy_database_online(source, *destination, check); !copied) return copied;
  }
  if (auto checked = ask(check); !checked) return checked;
  auto verified = verify_copy(copy->path(), [&]() -> std::optional<Error> {
    if (auto checked = ask(check); !checked) return checked.error();
    return std::nullopt;
  });
  if (!verified) return verified;
  if (auto checked = ask(check); !checked) return checked;
  {
    // Synced before the move, so the backup's name does not come to stand for content still
    // waiting to reach the disk.
    PhaseTimer timer(TimingKind::Sync);
    if (auto synced = copy->sync(); !synced) {
      return fail("sqlite-backup-failed", synced.error().context);
    }
  }
  if (auto checked = ask(check); !checked) return checked;
  PhaseTimer timer(TimingKind::Replace);
  if (auto moved = copy->move_over(backup); !moved) {
    return fail("sqlite-backup-failed", moved.error().context);
  }
  return {};
}

}  // namespace

std::atomic<bool>& database_dirty() {
  // Set at start: the first idle cycle backs up when the existing backup is missing or old.
  static std::atomic<bool> dirty{true};
  return dirty;
}

std::atomic<std::uint64_t>& last_write_ms() {
  static std::atomic<std::uint64_t> last{0};
  return last;
}

void note_database_write() {
  database_dirty().store(true);
  const std::int64_t now = unix_time_ms();
  last_write_ms().store(now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

std::optional<std::chrono::nanoseconds> database_file_age(const std::filesystem::path& path) {
  struct stat info {};
  // lstat judges a link itself, not its target. A link therefore has no age, counts as due, and is
  // left to ensure_no_storage_links to refuse.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_size == 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
}

bool backup_is_due(const std::filesystem::path& backup) {
  const auto age = database_file_age(backup);
  // The age is cut to whole seconds first: 21,599.9 s becomes 21,599 and is not due, while
  // 21,600.0 s is.
  return !age || std::chrono::duration_cast<std::chrono::seconds>(*age).count() >
                     kBackupMaxAgeSeconds;
}

Result<void> copy_database_online(Connection& source, Connection& destination,
                                  const InterruptCheck& check) {
  auto transaction = Transaction::begin(source, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(storage_operation_error(transaction.error()));
  // BEGIN DEFERRED takes no snapshot by itself; this first read does, so the page count and the
  // pages copied below come from one state.
  if (auto counted = query_value<std::int64_t>(source, "SELECT count(*) FROM sqlite_schema");
      !counted) {
    return std::unexpected(storage_operation_error(counted.error()));
  }
  auto pages = read_page_count(source);
  if (!pages) return std::unexpected(storage_operation_error(pages.error()));
  if (*pages < 0) return operation_failed("negative page count");
  if (auto checked = ask(check); !checked) return checked;
  if (auto copied = copy_steps(source, destination, *pages, check); !copied) return copied;
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(storage_operation_error(committed.error()));
  }
  return {};
}

Result<void> backup_and_verify_database(const std::filesystem::path& root, Connection& source,
                                        const InterruptCheck& check, BackupMode mode) {
  const auto backup = root / std::string(kBackupFileName);
  if (mode == BackupMode::ByAge && !backup_is_due(backup)) {
    if (auto checked = ask(check); !checked) return checked;
    note_database_write();
    return {};
  }
  if (auto checked = ask(check); !checked) return checked;
  Result<void> taken;
  {
    PhaseTimer timer(TimingKind::Backup);
    taken = take_verified_backup(root, source, check);
  }
  if (!taken) return taken;
  // Cleared first, then set again in ByAge mode for the write about to follow. The other way
  // round, that write would lose its dirty mark.
  database_dirty().store(false);
  if (mode == BackupMode::ByAge) note_database_write();
  return {};
}

}  // namespace zorvex::database
