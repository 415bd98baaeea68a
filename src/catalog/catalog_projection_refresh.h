// The catalog projection's part in the catalog apply: after the catalog rows are written the
// projection is brought up to date (in full, or for the channels of each scope), and the view
// revision rises when what a viewer of the library sees may have changed.
//
// The projection rows themselves (search text, keys and n-grams of each channel) are written by
// the catalog query side, which is not built yet: so far the refresh removes the rows, with
// their n-gram rows, of channels that no longer exist and checks the scopes, and the view
// revision is kept exactly. Runs on the caller's transaction.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// The whole projection. Errors: "catalog-query-database-failed" and the busy and full codes.
Result<void> rebuild_catalog_projection(database::Connection& c);

// The channels of one scope: at most 64 ids of 1 to 16,384 bytes, none twice.
// Errors: "catalog-projection-invalid-scope", then as rebuild_catalog_projection.
Result<void> update_catalog_projection(database::Connection& c, std::span<const std::string> scope);

// Without scopes the full rebuild, else the update of each scope in order, stopping at the
// first failure.
Result<void> refresh_catalog_projection(database::Connection& c,
                                        const std::optional<std::vector<std::vector<std::string>>>& scopes);

// view_revision+1 when `changed`, else nothing. Errors: "catalog-view-revision-exhausted",
// then as rebuild_catalog_projection.
Result<void> bump_catalog_view_revision(database::Connection& c, bool changed);

}  // namespace zorvex::catalog
