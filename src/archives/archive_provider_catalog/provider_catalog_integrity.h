// The provider catalog's five tables in the archive library: their limits and the integrity
// check that every stored item, variant and checkpoint document reads and agrees with its row.
// Both only read, on the caller's connection and inside its transaction.
#pragma once

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// True when "public_archive_item_v1" exists. Errors: "public-archive-storage-failed", "sqlite-busy",
// "sqlite-storage-full".
Result<bool> provider_catalog_exists(database::Connection& connection);

// Errors: "public-archive-catalog-limit" and the storage codes above.
Result<void> check_provider_catalog_limits(database::Connection& connection);

// Errors: "public-archive-schema-incomplete", "public-archive-catalog-limit",
// "public-archive-metadata-invalid", "public-archive-progress-invalid", the contract's and the
// address policy's codes, the storage codes above.
Result<void> check_provider_catalog(database::Connection& connection);

}  // namespace zorvex::archives
