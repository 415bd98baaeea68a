// The paged catalog query behind query_catalog_page: one page of at most 50 channels, filtered,
// searched, with exact endpoint duplicates folded into one row, in a stable order, with the
// total, a cursor for the next page and the revisions the page was read at. It only reads: the
// projection tables it reads are kept by the catalog apply (catalog_projection_refresh.h).
//
// run_catalog_query is the entry: it checks the request, registers the SQL functions on the
// read connection, folds the search text and makes the statements interruptible; then
// build_catalog_query checks the projection and the revisions and answers the page. Both run on
// one blocking worker with a read-only connection of their own.
//
// Read first: catalog_page_records.h (the records), catalog_query_sql.h (the SQL pieces).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_page_records.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "common/error.h"
#include "common/poisonable.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

inline constexpr std::int64_t kMaxCatalogQueryRows = 100000;
inline constexpr std::size_t kMaxCatalogPageSize = 50;
inline constexpr std::size_t kMaxCatalogQueryBytes = 16384;
// The rows' encoded size (with one separator byte each) and the whole reply's.
inline constexpr std::size_t kCatalogRowBudget = 778240;
inline constexpr std::size_t kCatalogPageLimit = 1048576;

// One query's whole ordered result: channel ids with their sort keys, in result order.
struct OrderedResult {
  std::vector<std::string> ids;
  std::vector<std::string> sort_keys;  // the sort key bytes
};

// The one-slot result cache shared by every page query of one storage root. The mutex guards
// the slot only while it is compared or replaced, never while SQL runs; a key embeds the
// database file's stamp and both revisions, so any change of them leaves an old slot unused.
// A sports query keeps the channels its guide match found beside its result.
class CatalogQueryCache {
 public:
  struct Slot {
    std::string key;
    std::shared_ptr<const OrderedResult> result;
    std::shared_ptr<const SportsChannelSets> sports;  // empty sets without a sports scope
  };
  Poisonable<Slot> slot{"catalog-query-cache-lock"};
};

// The process's cache, shared by the page queries of every storage root (its key names the
// database file).
CatalogQueryCache& shared_catalog_query_cache();

// The cancellation of one request: set from another thread, read by the query between rows and
// by the progress handler while SQLite runs.
using CancelCheck = std::function<bool()>;

struct CatalogQueryContext {
  database::Connection& connection;
  const CatalogPageQuery& query;
  std::string normalized_text;  // trimmed, NFKC and lower case
  std::string word_form;        // its words joined by single spaces
  std::string current_query_version;
  CatalogQueryCache* cache = nullptr;  // null: counting and paging by SQL alone
  std::filesystem::path database_path;
  CancelCheck cancelled;
  const SportsFilter* sports = nullptr;  // the validated scope, exactly when the query has one
  std::optional<std::int64_t> expected_guide_revision;
};

// The page. With a sports scope the guide revision is read (0 without the guide's programme
// table) and must equal the expected one, it and the scope enter the query key, and the guide
// match finds the channels with a matching programme in the window. Errors:
// "catalog-query-projection-stale", "catalog-revision-stale", "catalog-view-revision-stale",
// "catalog-query-invalid-revision", "catalog-query-invalid-guide-revision", "catalog-query-stamp",
// "catalog-query-cache-lock", "catalog-query-count-limit", "catalog-query-cursor-stale",
// "catalog-query-invalid-cursor", "catalog-query-encoding-failed", "catalog-query-response-limit",
// "catalog-query-cancelled", "sports-query-too-large", "sports-query-storage-failed", and the
// storage codes (fallback "catalog-query-database-failed").
Result<CatalogPage> build_catalog_query(const CatalogQueryContext& context);

// "<file size>:<modification time in ns since the epoch>". Errors: "catalog-query-stamp".
Result<std::string> database_stamp(const std::filesystem::path& path);

// The search texts of a raw query: trimmed and folded, and that folded again with its words
// joined by single spaces.
struct SearchTexts {
  std::string normalized;
  std::string word_form;
};
SearchTexts catalog_search_texts(std::string_view query);

// What the checks make of the request's sports scope and expected guide revision.
struct CheckedPageQuery {
  std::optional<SportsFilter> sports;
  std::optional<std::int64_t> expected_guide_revision;
};

// The checks of the request record that need no database, in the entry's order; the code of the
// first that fails: "catalog-query-invalid", "catalog-view-revision-stale" (sports paged by
// startIndex without an expected guide revision), "sports-query-invalid",
// "catalog-query-invalid-geography".
Result<CheckedPageQuery> check_catalog_page_query(const CatalogPageQuery& query);

struct CatalogQueryRun {
  CatalogQueryCache* cache = nullptr;
  std::filesystem::path database_path;
  CancelCheck cancelled;
  std::function<void()> on_progress;  // each progress-handler call (for the registry's counter)
  std::function<void(std::string_view)> on_stage;
};

// The entry on the worker's read-only connection: functions, checks, search texts, the progress
// handler (every 1,000 steps; interrupts once cancelled), then build_catalog_query. A set cancel
// flag turns any outcome into "catalog-query-cancelled". Errors: as check_catalog_page_query and
// build_catalog_query, "ppv-query-storage-failed", "catalog-query-cleanup-failed".
Result<CatalogPage> run_catalog_query(database::Connection& connection, const CatalogPageQuery& query,
                                      const CatalogQueryRun& run);

}  // namespace zorvex::catalog
