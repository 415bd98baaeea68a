#include "archives/archive_library_store/archive_library.h"

#include <string>
#include <system_error>

#include "archives/archive_library_store/archive_library_lock.h"
#include "common/atomic_file.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::Connection;

constexpr std::string_view kAuthorityTable =
    "CREATE TABLE archive_authority_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),format "
    "INTEGER NOT NULL CHECK(format=1),binding TEXT NOT NULL CHECK(length(CAST(binding AS "
    "BLOB))<=2048),bound_before_v17 INTEGER NOT NULL CHECK(bound_before_v17 IN(0,1)));";

std::unexpected<Error> repair_required(std::string context) {
  return fail("archive-library-repair-required", std::move(context));
}

// Creates the library's tables in `library` and copies the archive rows of the attached main
// database ("source") into them.
Result<void> fill_library(Connection& library, const std::string& binding) {
  for (auto batch : {database::schema::kArchiveCatalogVersion13,
                     database::schema::kArchiveRemovalVersion14,
                     database::schema::kArchiveBookmarkVersion15,
                     database::schema::kProviderCatalogVersion16, kAuthorityTable}) {
    if (auto made = library.execute_batch(batch); !made) return database::storage_failure(made.error());
  }
  if (auto cleared = library.execute_batch(
          "DELETE FROM archive_catalog_meta_v1;DELETE FROM archive_bookmark_meta_v1;");
      !cleared) {
    return database::storage_failure(cleared.error());
  }
  // Parents before children: the reverse of the order in which version 17 drops them.
  const auto& tables = database::schema::kArchiveTablesDroppedAt17;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    const std::string copy = "INSERT INTO main." + std::string(*it) + " SELECT * FROM source." +
                             std::string(*it) + ";";
    if (auto copied = library.execute_batch(copy); !copied) {
      return repair_required(copied.error().message);
    }
  }
  auto inserted = database::execute_with_params(
      library, "INSERT INTO archive_authority_v1 VALUES(1,1,?1,0)", {std::string_view(binding)});
  if (!inserted) return database::storage_failure(inserted.error());
  return {};
}

}  // namespace

Result<FileLock> ArchiveLibrary::lock_for_preparation(const fs::path& data_directory) {
  auto lock = lock_archive_library(data_directory, LockMode::Exclusive, std::chrono::milliseconds{0});
  if (!lock) return std::unexpected(lock.error());
  return std::move(lock->file);
}

Result<void> ArchiveLibrary::check_root(const fs::path& data_directory) {
  std::error_code error;
  if (data_directory == data_directory_ || fs::equivalent(data_directory, data_directory_, error)) {
    return {};
  }
  return fail("archive-library-root-mismatch", data_directory.string());
}

Result<std::optional<database::ArchiveAuthority>> ArchiveLibrary::read_authority() {
  std::error_code error;
  if (!fs::exists(database(), error)) {
    if (error) return fail("archive-library-storage-failed", error.message());
    return std::optional<database::ArchiveAuthority>{};
  }
  auto library = database::open_main_database(database(), true, 2);
  if (!library) return repair_required(library.error().code);
  auto row = database::query_row<std::string, bool>(
      *library,
      "SELECT binding,bound_before_v17 FROM archive_authority_v1 WHERE singleton=1 AND format=1");
  if (!row) return repair_required(row.error().message);
  return std::optional<database::ArchiveAuthority>(
      database::ArchiveAuthority{std::get<0>(*row), std::get<1>(*row)});
}

Result<void> ArchiveLibrary::migrate_library(Connection& main) {
  auto binding = database::validate_archive_library_domain(main);
  if (!binding) return std::unexpected(binding.error());
  const fs::path directory = data_directory_ / kArchiveLibraryDirectory;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("archive-library-storage-failed", error.message());
  auto file = TemporaryFile::create(directory);
  if (!file) return fail("archive-library-storage-failed", file.error().context);
  {
    auto library = database::open_main_database(file->path(), false, 2);
    if (!library) return std::unexpected(library.error());
    // Attaching and detaching are refused inside a transaction, so they bracket it.
    if (auto attached = database::execute_with_params(*library, "ATTACH DATABASE ?1 AS source",
                                                      {std::string_view(main.path().native())});
        !attached) {
      return database::storage_failure(attached.error());
    }
    {
      auto transaction = database::Transaction::begin(*library, "BEGIN IMMEDIATE");
      if (!transaction) return database::storage_failure(transaction.error());
      if (auto filled = fill_library(*library, *binding); !filled) return filled;
      if (auto committed = transaction->commit(); !committed) {
        return database::storage_failure(committed.error());
      }
    }
    if (auto detached = library->execute_batch("DETACH DATABASE source;"); !detached) {
      return database::storage_failure(detached.error());
    }
  }
  if (auto synced = file->sync(); !synced) return fail("archive-library-storage-failed");
  if (auto moved = file->move_over(database()); !moved) return fail("archive-library-storage-failed");
  return {};
}

Result<void> ArchiveLibrary::ensure_library(const database::ArchiveAuthority& authority) {
  auto stored = read_authority();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || **stored != authority) return repair_required("authority record changed");
  return {};
}

Result<void> ArchiveLibrary::bind_authority(Connection& main) {
  auto stored = read_authority();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return repair_required("no authority record");
  auto version = database::read_user_version(main);
  if (!version) return std::unexpected(database::storage_operation_error(version.error()));
  if (*version < 17) return {};  // bound before 17: nothing stored in the main database yet
  auto binding = database::ensure_archive_authority_binding(main);
  if (!binding) return std::unexpected(binding.error());
  if (*binding != (*stored)->binding) return repair_required("binding differs");
  return {};
}

Result<void> ArchiveLibrary::check_authority_binding() {
  auto stored = read_authority();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return repair_required("no authority record");
  return {};
}

}  // namespace zorvex::archives
