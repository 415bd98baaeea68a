/*
 * Counts rows and bytes of the catalog's tables in SQL and compares them with fixed limits, and
 * looks up single removals. The byte figures are sums of text lengths plus a flat amount per row,
 * not the size on disk. Favourites and removals have limits of their own and also count towards
 * the total of the whole catalog. A value equal to its limit still passes.
 */
#include "archives/archive_library_store/archive_catalog_limits.h"

#include <tuple>

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace {

// Applies to the favourites and to the removals separately, as does the byte limit below.
constexpr std::int64_t kRowsLimit = 10'000;
constexpr std::int64_t kTableBytesLimit = 4'194'304;
constexpr std::int64_t kCatalogBytesLimit = 20'971'520;

template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), "archive-database-failed");
}

}  // namespace

Result<std::int64_t> check_archive_catalog_limits(database::Connection& connection) {
  // The casts to BLOB make length() count bytes, where it would count characters for text.
  // COALESCE is needed because sum() over an empty table is NULL.
  auto preferences = mapped(database::query_row<std::int64_t, std::int64_t>(
      connection,
      "SELECT count(*),COALESCE(sum(length(CAST(title_ref AS BLOB))+length(CAST(item_id AS BLOB))+length(CAST(title AS "
      "BLOB))+128),0) FROM archive_preferences_v1"));
  if (!preferences) return std::unexpected(preferences.error());
  const auto [preference_rows, preference_bytes] = *preferences;
  if (preference_rows > kRowsLimit || preference_bytes > kTableBytesLimit) return fail("archive-preferences-limit");
  auto catalog = mapped(database::query_row<std::int64_t, std::int64_t>(
      connection,
      "SELECT (SELECT count(*) FROM archive_title_v1),(SELECT COALESCE(sum(length(CAST(title AS "
      "BLOB))+length(CAST(item_id AS BLOB))+COALESCE(length(CAST(rights AS BLOB)),0)+length(CAST(search_text AS "
      "BLOB))+256),0) FROM archive_title_v1)+(SELECT COALESCE(sum(length(CAST(file_name AS BLOB))+length(CAST(item_id "
      "AS BLOB))+length(CAST(servers AS BLOB))+COALESCE(length(CAST(original_identity AS "
      "BLOB)),0)+COALESCE(length(CAST(file_title AS BLOB)),0)+256),0) FROM archive_file_v1)"));
  if (!catalog) return std::unexpected(catalog.error());
  auto [titles, catalog_bytes] = *catalog;
  // Progress rows are charged a flat 256 bytes each, whatever they hold.
  auto progress_bytes =
      mapped(database::query_value<std::int64_t>(connection, "SELECT count(*)*256 FROM archive_item_progress_v1"));
  if (!progress_bytes) return std::unexpected(progress_bytes.error());
  auto removals = mapped(database::query_row<std::int64_t, std::int64_t>(
      connection,
      "SELECT count(*),COALESCE(sum(length(CAST(reference AS BLOB))+length(CAST(item_id AS BLOB))+length(CAST(title_ref "
      "AS BLOB))+length(CAST(display_name AS BLOB))+COALESCE(length(CAST(file_name AS BLOB)),0)+128),0) FROM "
      "archive_removal_v1"));
  if (!removals) return std::unexpected(removals.error());
  const auto [removal_rows, removal_bytes] = *removals;
  if (removal_rows > kRowsLimit || removal_bytes > kTableBytesLimit) return fail("archive-removals-limit");
  // A library may lack this table, and a query on a missing table would fail, so its existence is
  // checked first. Its items raise the number of titles but add nothing to the bytes.
  auto provider_table = mapped(database::table_exists(connection, "public_archive_item_v1"));
  if (!provider_table) return std::unexpected(provider_table.error());
  if (*provider_table) {
    auto provider_items =
        mapped(database::query_value<std::int64_t>(connection, "SELECT count(*) FROM public_archive_item_v1"));
    if (!provider_items) return std::unexpected(provider_items.error());
    titles += *provider_items;
  }
  // Two tables that each stay within 4,194,304 bytes can still push this sum past 20,971,520
  // together with the titles and files.
  const std::int64_t bytes = preference_bytes + catalog_bytes + *progress_bytes + removal_bytes;
  if (titles > kCatalogTitleLimit || bytes > kCatalogBytesLimit) {
    return fail("archive-catalog-limit", std::to_string(titles) + " titles, " + std::to_string(bytes) + " bytes");
  }
  return titles;
}

Result<bool> is_archive_removed(database::Connection& connection, std::string_view scope, std::string_view reference) {
  // EXISTS yields one row in either case, so an unknown reference gives false and not an error.
  return mapped(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM archive_removal_v1 WHERE scope=?1 AND reference=?2)",
      {scope, reference}));
}

}  // namespace zorvex::archives
