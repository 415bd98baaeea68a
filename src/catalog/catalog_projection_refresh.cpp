#include "catalog/catalog_projection_refresh.h"

namespace zorvex::catalog {

Result<void> refresh_catalog_projection(database::Connection& c,
                                        const std::optional<std::vector<std::vector<std::string>>>& scopes) {
  if (!scopes) return rebuild_catalog_projection(c);
  for (const auto& scope : *scopes) {
    if (auto updated = update_catalog_projection(c, scope); !updated) return updated;
  }
  return {};
}

}  // namespace zorvex::catalog
