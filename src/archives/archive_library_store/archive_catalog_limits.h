// The catalog's size limits and the removal lookups that every catalog write consults: the
// favourites, removals, titles, files and item progress against their row and byte limits
// (provider items counted as titles), and whether a title or file has been removed by the user.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

inline constexpr std::int64_t kCatalogTitleLimit = 1400;

// The number of titles (provider items included). Errors, in this order of checks:
// "archive-preferences-limit", "archive-removals-limit", "archive-catalog-limit",
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<std::int64_t> check_archive_catalog_limits(database::Connection& connection);

// Whether a removal of `scope` ("title" or "file") is recorded for the reference. Errors:
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<bool> is_archive_removed(database::Connection& connection, std::string_view scope, std::string_view reference);

}  // namespace zorvex::archives
