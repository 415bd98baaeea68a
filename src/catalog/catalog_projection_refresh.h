// The catalog projection's part in the catalog apply: after the catalog rows are written the
// projection (catalog_projection.h) is brought up to date, in full or for the channels of each
// scope. Whether the view revision rises is the apply's own decision. Runs on the caller's
// transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_projection.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// Without scopes the full rebuild, else the update of every scope in order as one update
// (update_catalog_projection_scopes). Errors: those of rebuild_catalog_projection and
// update_catalog_projection.
Result<void> refresh_catalog_projection(database::Connection& c,
                                        const std::optional<std::vector<std::vector<std::string>>>& scopes);

}  // namespace zorvex::catalog
