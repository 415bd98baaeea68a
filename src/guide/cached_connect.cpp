/*
 * Runs each storage step of cached matching inside a transaction of its own and leaves the
 * matching decisions to match_cached_catalog. Requests with sources go through a scope check, then
 * a read-only dry run, and reach the write step only if the dry run found new mappings; requests
 * without sources get a summary built from counts. Nothing decided in one step is carried into the
 * next, so the write step matches again under its own lock. Cancellation is polled before every
 * commit, and an early return leaves the transaction uncommitted.
 */
#include "guide/cached_connect.h"

#include "guide/crosswalk.h"

#include <cstdint>
#include <string>
#include <utility>

#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_projection.h"
#include "common/settings.h"
#include "database/query_helpers.h"
#include "guide/guide_refresh.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

// Bounds both the live channels walked and the stored mappings counted. The queries ask for
// 100,001 rows, one more than this, so an excess is noticed without reading the whole table.
constexpr std::int64_t kUnconnectedLimit = 100'000;

// Gives commit failures the same guide error codes as the other database steps here.
Result<void> commit_guide_transaction(database::Transaction& transaction) {
  return guide_db_result(transaction.commit());
}

// The live catalog channels that have no mapping, at most 100,000 of them.
Result<std::int64_t> count_unmapped_channels(database::Connection& connection, const CachedStop& stop) {
  std::int64_t rows = 0;
  std::int64_t unmapped = 0;
  // Yields one row for each channel not marked removed, holding 1 if it has a mapping and 0 if
  // not.
  auto counted = for_each_guide_row(
      connection,
      "SELECT EXISTS(SELECT 1 FROM guide_mapping m WHERE m.catalog_source_id=c.source_id AND "
      "m.app_channel_id=c.id) FROM channel c WHERE NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id) ORDER BY "
      "c.id LIMIT 100001",
      {}, [&](const database::Statement& row) -> Result<void> {
        if (auto stopped = guide_cancel_check(stop); !stopped) return stopped;
        // The limit applies to all live channels, mapped ones included: 100,000 rows with 40
        // unmapped answer 40, while a 100,001st row fails even if every channel is mapped.
        if (++rows > kUnconnectedLimit) return fail("guide-catalog-channel-limit");
        auto mapped = row.column_bool(0);
        if (!mapped) return std::unexpected(guide_db_error(mapped.error()));
        if (!*mapped) ++unmapped;
        return {};
      });
  if (!counted) return std::unexpected(counted.error());
  return unmapped;
}

// Must run inside the caller's write transaction, so that the new revisions and the mappings they
// announce become visible together or not at all.
Result<void> raise_revisions(database::Connection& connection) {
  if (auto raised = bump_guide_revision(connection); !raised) return raised;
  auto projection = catalog::endpoint_projection_exists(connection);
  if (!projection) return std::unexpected(projection.error());
  if (*projection) return catalog::bump_catalog_view_revision(connection, true);
  return {};
}

}  // namespace

Result<bool> check_cached_sources(database::Connection& connection, const CachedMatchRequest& request,
                                  const CachedStop& stop) {
  // This check and the request's validation come before BEGIN, so a refusal by either opens no
  // transaction.
  if (request.cache_only) {
    if (auto enabled = require_automatic_guide_updates(connection); !enabled) return std::unexpected(enabled.error());
  }
  auto expected = validate_cached_request(request.expected_catalog_revision, request.sources);
  if (!expected) return std::unexpected(expected.error());
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  if (auto scope = check_cached_scope(connection, *expected, request.sources, stop); !scope) {
    return std::unexpected(scope.error());
  }
  const bool default_source = find_source_by_location(request.sources, settings::kDefaultGuideSourceAddress);
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  // Nothing was written; the commit ends the read transaction before the caller goes on.
  if (auto committed = commit_guide_transaction(*transaction); !committed) return std::unexpected(committed.error());
  return default_source;
}

Result<CachedMatchSummary> summarize_unconnected_catalog(database::Connection& connection,
                                                         const CachedMatchRequest& request, const CachedStop& stop) {
  auto expected = validate_cached_request(request.expected_catalog_revision, {});
  if (!expected) return std::unexpected(expected.error());
  // Comes ahead of the refusal of aliases below, so a request over the alias limits gets the limit
  // code and a smaller one gets the source code.
  if (auto limited = check_cached_alias_limits(request.aliases); !limited) return std::unexpected(limited.error());
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  // Read inside the transaction, so the setting, the revision and both counts come from one view
  // of the database.
  if (request.cache_only) {
    if (auto enabled = require_automatic_guide_updates(connection); !enabled) return std::unexpected(enabled.error());
  }
  auto revision = check_cached_scope(connection, *expected, {}, stop);
  if (!revision) return std::unexpected(revision.error());
  // An alias needs a source to point into and this request has none. The test follows the scope
  // check, so a stale revision is reported first.
  if (!request.aliases.empty()) return fail("guide-alias-source-refused");
  auto unmapped = count_unmapped_channels(connection, stop);
  if (!unmapped) return std::unexpected(unmapped.error());
  // The inner LIMIT stops the count at 100,001, which is enough to tell a permitted total from an
  // excessive one.
  auto preserved = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM (SELECT 1 FROM guide_mapping LIMIT 100001)"));
  if (!preserved) return std::unexpected(preserved.error());
  if (*preserved > kUnconnectedLimit) return fail("guide-cache-match-limit");
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  if (auto committed = commit_guide_transaction(*transaction); !committed) return std::unexpected(committed.error());
  // Matching never ran, so every unmapped live channel counts as unmatched; members not named here
  // keep their defaults.
  return CachedMatchSummary{.catalog_revision = std::to_string(*revision),
                            .unmatched = *unmapped,
                            .preserved_mappings = *preserved};
}

Result<std::optional<CachedMatchSummary>> dry_run_cached_match(database::Connection& connection,
                                                               const CachedMatchRequest& request,
                                                               const CachedStop& stop) {
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  auto summary = match_cached_catalog(connection, request, stop);
  if (!summary) return std::unexpected(summary.error());
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  if (auto committed = commit_guide_transaction(*transaction); !committed) return std::unexpected(committed.error());
  // The empty optional is a success, not an error: it tells the caller that a write is needed. The
  // mappings found here are dropped, because the write step works them out afresh.
  if (!summary->new_mappings.empty()) return std::optional<CachedMatchSummary>{};
  return std::optional<CachedMatchSummary>(std::move(*summary));
}

Result<CachedMatchSummary> write_cached_mappings(database::Connection& connection, const CachedMatchRequest& request,
                                                 const CachedStop& stop) {
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  // Takes SQLite's write lock at once, so no other connection can change the data between the
  // matching and the inserts. A deferred transaction would have to upgrade midway and could fail
  // as busy.
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  auto summary = match_cached_catalog(connection, request, stop);
  if (!summary) return std::unexpected(summary.error());
  // Without a column list the four values must follow the table's column order. The statement is
  // prepared once and reused for every mapping.
  auto insert = connection.prepare("INSERT INTO guide_mapping VALUES(?1,?2,?3,?4)");
  if (!insert) return std::unexpected(guide_db_error(insert.error()));
  for (const auto& mapping : summary->new_mappings) {
    if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
    // The bound views borrow from the summary, which is not changed while the loop runs.
    auto inserted = guide_db_result(database::run_prepared(
        *insert, {std::string_view(mapping.catalog_source_id), std::string_view(mapping.app_channel_id),
                  std::string_view(mapping.guide_source_id), std::string_view(mapping.xmltv_channel_id)}));
    if (!inserted) return std::unexpected(inserted.error());
  }
  // Once per run however many rows were inserted, and not at all without new mappings, so readers
  // are not told of a change that did not happen.
  if (!summary->new_mappings.empty()) {
    if (auto raised = raise_revisions(connection); !raised) return std::unexpected(raised.error());
  }
  // The last point at which cancelling still discards the inserts; after it only the commit
  // remains.
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  if (auto committed = commit_guide_transaction(*transaction); !committed) return std::unexpected(committed.error());
  return summary;
}

Result<ReviewedCrosswalkSnapshot> fetch_reviewed_crosswalk(const database::InterruptCheck& admission) {
  return download_reviewed_crosswalk(default_crosswalk_source(), admission);
}

}  // namespace zorvex::guide
