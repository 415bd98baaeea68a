/*
 * Gives library operations their ground: a locked data directory, a checked and configured SQLite
 * connection, and the steps that put a finished file in place. The lock comes first, because the
 * root resolved under it is what check_archive_library_root later compares against. SQLite
 * failures pass through map_archive_library_error, while file system failures become the storage
 * code where they occur. Library paths are tested for links before they are opened or replaced.
 */
#include "archives/archive_library_store/archive_library_files.h"

#include <system_error>

#include "common/hex.h"
#include "database/connections.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::SqliteFailure;

// SQLite's primary result codes; the C header stays inside the storage engine.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADatabase = 26;

Result<void> refuse_links(const fs::path& path) { return database::ensure_no_storage_links(path); }

}  // namespace

Result<ArchiveLibraryLock> lock_archive_library(const fs::path& data_directory, LibraryAccess access,
                                                std::chrono::milliseconds timeout, const LibraryCheck& check) {
  // The caller may already have given up, so this runs before the file system is touched.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto refused = refuse_links(data_directory); !refused) return std::unexpected(refused.error());
  std::error_code error;
  if (!fs::is_directory(data_directory, error)) return library_storage_failed(data_directory.string());
  const fs::path path = data_directory / kArchiveLibraryLockName;
  if (auto refused = refuse_links(path); !refused) return std::unexpected(refused.error());
  const LockMode mode = access == LibraryAccess::Shared ? LockMode::Shared : LockMode::Exclusive;
  // Both codes and the check go into lock_file, so its error can be handed back unchanged below.
  auto file = lock_file({path, mode, timeout, "archive-library-storage-busy", "archive-library-storage-failed", check});
  if (!file) return std::unexpected(file.error());
  // The wait may have lasted up to the whole timeout, so the caller is asked again. Returning here
  // drops the local file and with it the lock.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // Swapped for a link between the open and the lock: not ours to trust.
  if (auto refused = refuse_links(path); !refused) return std::unexpected(refused.error());
  fs::path root = fs::canonical(data_directory, error);
  if (error) return library_storage_failed(error.message());
  ArchiveLibraryLock lock;
  lock.root = std::move(root);
  lock.file = std::move(*file);
  lock.shared = access == LibraryAccess::Shared;
  return lock;
}

Error map_archive_library_error(const SqliteFailure& failure) {
  std::string code = "archive-library-storage-failed";
  if (failure.kind == SqliteFailure::Kind::Storage) {
    // Extended result codes keep the primary code in their low byte, so the mask folds them
    // together: 517 (busy, snapshot) & 0xFF gives 5 and is reported as busy. Primary codes without
    // a case keep the storage code set above.
    switch (failure.sqlite_code & 0xFF) {
      case kSqliteBusy:
      case kSqliteLocked:
        code = "archive-library-storage-busy";
        break;
      case kSqliteCorrupt:
      case kSqliteNotADatabase:
        code = "archive-library-integrity-failed";
        break;
      case kSqliteFull:
        code = "archive-library-disk-full";
        break;
      default:
        break;
    }
  }
  return Error{std::move(code), failure.message};
}

std::unexpected<Error> library_failure(const SqliteFailure& failure) {
  return std::unexpected(map_archive_library_error(failure));
}

// Tests the path, opens it, then applies the settings. They belong to the connection and not to
// the file, so each open has to set them again, and a failed setting fails the open.
Result<Connection> open_archive_library_connection(const fs::path& path, bool create, bool read_only) {
  if (auto refused = refuse_links(path); !refused) return std::unexpected(refused.error());
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!error && fs::exists(status)) {
    if (fs::is_directory(status)) return fail("archive-library-limit", "directory " + path.string());
    const auto size = fs::file_size(path, error);
    // Exactly 134,217,728 bytes still passes; one byte more is refused before SQLite opens the
    // file.
    if (error || size > kArchiveCopyLimit) return fail("archive-library-limit", path.string());
  }
  // read_only wins over create: with both true the file is opened read-only and is not made.
  const auto mode = read_only ? Connection::Mode::ReadOnly
                    : create  ? Connection::Mode::Create
                              : Connection::Mode::ReadWrite;
  auto connection = Connection::open(path, mode);
  if (!connection) return library_failure(connection.error());
  if (auto set = connection->set_busy_timeout_ms(2000); !set) return library_failure(set.error());
  if (auto set = connection->execute_batch("PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA cache_size=-2048;");
      !set) {
    return library_failure(set.error());
  }
  // With 4,096-byte pages the cap equals kArchiveCopyLimit, so a writer can't grow the file beyond
  // what the next open accepts. Reaching the cap gives SQLite's full code, which is mapped to the
  // disk-full code.
  const std::string_view role = read_only ? "PRAGMA query_only=ON;" : "PRAGMA synchronous=EXTRA;PRAGMA max_page_count=32768;";
  if (auto set = connection->execute_batch(role); !set) return library_failure(set.error());
  return std::move(*connection);
}

Result<TemporaryFile> create_archive_temp_file(const fs::path& directory) {
  auto file = TemporaryFile::create(directory);
  if (!file) return library_storage_failed(file.error().context);
  return std::move(*file);
}

Result<void> persist_archive_file(TemporaryFile file, const fs::path& destination) {
  if (auto refused = refuse_links(destination); !refused) return refused;
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // destination's name on incomplete data.
  if (auto synced = file.sync(); !synced) return library_storage_failed(synced.error().context);
  if (!destination.has_parent_path()) return library_storage_failed("no parent directory");
  if (auto moved = file.move_over(destination); !moved) return library_storage_failed(moved.error().context);
  return {};
}

Result<void> check_archive_library_root(const ArchiveLibraryLock& lock, const fs::path& path) {
  if (auto refused = refuse_links(path); !refused) return refused;
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return library_storage_failed(error.message());
  auto a = resolved.begin();
  auto b = lock.root.begin();
  // Compares the resolved paths component by component, stopping at the end of the shorter one.
  for (; a != resolved.end() && b != lock.root.end(); ++a, ++b) {
    if (*a != *b) return fail("archive-library-root-mismatch", resolved.string());
  }
  // Both must end together. For root /data and path /data/x the loop finds no difference, but a
  // still points at x, so the path is refused.
  if (a != resolved.end() || b != lock.root.end()) return fail("archive-library-root-mismatch", resolved.string());
  return {};
}

Result<fs::path> archive_library_directory(const fs::path& data_directory, bool create) {
  const fs::path directory = data_directory / kArchiveLibraryDirectory;
  if (auto refused = refuse_links(directory); !refused) return std::unexpected(refused.error());
  std::error_code error;
  auto status = fs::symlink_status(directory, error);
  // An existing entry is left alone even with create set. create_directory makes one level only,
  // so the data directory itself must already exist.
  if (create && (error || !fs::exists(status))) {
    error.clear();
    fs::create_directory(directory, error);
    if (error) return library_storage_failed(error.message());
    // The earlier status describes the missing entry, so it is read again before the type test.
    status = fs::symlink_status(directory, error);
  }
  // A plain file under this name ends here too, as does a missing directory when create is false.
  if (error || !fs::is_directory(status)) return fail("archive-library-repair-required", "no library directory");
  return directory;
}

Result<std::string> new_archive_token() {
  auto token = random_lower_hex(32);
  if (!token) return library_storage_failed("random source");
  return std::move(*token);
}

bool has_journal_files(const fs::path& copy) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = copy;
    side += suffix;
    std::error_code error;
    // symlink_status doesn't follow links, so a dangling link with such a name also counts as
    // present.
    if (fs::exists(fs::symlink_status(side, error))) return true;
  }
  return false;
}

}  // namespace zorvex::archives
