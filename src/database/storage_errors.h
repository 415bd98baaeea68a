// How SQLite failures become the storage codes every caller reports: a busy or locked database
// is "sqlite-busy", a full disk (or the 1 GiB cap) "sqlite-storage-full", anything else the
// caller's own default code.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

// The shared mapping: busy or locked → "sqlite-busy", full → "sqlite-storage-full", every other
// failure (a missing row included) → `fallback`. The context keeps SQLite's message.
Error map_storage_error(const SqliteFailure& failure, const std::string& fallback);

// map_storage_error with "sqlite-operation-failed".
Error storage_operation_error(const SqliteFailure& failure);

// The opener's finer mapping: busy → "sqlite-busy", locked → "sqlite-locked", full →
// "sqlite-storage-full", else "sqlite-operation-failed".
Error map_open_error(const SqliteFailure& failure);

// The adapter every plain storage statement uses: success passes through, a failure becomes
// map_storage_error with `fallback` ("sqlite-operation-failed" unless the area names its own).
template <class T>
Result<T> map_sqlite_failed(SqlResult<T> result, std::string_view fallback = "sqlite-operation-failed") {
  if (result) return Result<T>(std::move(result).value());
  return std::unexpected(map_storage_error(result.error(), std::string(fallback)));
}
inline Result<void> map_sqlite_failed(SqlResult<void> result, std::string_view fallback = "sqlite-operation-failed") {
  if (result) return {};
  return std::unexpected(map_storage_error(result.error(), std::string(fallback)));
}

// Convenience for Result-returning code: the mapped failure as an unexpected value.
inline std::unexpected<Error> storage_failure(const SqliteFailure& failure) {
  return std::unexpected(storage_operation_error(failure));
}

}  // namespace zorvex::database
