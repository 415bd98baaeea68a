/*
 * Picks between a full rebuild and one update over all scopes; the spans only view the caller's id
 * lists, which outlive the call.
 */
#include "catalog/catalog_projection_refresh.h"

namespace zorvex::catalog {

Result<void> refresh_catalog_projection(database::Connection& c,
                                        const std::optional<std::vector<std::vector<std::string>>>& scopes) {
  if (!scopes) return rebuild_catalog_projection(c);
  const std::vector<std::span<const std::string>> each(scopes->begin(), scopes->end());
  return update_catalog_projection_scopes(c, each);
}

}  // namespace zorvex::catalog
