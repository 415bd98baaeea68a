// The verifier of backup copies and the periodic backup. A copy becomes "zorv.sqlite3.backup"
// only after the "zorv-backup-verifier" thread has opened it read-only and passed
// check_database_integrity. While it works, its progress handler asks the waiting thread at most
// once per 10 ms per phase whether to go on (the handshake), so a closing application, a
// cancelled request or a waiting writer stops it promptly. No verifier outlives the call that
// started it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

// Answers one handshake: nullopt to go on, or the code that stops the verification (it becomes
// the result, whatever the verifier then reports).
using HandshakeDecision = std::function<std::optional<Error>()>;

// Runs the verifier on `copy` and answers its handshakes with `decide`.
// Errors: the stop code; "sqlite-verification-worker-failed"; the verifier's codes (the
// opener's, "sqlite-integrity-failed", "sqlite-unsupported-schema", ...).
Result<void> verify_copy(const std::filesystem::path& copy, const HandshakeDecision& decide);

// True while the periodic backup must give way (closing, a waiting writer, viewing).
using DeferPredicate = std::function<bool()>;

// verify_copy answering with "storage-backup-deferred" once `defer` is true.
Result<void> verify_backup_copy(const std::filesystem::path& copy, const DeferPredicate& defer);

// The periodic backup of "zorv.sqlite3" in `root`: VACUUM INTO a temporary file under a
// progress handler that gives way to `defer`, verification, flush, move over the backup.
// Clears database_dirty on success; leaves everything as it was otherwise.
// Errors: "storage-link-refused", "storage-backup-deferred", "sqlite-backup-failed", the
// opener's and the verifier's codes.
Result<void> vacuum_into_backup(const std::filesystem::path& root, const DeferPredicate& defer);

}  // namespace zorvex::database
