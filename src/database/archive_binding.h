// The main database's side of the archive library binding. From schema version 17 the archive
// library lives in its own database; the main database keeps one row naming the library it
// belongs to (`archive_authority_binding_v1`), and the library's authority record names it back.
// Everything about the library itself (its files, lock, record, digests and repair) belongs to
// the archive library store, which the storage start-up reaches through ArchiveLibraryContext.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

// The library's authority record as the start-up sequences it.
struct ArchiveAuthority {
  std::string binding;          // the library's binding as compact JSON (at most 2048 bytes)
  std::string imported_digest;  // the domain digest of the legacy archive data it was made from
  bool active = false;          // the main database has accepted it
  friend bool operator==(const ArchiveAuthority&, const ArchiveAuthority&) = default;
};

// What the library store makes of the bound library at the end of start-up; the ready storage
// keeps it unchanged for every later library operation. Opaque to the engine.
class BoundArchiveLibrary {
 public:
  virtual ~BoundArchiveLibrary() = default;
};

// What bootstrap and the migrations need of the archive library. Implementations are used from
// the storage start-up job only (one thread at a time).
class ArchiveLibraryContext {
 public:
  virtual ~ArchiveLibraryContext() = default;
  // The library's lock, exclusive and without waiting, held by the storage preparation from
  // before the directory check until release_preparation_lock. Errors:
  // "archive-library-storage-busy", "archive-library-storage-failed", "storage-link-refused".
  virtual Result<void> lock_for_preparation(const std::filesystem::path& data_directory) = 0;
  virtual void release_preparation_lock() = 0;
  // Errors: "archive-library-root-mismatch" when the directory is not the locked root.
  virtual Result<void> check_root(const std::filesystem::path& data_directory) = 0;
  // The authority record, absent when no library was ever made for this directory.
  // Errors: "archive-library-repair-required", "archive-library-storage-failed".
  virtual Result<std::optional<ArchiveAuthority>> read_authority() = 0;
  // Makes (or adopts) the library from the archive tables of a version-16 main database and
  // records it "prepared". Errors: "archive-library-repair-required", the library's codes.
  virtual Result<ArchiveAuthority> migrate_library(Connection& main) = 0;
  // Proves the library sound and bound to the record. Errors: "archive-library-repair-required"
  // and the library's codes.
  virtual Result<void> ensure_library(const ArchiveAuthority& authority) = 0;
  // Turns the record "active" once the main database's row holds its binding.
  virtual Result<void> bind_authority(const ArchiveAuthority& authority, Connection& main) = 0;
  // The final check after the migrations, given the binding text of the main database's row: an
  // "active" record with that binding and a sound library. Answers what the ready storage keeps.
  virtual Result<std::shared_ptr<const BoundArchiveLibrary>> check_authority_binding(const std::string& binding) = 0;
  // The domain digest of the legacy archive tables still inside a version-16 main database.
  virtual Result<std::string> legacy_domain_digest(Connection& main) = 0;
};

// Reads and validates `archive_authority_binding_v1`: exactly the table text of version 17, one
// row of format 1, and none of the fourteen archive tables left. Returns its binding text.
// Errors: "archive-library-repair-required", "sqlite-operation-failed" (and busy/full forms).
Result<std::string> ensure_archive_authority_binding(Connection& main);

// Whether a main database belongs to the authority record: its binding row at 17 and later; at
// 16 an accepted record, or legacy data with the record's digest. Errors: mapped storage codes
// and the codes of the functions above.
Result<bool> check_archive_binding(Connection& main, const ArchiveAuthority& authority,
                                   ArchiveLibraryContext& archive);

}  // namespace zorvex::database
