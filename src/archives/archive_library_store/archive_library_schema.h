// The library's one schema version, 1: its statements (their texts are what the schema
// fingerprint compares, so they stand byte for byte), the settings of a new copy, the fourteen
// domain tables and the two revision reads shared by the start-up and the operations.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// In walk order: parents before the tables that reference them.
inline constexpr std::array<std::string_view, 14> kArchiveDomainTables = {
    "archive_catalog_meta_v1",      "archive_title_v1",          "archive_file_v1",
    "archive_progress_v1",          "archive_item_progress_v1",  "archive_preferences_v1",
    "archive_removal_v1",           "archive_bookmark_meta_v1",  "archive_bookmark_v1",
    "public_archive_item_v1",       "public_archive_variant_v1", "public_archive_preference_v1",
    "public_archive_removal_v1",    "public_archive_checkpoint_v1"};

bool is_archive_domain_table(std::string_view name);

// The catalog tables alone, inside the caller's transaction.
// Errors: "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<void> create_archive_catalog_tables(database::Connection& connection);

// Page size, journal mode and every table of version 1 on an empty file, in one transaction
// that a failure rolls back. Errors: the library mapping; the catalog's codes;
// "archive-bookmark-storage-failed"; "public-archive-storage-failed" and its busy/full forms.
Result<void> create_archive_library_schema(database::Connection& connection);

// (catalog revision, bookmark revision). Errors: the library mapping.
Result<std::pair<std::int64_t, std::int64_t>> read_bookmark_meta_revision(database::Connection& connection);

}  // namespace zorvex::archives
