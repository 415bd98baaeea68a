// Fixtures shared by this module's tests: a scratch data directory, main databases built at any
// historic schema version with a few rows in them, and an archive library kept in memory. Tests
// of the modules above prepare storage with the real archive library
// (archives/archive_library_store/archive_library_test_support.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "database/archive_binding.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/existing_database.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_cell.h"
#include "database/storage_errors.h"

namespace zorvex::database::testing {

namespace fs = std::filesystem;

class ScratchDirectory {
 public:
  ScratchDirectory() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("zorvex-db-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }
  fs::path database() const { return path_ / std::string(kDatabaseFileName); }
  fs::path backup() const { return path_ / std::string(kBackupFileName); }
  ReadyStorage storage() const { return ReadyStorage{StorageRoot{path_, false}, "test"}; }

 private:
  fs::path path_;
};

inline void touch(const fs::path& path, const std::string& bytes = {}) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline Connection open_raw(const fs::path& path) {
  if (!fs::exists(path)) touch(path);
  auto connection = Connection::open(path, Connection::Mode::ReadWrite);
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  return std::move(*connection);
}

inline void exec(Connection& connection, std::string_view sql) {
  auto ran = connection.execute_batch(sql);
  ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().message;
}

inline std::int64_t count_of(Connection& connection, const std::string& sql) {
  auto value = query_value<std::int64_t>(connection, sql);
  EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message;
  return value ? *value : -1;
}

inline std::int64_t version_of(const fs::path& path) {
  auto connection = Connection::open(path, Connection::Mode::ReadOnly);
  if (!connection) return -1;
  auto version = read_user_version(*connection);
  return version ? *version : -1;
}

// Builds "zorv.sqlite3"-shaped databases as each historic version left them, with a source, a
// channel with one address, a favourite, a preference row and, from version 2, a guide source
// with one channel of two names.
inline void build_database_at(const fs::path& path, int version) {
  using namespace schema;
  Connection connection = open_raw(path);
  auto at = [&](int v, std::string_view sql, bool sets_version) {
    if (version < v) return;
    exec(connection, sql);
    if (!sets_version) exec(connection, "PRAGMA user_version=" + std::to_string(v) + ";");
  };
  at(1, kVersion1, true);
  exec(connection,
       "INSERT INTO source VALUES('s1','Local','https://example.test/list.m3u','url',0,NULL,NULL,0);"
       "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
       "VALUES('c1','s1','p1','News One','news',0);"
       "INSERT INTO channel_url VALUES('c1',0,'https://example.test/c1.m3u8');"
       "INSERT INTO favorite VALUES('c1',0);"
       "INSERT INTO preference(singleton,volume,muted,panel_width) VALUES(1,0.5,0,300);"
       "UPDATE metadata SET revision=3,catalog_present=1,preferences_present=1;");
  at(2, kGuideVersion2, true);
  if (version >= 2) {
    exec(connection,
         "INSERT INTO guide_source VALUES('g1','Guide','https://example.test/g.xml','url',0,1,NULL,"
         "NULL);"
         "INSERT INTO guide_channel VALUES('g1','news.one','[\"News One\",\"NEWS 1\"]','news one');");
  }
  at(3, kVersion3, true);
  at(4, std::string(kGuideChannelNameTable) +
            "INSERT INTO guide_channel_name VALUES('g1','news.one',0,'News One','news one');"
            "INSERT INTO guide_channel_name VALUES('g1','news.one',1,'NEWS 1','news 1');",
     false);
  at(5, kHealthVersion5, true);
  at(6, kPreferenceVersion6, true);
  at(7, kPreferenceVersion7, true);
  at(8, kCadenceVersion8, true);
  at(9, kCatalogProjectionVersion9, false);
  at(10, kCategoryOverrideVersion10, false);
  at(11, kAutomaticGuideUpdatesVersion11, true);
  at(12, kEndpointProjectionVersion12, false);
  at(13, kArchiveCatalogVersion13, false);
  at(14, kArchiveRemovalVersion14, false);
  at(15, kArchiveBookmarkVersion15, false);
  at(16, kProviderCatalogVersion16, false);
}

// A digest of the archive rows still inside a main database, standing in for the library's
// domain digest: it changes when any row of the fourteen archive tables changes.
inline Result<std::string> memory_legacy_digest(Connection& main) {
  std::string rows;
  for (auto table : schema::kArchiveTablesDroppedAt17) {
    auto exists = table_exists(main, table);
    if (!exists) return fail("archive-library-integrity-failed", exists.error().message);
    if (!*exists) continue;
    auto columns = query_value<std::string>(
        main, "SELECT group_concat('\"'||name||'\"',',') FROM pragma_table_info(?1)", {table});
    if (!columns) return fail("archive-library-integrity-failed", columns.error().message);
    auto texts = query_text_column(main, "SELECT json_array(" + *columns + ") AS r FROM " + std::string(table) +
                                             " ORDER BY r");
    if (!texts) return fail("archive-library-integrity-failed", texts.error().message);
    rows += std::string(table) + "\n";
    for (const auto& text : *texts) rows += text + "\n";
  }
  return std::to_string(std::hash<std::string>{}(rows));
}

// The engine's side of the archive library, without the library's own database: the authority
// record is kept in memory, written when a version-16 database hands over its archive data, and
// the binding checks answer as the library store's do. The engine's start-up and migrations are
// tested against it; the real library's files and lock are the archive module's to test.
class MemoryArchiveLibrary final : public ArchiveLibraryContext {
 public:
  explicit MemoryArchiveLibrary(fs::path data_directory) : data_directory_(std::move(data_directory)) {}

  Result<void> lock_for_preparation(const fs::path&) override { return {}; }
  void release_preparation_lock() override {}
  Result<void> check_root(const fs::path& data_directory) override {
    std::error_code error;
    if (data_directory == data_directory_ || fs::equivalent(data_directory, data_directory_, error)) return {};
    return fail("archive-library-root-mismatch", data_directory.string());
  }
  Result<std::optional<ArchiveAuthority>> read_authority() override { return authority_; }
  Result<ArchiveAuthority> migrate_library(Connection& main) override {
    auto digest = memory_legacy_digest(main);
    if (!digest) return std::unexpected(digest.error());
    if (authority_) {
      // A prepared record is taken again only for the very data it was made from.
      if (authority_->active || authority_->imported_digest != *digest) {
        return fail("archive-library-repair-required", "record does not match the legacy data");
      }
      return *authority_;
    }
    authority_ = ArchiveAuthority{"{\"imported_digest\":\"" + *digest + "\"}", *digest, false};
    return *authority_;
  }
  Result<void> ensure_library(const ArchiveAuthority& authority) override {
    if (authority_ != authority) return fail("archive-library-repair-required", "authority record changed");
    return {};
  }
  Result<void> bind_authority(const ArchiveAuthority& authority, Connection& main) override {
    if (authority_ != authority) return fail("archive-library-repair-required", "authority record changed");
    auto present = table_exists(main, "archive_authority_binding_v1");
    if (!present) return std::unexpected(storage_operation_error(present.error()));
    if (*present) {
      auto binding = ensure_archive_authority_binding(main);
      if (!binding) return std::unexpected(binding.error());
      if (*binding != authority_->binding) return fail("archive-library-repair-required", "binding differs");
    }
    authority_->active = true;
    return {};
  }
  Result<std::shared_ptr<const BoundArchiveLibrary>> check_authority_binding(const std::string& binding) override {
    if (!authority_ || !authority_->active) return fail("archive-library-repair-required", "no active record");
    if (binding != authority_->binding) return fail("archive-library-repair-required", "binding differs");
    return std::make_shared<const BoundArchiveLibrary>();
  }
  Result<std::string> legacy_domain_digest(Connection& main) override { return memory_legacy_digest(main); }

  const std::optional<ArchiveAuthority>& authority() const { return authority_; }
  void set_authority(std::optional<ArchiveAuthority> authority) { authority_ = std::move(authority); }

 private:
  fs::path data_directory_;
  std::optional<ArchiveAuthority> authority_;
};

// A database brought to the current version through the start-up path (so it has its backup),
// bound to `library`.
inline Result<ReadyStorage> prepare_database_in(const fs::path& data_directory, ArchiveLibraryContext& library) {
  build_database_at(data_directory / std::string(kDatabaseFileName), 16);
  StorageLocation location;
  location.directory = data_directory;
  location.database_present = true;
  return prepare_storage_root(location, library);
}

// A ready database bound to `library`, with `rows` rows in `removed` when asked.
inline void make_ready_database(const ScratchDirectory& directory, ArchiveLibraryContext& library, int rows = 0) {
  auto ready = prepare_database_in(directory.path(), library);
  ASSERT_TRUE(ready.has_value()) << ready.error().code;
  if (rows == 0) return;
  Connection connection = open_raw(directory.database());
  exec(connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                       std::to_string(rows) +
                       ") INSERT INTO removed SELECT printf('removed-%08d-%s',i,hex(randomblob(40))),"
                       "i FROM n;");
}

// A ready database bound to an archive library kept in memory.
inline void make_ready_database(const ScratchDirectory& directory, int rows = 0) {
  MemoryArchiveLibrary library(directory.path());
  make_ready_database(directory, library, rows);
}

// A ready database with `sql` run on it afterwards.
inline void make_ready_database_with(const ScratchDirectory& directory, ArchiveLibraryContext& library,
                                     std::string_view sql) {
  make_ready_database(directory, library);
  Connection connection = open_raw(directory.database());
  exec(connection, sql);
}

inline void make_ready_database_with(const ScratchDirectory& directory, std::string_view sql) {
  MemoryArchiveLibrary library(directory.path());
  make_ready_database_with(directory, library, sql);
}

// A legacy "record-pair.json" text holding `catalog` (absent: null); `checksum` defaults to the
// right digest.
inline std::string legacy_snapshot_text(std::uint64_t revision, std::optional<std::string> catalog,
                                        std::optional<std::string> checksum = std::nullopt,
                                        int schema_version = 1) {
  std::string quoted;
  if (catalog) {
    quoted = "\"";
    for (char c : *catalog) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    quoted += "\"";
  }
  const std::string sum = checksum ? *checksum : legacy_record_pair_digest(revision, RecordPair{catalog, std::nullopt});
  return "{\"schemaVersion\":" + std::to_string(schema_version) + ",\"revision\":" + std::to_string(revision) +
         ",\"records\":{\"catalog\":" + (catalog ? quoted : std::string("null")) + "},\"checksum\":\"" + sum +
         "\"}";
}

}  // namespace zorvex::database::testing
