// The archive library's files in the data directory and the pieces every library operation
// stands on: the lock file "archive-library-v1.lock" (shared for reads, exclusive for writes
// and for the start-up preparation, across threads and processes), the connection opener with
// the library's settings, the mapping of SQLite failures to the library's codes, the replacing
// rename of a finished temporary file, the root check and the library directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "archives/archive_library_store/archive_library_types.h"
#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "database/sqlite.h"

namespace zorvex::archives {

inline constexpr std::string_view kArchiveLibraryLockName = "archive-library-v1.lock";
inline constexpr std::string_view kArchiveAuthorityName = "archive-authority-v1";
inline constexpr std::string_view kArchiveLibraryDirectory = "archive-library-v1";
inline constexpr std::string_view kArchiveDatabaseName = "archive.sqlite3";
inline constexpr std::string_view kArchiveBackupName = "archive.sqlite3.backup";
// 32,768 pages of 4,096 bytes.
inline constexpr std::uintmax_t kArchiveCopyLimit = 134'217'728;
inline constexpr std::int64_t kArchivePageLimit = 32'768;
inline constexpr std::chrono::milliseconds kArchiveLockTimeout{2000};

// The last successful validation of an exclusive holder and the fingerprint taken before it.
struct CachedValidation {
  ArchiveNamespaceState state;
  LibraryFingerprint fingerprint;
};

// Held for one operation (or the start-up preparation) and never shared between operations;
// dropping it closes the lock file, which releases the lock.
struct ArchiveLibraryLock {
  std::filesystem::path root;  // the data directory's final path, resolved under the lock
  FileLock file;
  bool shared = false;
  struct Cache {
    std::mutex mutex;
    std::optional<CachedValidation> entry;
  };
  std::unique_ptr<Cache> cache = std::make_unique<Cache>();
};

enum class LibraryAccess { Shared, Exclusive };

// Polls every 10 ms until `timeout` (0: exactly one attempt), calling `check` before every
// attempt and once more when granted. Errors: the check's code, "storage-link-refused",
// "archive-library-storage-busy", "archive-library-storage-failed".
Result<ArchiveLibraryLock> lock_archive_library(const std::filesystem::path& data_directory,
                                                LibraryAccess access, std::chrono::milliseconds timeout,
                                                const LibraryCheck& check = {});

// busy or locked → "archive-library-storage-busy"; corrupt or not a database →
// "archive-library-integrity-failed"; full → "archive-library-disk-full"; everything else, a
// missing row or a wrong type included → "archive-library-storage-failed".
Error map_archive_library_error(const database::SqliteFailure& failure);
std::unexpected<Error> library_failure(const database::SqliteFailure& failure);

// Opens one library file with the library's settings: busy time-out 2 s, foreign keys on,
// trusted schema off, a 2 MiB page cache; a writer also gets synchronous=EXTRA and the
// 32,768-page cap, a reader query_only. Errors: "storage-link-refused", "archive-library-limit"
// (a directory, a link, or more than 128 MiB), the mapped SQLite codes.
Result<database::Connection> open_archive_library_connection(const std::filesystem::path& path, bool create,
                                                             bool read_only);

// A new ".tmp" + six random characters file in `directory`.
// Errors: "archive-library-storage-failed".
Result<TemporaryFile> create_archive_temp_file(const std::filesystem::path& directory);

// Flushes the temporary file and renames it over `destination` with the directory flushed;
// on every failure the temporary file is deleted. Errors: "storage-link-refused",
// "archive-library-storage-failed".
Result<void> persist_archive_file(TemporaryFile file, const std::filesystem::path& destination);

// The final path of `path` must equal the root resolved under the lock.
// Errors: "storage-link-refused", "archive-library-storage-failed", "archive-library-root-mismatch".
Result<void> check_archive_library_root(const ArchiveLibraryLock& lock, const std::filesystem::path& path);

// D/"archive-library-v1", created when asked and missing.
// Errors: "storage-link-refused", "archive-library-storage-failed", "archive-library-repair-required".
Result<std::filesystem::path> archive_library_directory(const std::filesystem::path& data_directory, bool create);

// 32 random bytes as 64 lowercase hexadecimal digits. Errors: "archive-library-storage-failed".
Result<std::string> new_archive_token();

// True when "-journal", "-wal" or "-shm" exists beside the copy.
bool has_journal_files(const std::filesystem::path& copy);

}  // namespace zorvex::archives
