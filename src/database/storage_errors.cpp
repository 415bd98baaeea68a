/*
 * Translates SQLite failures into storage codes and keeps SQLite's message as the context. Both
 * mappings switch on the primary result code, so an extended code is treated like its family.
 */
#include "database/storage_errors.h"

#include <sqlite3.h>

namespace zorvex::database {
namespace {

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
// SQLITE_BUSY. Other kinds give -1, which matches no case and so reaches the default.
int primary(const SqliteFailure& failure) {
  return failure.kind == SqliteFailure::Kind::Storage ? (failure.sqlite_code & 0xFF) : -1;
}

}  // namespace

Error map_storage_error(const SqliteFailure& failure, const std::string& fallback) {
  switch (primary(failure)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error{"sqlite-busy", failure.message};
    case SQLITE_FULL:
      return Error{"sqlite-storage-full", failure.message};
    default:
      return Error{fallback, failure.message};
  }
}

Error storage_operation_error(const SqliteFailure& failure) {
  return map_storage_error(failure, "sqlite-operation-failed");
}

Error map_open_error(const SqliteFailure& failure) {
  switch (primary(failure)) {
    case SQLITE_BUSY:
      return Error{"sqlite-busy", failure.message};
    case SQLITE_LOCKED:
      return Error{"sqlite-locked", failure.message};
    case SQLITE_FULL:
      return Error{"sqlite-storage-full", failure.message};
    default:
      return Error{"sqlite-operation-failed", failure.message};
  }
}

}  // namespace zorvex::database
