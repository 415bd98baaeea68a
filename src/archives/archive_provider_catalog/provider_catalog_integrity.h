// The provider catalog's five tables in the archive library: their limits and the integrity
// check that every stored item, variant and checkpoint document reads and agrees with its row.
// Both only read, on the caller's connection and inside its transaction.
#pragma once

#include <string_view>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// True when "public_archive_item_v1" exists. Errors: "public-archive-storage-failed", "sqlite-busy",
// "sqlite-storage-full".
Result<bool> provider_catalog_exists(database::Connection& connection);

// An SQLite failure as this catalog answers it: "sqlite-busy", "sqlite-storage-full", else
// "public-archive-storage-failed".
std::unexpected<Error> provider_storage_failure(const database::SqliteFailure& failure);

// The checkpoint rules of one provider's cursor. Errors: "public-archive-progress-invalid", the
// address policy's codes for a pending hit's addresses.
Result<void> check_provider_cursor(ProviderId provider, const Cursor& cursor);

// A stored item document accepted: at most 524288 bytes, only white space after the value, the
// contract's item check. Errors: "public-archive-metadata-invalid", the contract's codes.
Result<ProviderItem> read_provider_item_document(std::string_view document);

// Errors: "public-archive-catalog-limit" and the storage codes above.
Result<void> check_provider_catalog_limits(database::Connection& connection);

// Errors: "public-archive-schema-incomplete", "public-archive-catalog-limit",
// "public-archive-metadata-invalid", "public-archive-progress-invalid", the contract's and the
// address policy's codes, the storage codes above.
Result<void> check_provider_catalog(database::Connection& connection);

}  // namespace zorvex::archives
