// The archive library's start-up: moving the archive data of a version-16 main database into a
// new "archive.sqlite3" with its copy, adopting the files of an interrupted move, proving the
// library sound against its Binding (ensure), and turning the authority record "active" once
// the main database holds the binding (bind). ArchiveLibrary is what the storage start-up
// drives through database::ArchiveLibraryContext; it holds the exclusive library lock of the
// preparation. Read archive_library_types.h, archive_library_files.h and archive_authority.h
// first; archive_library_operations.h is how everything after start-up reaches the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "archives/archive_library_store/archive_authority.h"
#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "database/archive_binding.h"

namespace zorvex::archives {

// Errors: "archive-library-schema-unsupported" (not version 16), "archive-library-repair-required",
// "archive-library-integrity-failed", "archive-library-storage-failed", the schema, domain,
// repair and record codes, the check's code.
Result<Binding> migrate_archive_library(database::Connection& main, const ArchiveLibraryLock& lock,
                                        const std::filesystem::path& data_directory, const LibraryCheck& check);
// The record must exist and carry `binding`; then the library is validated against it.
Result<void> ensure_archive_library(const ArchiveLibraryLock& lock, const std::filesystem::path& data_directory,
                                    const Binding& binding, const LibraryCheck& check);
// Turns a "prepared" record "active" once the main database's binding row (when there is one)
// equals it; an "active" record is left as it is.
Result<void> bind_archive_authority(const ArchiveLibraryLock& lock, const std::filesystem::path& data_directory,
                                    const Binding& binding, database::Connection& main, const LibraryCheck& check);
// The start-up's final check: the binding valid, the "active" record carrying it and the library
// proven sound against it under the start-up's lock (the cached validation when nothing changed
// since). Answers the handle every later library operation takes; a failure empties the lock's
// validation cache. Errors: "archive-library-integrity-failed", "archive-library-repair-required",
// the record's, the validation's and the check's codes.
Result<ArchiveLibraryHandle> check_archive_authority_binding(const ArchiveLibraryLock& lock,
                                                             const std::filesystem::path& data_directory,
                                                             const Binding& binding, const LibraryCheck& check);
bool any_library_file_exists(const std::filesystem::path& directory, const std::vector<std::string_view>& names);

class ArchiveLibrary final : public database::ArchiveLibraryContext {
 public:
  explicit ArchiveLibrary(std::filesystem::path data_directory) : data_directory_(std::move(data_directory)) {}

  Result<void> lock_for_preparation(const std::filesystem::path& data_directory) override;
  void release_preparation_lock() override { lock_.reset(); }
  Result<void> check_root(const std::filesystem::path& data_directory) override;
  Result<std::optional<database::ArchiveAuthority>> read_authority() override;
  Result<database::ArchiveAuthority> migrate_library(database::Connection& main) override;
  Result<void> ensure_library(const database::ArchiveAuthority& authority) override;
  Result<void> bind_authority(const database::ArchiveAuthority& authority, database::Connection& main) override;
  Result<std::shared_ptr<const database::BoundArchiveLibrary>> check_authority_binding(
      const std::string& binding) override;
  Result<std::string> legacy_domain_digest(database::Connection& main) override;

  std::filesystem::path database() const {
    return data_directory_ / kArchiveLibraryDirectory / kArchiveDatabaseName;
  }

 private:
  Result<const ArchiveLibraryLock*> held() const;
  std::filesystem::path data_directory_;
  std::optional<ArchiveLibraryLock> lock_;
};

}  // namespace zorvex::archives
