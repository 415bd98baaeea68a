// The main database's side of the archive library binding. From schema version 17 the archive
// library lives in its own database; the main database keeps one row naming the library it
// belongs to, and the library keeps an authority record naming the main database. The library
// itself is reached through ArchiveLibraryContext, implemented by the archive library store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_lock.h"
#include "database/sqlite.h"

namespace zorvex::database {

// The archive library's record of which main database it belongs to.
struct ArchiveAuthority {
  std::string binding;              // at most 2048 bytes
  bool bound_before_v17 = false;    // the library was bound before the main database reached 17
  friend bool operator==(const ArchiveAuthority&, const ArchiveAuthority&) = default;
};

// What bootstrap and the migrations need of the archive library. Implementations are used from
// the storage start-up job only (one thread at a time).
class ArchiveLibraryContext {
 public:
  virtual ~ArchiveLibraryContext() = default;
  // The library's lock, exclusive and without waiting, held by the storage preparation from
  // before the directory check until it ends. Errors: "archive-library-storage-busy",
  // "archive-library-storage-failed", "storage-link-refused".
  virtual Result<FileLock> lock_for_preparation(const std::filesystem::path& data_directory) = 0;
  // Errors: "archive-library-root-mismatch" when the library belongs to another directory.
  virtual Result<void> check_root(const std::filesystem::path& data_directory) = 0;
  // The authority record, absent when no library was ever bound.
  // Errors: "archive-library-repair-required", "archive-library-storage-failed".
  virtual Result<std::optional<ArchiveAuthority>> read_authority() = 0;
  // Moves the archive tables of a version-16 main database into the library's own database and
  // writes the authority record. Errors: "archive-library-repair-required", storage codes.
  virtual Result<void> migrate_library(Connection& main) = 0;
  // Makes sure the library database exists and matches the record.
  // Errors: "archive-library-repair-required".
  virtual Result<void> ensure_library(const ArchiveAuthority& authority) = 0;
  // Completes the binding after version 17. Errors: "archive-library-repair-required".
  virtual Result<void> bind_authority(Connection& main) = 0;
  // The final check after the migrations. Errors: "archive-library-repair-required".
  virtual Result<void> check_authority_binding() = 0;
};

// Reads and validates `archive_authority_binding_v1`: exactly the table text of version 17 and
// one row of format 1. Returns its binding text.
// Errors: "archive-library-repair-required", "sqlite-operation-failed" (and busy/full forms).
Result<std::string> ensure_archive_authority_binding(Connection& main);

// The library domain digest of the archive data still inside a main database (versions 13 to
// 16): 64 lower-case hex digits of SHA-256 over the tag "archive-library-domain-v1" and every
// row of the fourteen archive tables that exist. Errors: "archive-library-integrity-failed".
Result<std::string> validate_archive_library_domain(Connection& main);

// Whether a main database belongs to the authority record. Errors: mapped storage codes and
// the codes of the two functions above.
Result<bool> check_archive_binding(Connection& main, const ArchiveAuthority& authority);

}  // namespace zorvex::database
