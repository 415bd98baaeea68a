// The verified backup "zorv.sqlite3.backup" and the gate that writes pass before they change
// anything. When the backup is missing or at least six hours old, the gate copies the database
// into a temporary file, has the copy verified on the "zorv-backup-verifier" thread, and only
// then moves it over the old backup; a recent backup costs one metadata read. A write never runs
// when its gate fails: the gate's code is the write's result.
//
// Called on a blocking worker with the storage writer lock held (or by the start-up job before
// storage is installed), so at most one gate backup runs at a time. The bookkeeping below is
// process-wide and lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

// Success, or the code that stops the operation. An empty function never stops it.
using InterruptCheck = std::function<Result<void>()>;

enum class BackupMode {
  ByAge,    // back up only when due; announce the write on success
  Startup,  // always back up; announce nothing, clear database_dirty after success
};

// Age of a file since its last modification; none when it cannot be read, is a directory or
// a symbolic link, or is empty; zero when the modification time lies in the future.
std::optional<std::chrono::nanoseconds> database_file_age(const std::filesystem::path& path);

// True when the age is none or more than 21,599 whole seconds.
bool backup_is_due(const std::filesystem::path& backup);

// The gate. `root` is the data directory; `source` the caller's read-write connection to
// "zorv.sqlite3" with no transaction open.
// Errors: the check's code, "storage-link-refused", "sqlite-backup-failed",
// "sqlite-verification-worker-failed", the verifier's codes ("sqlite-integrity-failed", ...),
// "sqlite-operation-failed" and its busy/full forms, the opener's codes.
Result<void> backup_and_verify_database(const std::filesystem::path& root, Connection& source,
                                        const InterruptCheck& check,
                                        BackupMode mode = BackupMode::ByAge);

// Copies `source` into `destination` with the online backup API in steps of 64 pages inside a
// read transaction on the source, asking `check` before and after each step. Never verifies.
// Errors: the check's code; "sqlite-operation-failed" (busy, locked, negative page count, too
// many steps); storage codes.
Result<void> copy_database_online(Connection& source, Connection& destination,
                                  const InterruptCheck& check);

// Process-wide bookkeeping shared with the periodic backup.
std::atomic<bool>& database_dirty();
std::atomic<std::uint64_t>& last_write_ms();
// Marks a write as about to happen: dirty, and the current time in `last_write_ms`.
void note_database_write();

}  // namespace zorvex::database
