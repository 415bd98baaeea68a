// Database connections of the storage engine. Every storage operation opens its own connection
// to "zorv.sqlite3" (or its backup, or a temporary copy), uses it for one action and closes it;
// there is no shared connection, and the one pool (ReadConnectionPool, for the catalog page
// query) hands each kept connection to one request at a time. Read this file first in this module, then
// storage_cell.h (who may use storage, and when) and write_runner.h (how a write runs).
//
// Openers hold no lock: callers have passed admission and hold the storage read lock or the
// writer lock as their operation requires. A returned connection belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

inline constexpr std::string_view kDatabaseFileName = "zorv.sqlite3";
inline constexpr std::string_view kBackupFileName = "zorv.sqlite3.backup";

// Fails with "storage-link-refused" when `path` or any existing ancestor is a symbolic link
// (read without following links); entries that cannot be read are skipped.
Result<void> ensure_no_storage_links(const std::filesystem::path& path);

// ensure_no_storage_links on the database path, then on it with "-journal", "-wal" and "-shm"
// appended. Errors: "storage-link-refused".
Result<void> check_sidecar_files(const std::filesystem::path& database);

// Opens an existing database (never creates one), read-only or read-write, with a busy time-out
// in whole seconds and "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;". A read-write
// connection also gets "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;", a checked page
// size (a power of two from 512 to 65,536) and a 1 GiB cap through max_page_count.
// Errors: "storage-link-refused", "sqlite-page-size-invalid", "sqlite-busy",
// "sqlite-storage-full", "sqlite-operation-failed". Nothing stays open on failure.
Result<Connection> open_main_database(const std::filesystem::path& path, bool read_only,
                                      int busy_seconds);

// The device and file number of the file at `path` now (following links), or nothing when it
// cannot be read: a replaced file (restore, recovery) has another.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path);

// Read-only open whose busy time-out is the requested one capped at 2 s; no writer settings.
// Errors: "storage-link-refused", "sqlite-busy", "sqlite-locked", "sqlite-storage-full",
// "sqlite-operation-failed".
Result<Connection> open_database_checked(const std::filesystem::path& path,
                                         std::chrono::nanoseconds busy_timeout);

// The busy time-out open_database_checked applies: the request, at most 2 s, in milliseconds.
int checked_busy_timeout_ms(std::chrono::nanoseconds requested);

// Read-only connections kept between requests, so SQLite's page cache outlives one request
// (a new connection reads every page it needs from the file again, about three times the warm
// cost of a catalog page). A kept connection is handed out only for the same path and the same
// file (device and inode, which stay unique while the kept connection holds the file open): a
// restore or a new database is moved over the path and so is another file, and a location
// change is another path; every kept connection of another file is closed. SQLite itself drops
// cached pages a later write made stale. The link checks run on every take.
class ReadConnectionPool {
 public:
  struct Lease {
    Connection connection;
    std::optional<std::pair<dev_t, ino_t>> file;  // none: not to be kept
  };

  explicit ReadConnectionPool(std::size_t capacity) : capacity_(capacity) {}

  // A kept connection of this file with the busy time-out set again, or a new one from
  // open_database_checked (same errors).
  Result<Lease> take(const std::filesystem::path& path, std::chrono::nanoseconds busy_timeout);

  // Keeps a lease whose request ended with no transaction open; closes it when the pool is full.
  void give_back(const std::filesystem::path& path, Lease lease);

  // Closes every kept connection.
  void clear();

  std::size_t kept() const;

 private:
  struct Kept {
    std::filesystem::path path;
    std::pair<dev_t, ino_t> file;
    Connection connection;
  };

  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t capacity_;
};

}  // namespace zorvex::database
