// Ready storage for the tests of the modules above the archive library: a main database brought to
// the current version through the start-up path with the real archive library beside it, as the
// program leaves a data directory. Also the pieces this module's own tests share: the handle of
// a ready library and a write that adds one title.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "archives/archive_library_store/archive_library.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "database/bootstrap.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::archives::testing {

inline Result<database::ReadyStorage> prepare_database_in(const std::filesystem::path& data_directory) {
  ArchiveLibrary library(data_directory);
  return database::testing::prepare_database_in(data_directory, library);
}

// With `rows` rows in `removed` when asked.
inline void make_ready_database(const database::testing::ScratchDirectory& directory, int rows = 0) {
  ArchiveLibrary library(directory.path());
  database::testing::make_ready_database(directory, library, rows);
}

// With `sql` run on it afterwards.
inline void make_ready_database_with(const database::testing::ScratchDirectory& directory, std::string_view sql) {
  ArchiveLibrary library(directory.path());
  database::testing::make_ready_database_with(directory, library, sql);
}

inline std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The storage preparation of a running program on `directory`.
inline Result<database::ReadyStorage> start(const database::testing::ScratchDirectory& directory) {
  ArchiveLibrary library(directory.path());
  database::StorageLocation location;
  location.directory = directory.path();
  location.mode = "per-user";
  location.database_present = std::filesystem::exists(directory.database());
  return database::prepare_storage_root(location, library);
}

// One library copy verified as a write operation verifies it.
inline Result<ArchiveNamespaceState> state_of(const std::filesystem::path& copy) {
  auto connection = open_archive_library_connection(copy, false, false);
  if (!connection) return std::unexpected(connection.error());
  return commit_archive_library(*connection, {});
}

// The handle a started data directory gives the library operations, made the way the ready
// storage's is: the main database's binding row, carried by an "active" record.
inline Result<ArchiveLibraryHandle> library_handle(const std::filesystem::path& data_directory) {
  auto main = database::open_main_database(data_directory / std::string(database::kDatabaseFileName), true, 2);
  if (!main) return std::unexpected(main.error());
  auto stored = database::ensure_archive_authority_binding(*main);
  if (!stored) return std::unexpected(stored.error());
  auto binding = parse_archive_binding(*stored);
  if (!binding) return std::unexpected(binding.error());
  ArchiveLibraryHandle handle{data_directory, std::move(*binding)};
  if (auto checked = check_archive_authority(handle); !checked) return std::unexpected(checked.error());
  return handle;
}

// The storage action of a write that adds the title `item_id`, raising the catalog revision and
// advancing the namespace in one immediate transaction.
inline Result<std::int64_t> add_title(database::Connection& connection, const LibraryCheck& check,
                                      const std::string& item_id) {
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return library_failure(transaction.error());
  const std::string title_ref = std::string(64 - std::min<std::size_t>(64, item_id.size()), '0') + item_id;
  auto inserted = database::execute_with_params(
      connection,
      "INSERT INTO archive_title_v1 VALUES(?1,?2,?3,'movie',1950,0,1,NULL,5,1000,'')",
      {std::string_view(title_ref), std::string_view(item_id), std::string_view("Title " + item_id)});
  if (!inserted) return library_failure(inserted.error());
  if (auto raised = connection.execute_batch("UPDATE archive_catalog_meta_v1 SET revision=revision+1"); !raised) {
    return library_failure(raised.error());
  }
  if (auto advanced = advance_archive_namespace(connection, false, check); !advanced) {
    return std::unexpected(advanced.error());
  }
  if (auto committed = transaction->commit(); !committed) return library_failure(committed.error());
  auto revision = database::query_value<std::int64_t>(connection, "SELECT revision FROM archive_catalog_meta_v1");
  if (!revision) return library_failure(revision.error());
  return *revision;
}

// A started data directory with the handle its library operations take.
struct ReadyLibrary {
  database::testing::ScratchDirectory directory;
  ArchiveLibraryHandle handle;
  std::filesystem::path folder() const { return directory.path() / kArchiveLibraryDirectory; }
  std::filesystem::path primary() const { return folder() / kArchiveDatabaseName; }
  std::filesystem::path backup() const { return folder() / kArchiveBackupName; }
};

inline void make_ready_library(ReadyLibrary& ready) {
  ASSERT_EQ(code_of(start(ready.directory)), "ok");
  auto handle = library_handle(ready.directory.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().code;
  ready.handle = *handle;
}

inline Result<std::int64_t> write_title(const ArchiveLibraryHandle& handle, const std::string& item_id) {
  return archive_library_write<std::int64_t>(
      handle, {}, {}, [&](database::Connection& connection, const LibraryCheck& check) {
        return add_title(connection, check, item_id);
      });
}

}  // namespace zorvex::archives::testing
