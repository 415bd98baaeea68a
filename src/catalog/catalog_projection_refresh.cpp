#include "catalog/catalog_projection_refresh.h"

#include <set>

#include "catalog/catalog_rows.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using database::Connection;

namespace {

constexpr std::size_t kScopeIdBytes = 16384;

Result<std::int64_t> query_sql(Connection& c, std::string_view sql, const std::vector<database::Param>& params = {}) {
  auto changed = database::execute_with_params(c, sql, params);
  if (!changed) return std::unexpected(database::map_storage_error(changed.error(), "catalog-query-database-failed"));
  return *changed;
}

// The n-gram rows go first: they are found through the projection row's rowid.
Result<void> remove_rows(Connection& c, std::string_view where, const std::vector<database::Param>& params) {
  const std::string rows = "SELECT rowid FROM catalog_projection WHERE " + std::string(where);
  for (const char* table : {"catalog_trigram", "catalog_shortgram"}) {
    auto removed = query_sql(c, "DELETE FROM " + std::string(table) + " WHERE rowid IN(" + rows + ")", params);
    if (!removed) return std::unexpected(removed.error());
  }
  auto removed = query_sql(c, "DELETE FROM catalog_projection WHERE " + std::string(where), params);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace

Result<void> rebuild_catalog_projection(Connection& c) {
  return remove_rows(c, "channel_id NOT IN(SELECT id FROM channel)", {});
}

Result<void> update_catalog_projection(Connection& c, std::span<const std::string> scope) {
  if (scope.size() > kCompactScopeIds) return fail("catalog-projection-invalid-scope");
  std::set<std::string_view> seen;
  for (const auto& id : scope) {
    if (id.empty() || id.size() > kScopeIdBytes || !seen.insert(id).second) {
      return fail("catalog-projection-invalid-scope");
    }
  }
  for (const auto& id : scope) {
    if (auto removed = remove_rows(c, "channel_id=?1 AND NOT EXISTS(SELECT 1 FROM channel WHERE id=?1)",
                                   {std::string_view(id)});
        !removed) {
      return removed;
    }
  }
  return {};
}

Result<void> refresh_catalog_projection(Connection& c,
                                        const std::optional<std::vector<std::vector<std::string>>>& scopes) {
  if (!scopes) return rebuild_catalog_projection(c);
  for (const auto& scope : *scopes) {
    if (auto updated = update_catalog_projection(c, scope); !updated) return updated;
  }
  return {};
}

Result<void> bump_catalog_view_revision(Connection& c, bool changed) {
  if (!changed) return {};
  auto bumped = query_sql(c,
                          "UPDATE catalog_projection_meta SET view_revision=view_revision+1 "
                          "WHERE singleton=1 AND view_revision<9223372036854775807");
  if (!bumped) return std::unexpected(bumped.error());
  if (*bumped != 1) return fail("catalog-view-revision-exhausted");
  return {};
}

}  // namespace zorvex::catalog
