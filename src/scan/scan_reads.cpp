/*
 * Reads the scan checkpoint's row and the two stored revisions that a scan commit needs. The
 * checkpoint reads are single queries on a connection the caller already holds and hand back raw
 * SQL failures, while run_commit_revisions_read opens its own read snapshot and maps failures to
 * error codes.
 */
#include "scan/scan_reads.h"

#include <tuple>

#include "catalog/catalog_reads.h"
#include "database/query_helpers.h"
#include "database/runners.h"

namespace zorvex::scan {

using database::Connection;
using database::kBusySeconds;
using database::query_value;
using database::ReadyStorage;
using database::run_read_snapshot;
using database::SqlResult;
using database::storage_failure;
using std::int64_t;

SqlResult<bool> scan_checkpoint_table_exists(Connection& c) {
  return query_value<bool>(c,
                           "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                           "name='scan_checkpoint')");
}
SqlResult<int64_t> read_scan_checkpoint_revision(Connection& c) {
  return query_value<int64_t>(c, "SELECT revision FROM scan_checkpoint WHERE singleton=1");
}
SqlResult<int64_t> read_checkpoint_budget_ms(Connection& c) {
  // json_extract answers NULL when contents has no budgetMs, and that surfaces as a column type
  // failure, not as a budget of 0.
  return query_value<int64_t>(
      c, "SELECT json_extract(contents,'$.budgetMs') FROM scan_checkpoint WHERE singleton=1");
}

Result<CommitRevisionsRead> run_commit_revisions_read(const ReadyStorage& storage) {
  // One snapshot covers both revisions, so they describe the same stored state.
  auto revisions = run_read_snapshot<std::tuple<std::int64_t, std::int64_t>>(
      storage, kBusySeconds,
      [](Connection& connection) -> Result<std::tuple<std::int64_t, std::int64_t>> {
        auto read = catalog::read_catalog_health_revisions(connection);
        if (!read) return storage_failure(read.error());
        return *read;
      });
  if (!revisions) return std::unexpected(revisions.error());
  const auto [catalog, health] = *revisions;
  // Zero is a valid revision; a negative one is refused before it can be turned into text.
  if (catalog < 0 || health < 0) return fail("storage-revision-invalid");
  return CommitRevisionsRead{std::to_string(catalog), std::to_string(health)};
}

}  // namespace zorvex::scan
