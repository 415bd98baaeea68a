/*
 * Reads from the metadata table whether the guide may refresh by itself. The column is looked up
 * before it is read, because SQLite refuses a SELECT that names a missing column. Absence counts
 * as "on" only in an old schema, and a value that makes no sense is an error rather than a
 * default. require_automatic_guide_updates turns "off" into an error too, so its caller has a
 * single failure path.
 */
#include "catalog/guide_update_policy.h"

#include <variant>

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::SqliteFailure;

constexpr std::string_view kGuideDatabaseFailed = "guide-database-operation-failed";

template <class T>
Result<T> guide_policy_result(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kGuideDatabaseFailed);
}
Error guide_policy_error(const SqliteFailure& failure) {
  return database::map_storage_error(failure, std::string(kGuideDatabaseFailed));
}

}  // namespace

Result<bool> read_automatic_guide_updates(Connection& connection) {
  auto column = guide_policy_result(database::query_value<std::int64_t>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('metadata') WHERE name='automatic_guide_updates')"));
  if (!column) return std::unexpected(column.error());
  if (!*column) {
    // A database from before the setting existed refreshes automatically.
    auto version = guide_policy_result(database::read_user_version(connection));
    if (!version) return std::unexpected(version.error());
    // Version 10 without the column answers true; version 11 without it is an invalid policy.
    if (*version <= 10) return true;
    return fail("guide-refresh-invalid-policy");
  }
  // Read as a variant so that null, a number and other types can be told apart below.
  auto stored = database::query_value<database::Value>(
      connection, "SELECT automatic_guide_updates FROM metadata WHERE singleton=1");
  // A missing row is a fault of the policy and must be picked out before other failures are mapped
  // as storage errors.
  if (!stored && stored.error().kind == SqliteFailure::Kind::NoRow) return fail("guide-refresh-invalid-policy");
  if (!stored) return std::unexpected(guide_policy_error(stored.error()));
  if (std::holds_alternative<std::nullptr_t>(*stored)) return true;
  // Only the integers 0 and 1 count; 2 or a text falls through to the error.
  if (const auto* flag = std::get_if<std::int64_t>(&*stored); flag && (*flag == 0 || *flag == 1)) return *flag == 1;
  return fail("guide-refresh-invalid-policy");
}

Result<void> require_automatic_guide_updates(Connection& connection) {
  auto on = read_automatic_guide_updates(connection);
  if (!on) return std::unexpected(on.error());
  if (!*on) return fail("guide-refresh-disabled");
  return {};
}

}  // namespace zorvex::catalog
