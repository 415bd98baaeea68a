// Per-operation connection runners: how every storage action gets its own connection and its own
// transaction. A read opens "zorv.sqlite3" read-only and, where its reads must agree, runs them
// in one "BEGIN DEFERRED" snapshot; a write opens it read-write, passes the backup gate, and runs
// "BEGIN IMMEDIATE" … "COMMIT", asking the interrupt check before and after every step that can
// wait. Connections are closed (an open transaction rolled back) on every path.
//
// The caller has passed admission and holds the storage read lock, and for gated writes the
// storage writer lock. The areas call these with their own actions, which keep their own codes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/storage_cell.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::database {

inline constexpr int kBusySeconds = 2;
inline constexpr int kLongBusySeconds = 30;  // scans, snapshots, catalog applies, channel checks

inline Result<void> ask_check(const InterruptCheck& check) {
  return check ? check() : Result<void>{};
}

// How a snapshot's BEGIN or COMMIT failure is reported (the storage core's mapping by default;
// the guide area drops the SQLite error for "guide-database-operation-failed").
using SnapshotErrorMap = std::function<Error(const SqliteFailure&)>;
inline Error core_snapshot_error(const SqliteFailure& failure) {
  return storage_operation_error(failure);
}

// Runs `action(connection)` inside one read snapshot on a fresh read-only connection.
template <class T>
Result<T> run_read_snapshot(const ReadyStorage& storage, int busy_seconds,
                            const std::function<Result<T>(Connection&)>& action,
                            const SnapshotErrorMap& map_error = core_snapshot_error) {
  auto connection = open_main_database(storage.root.database(), true, busy_seconds);
  if (!connection) return std::unexpected(connection.error());
  auto snapshot = Transaction::begin(*connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(map_error(snapshot.error()));
  auto result = action(*connection);
  if (!result) return result;
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(map_error(committed.error()));
  }
  return result;
}

// BEGIN IMMEDIATE, `body`, the check, COMMIT on an open read-write connection. A failure of
// BEGIN or COMMIT maps to "sqlite-busy", "sqlite-storage-full" or "sqlite-operation-failed";
// the body's and the check's codes pass unchanged, and the transaction is rolled back.
template <class T>
Result<T> run_write_transaction(Connection& connection, const InterruptCheck& check,
                                const std::function<Result<T>(Connection&)>& body) {
  auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return storage_failure(transaction.error());
  auto result = body(connection);
  if (!result) return result;
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (auto committed = transaction->commit(); !committed) return storage_failure(committed.error());
  return result;
}

// The whole gated write: check; open read-write; the backup gate (with the check); check; the
// write transaction. Nothing is written when any step before COMMIT fails.
template <class T>
Result<T> run_gated_write(const ReadyStorage& storage, const InterruptCheck& check,
                          int busy_seconds, const std::function<Result<T>(Connection&)>& body) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto connection = open_main_database(storage.root.database(), false, busy_seconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *connection, check);
      !gated) {
    return std::unexpected(gated.error());
  }
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  return run_write_transaction<T>(*connection, check, body);
}

// The revision text rule: non-empty ASCII digits, no leading zero unless "0", at most
// 9223372036854775807. Returns the value, or nullopt.
std::optional<std::int64_t> parse_revision_text(std::string_view text);

}  // namespace zorvex::database
