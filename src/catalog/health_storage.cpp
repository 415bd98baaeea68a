#include "catalog/health_storage.h"

#include <type_traits>

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using database::Connection;

namespace {

template <class T>
Result<T> health_sql(database::SqlResult<T> result) {
  if (!result) return std::unexpected(database::map_storage_error(result.error(), "health-sqlite-failed"));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Result<std::optional<std::string>> read_stored_health_text(Connection& c) {
  auto present = health_sql(database::query_value<bool>(c, "SELECT health_present FROM metadata WHERE singleton=1"));
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::string>();
  return fail("not-implemented");
}

Result<std::optional<std::string>> validate_health_targets(const std::optional<std::string>& stored,
                                                           std::span<const std::string> documents,
                                                           const boost::json::value*) {
  if (!stored && documents.empty()) return std::optional<std::string>();
  return fail("not-implemented");
}

Result<void> write_channel_health(Connection& c, const std::optional<std::string>& text) {
  if (text) return fail("not-implemented");
  if (auto cleared = health_sql(database::execute_with_params(c, "DELETE FROM channel_health", {})); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto marked = health_sql(database::execute_with_params(
      c, "UPDATE metadata SET health_present=?1 WHERE singleton=1 AND health_present IS NOT ?1", {std::int64_t{0}}));
  if (!marked) return std::unexpected(marked.error());
  return {};
}

}  // namespace zorvex::catalog
