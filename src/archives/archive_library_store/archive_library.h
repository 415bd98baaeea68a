// The archive library's own database "archive-library-v1/archive.sqlite3" and its authority
// record, as far as the main database's start-up needs them: reading the record, moving the
// archive tables of a version-16 main database into the library, and checking that library and
// main database still belong together. Read archive_library.h first; the library's titles,
// files, bookmarks and downloads join this module later. Used by the storage start-up job only.
#pragma once

#include <filesystem>

#include "database/archive_binding.h"

namespace zorvex::archives {

inline constexpr const char* kArchiveLibraryDirectory = "archive-library-v1";
inline constexpr const char* kArchiveDatabaseName = "archive.sqlite3";

class ArchiveLibrary final : public database::ArchiveLibraryContext {
 public:
  explicit ArchiveLibrary(std::filesystem::path data_directory)
      : data_directory_(std::move(data_directory)) {}

  Result<FileLock> lock_for_preparation(const std::filesystem::path& data_directory) override;
  Result<void> check_root(const std::filesystem::path& data_directory) override;
  Result<std::optional<database::ArchiveAuthority>> read_authority() override;
  Result<void> migrate_library(database::Connection& main) override;
  Result<void> ensure_library(const database::ArchiveAuthority& authority) override;
  Result<void> bind_authority(database::Connection& main) override;
  Result<void> check_authority_binding() override;

  std::filesystem::path database() const {
    return data_directory_ / kArchiveLibraryDirectory / kArchiveDatabaseName;
  }

 private:
  std::filesystem::path data_directory_;
};

}  // namespace zorvex::archives
