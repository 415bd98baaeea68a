// The storage steps of connecting the catalog to stored guide data (the cached matching of
// cached_matching.h), each on a connection of its own that the caller opens: the check of the
// named sources before any network step, the summary of a request without sources, the
// read-only dry run and the write transaction that repeats the whole matching before it stores
// what it decided. Also the reviewed crosswalk as this build obtains it.
#pragma once

#include <optional>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "guide/cached_matching.h"

namespace zorvex::guide {

// In one read transaction: the background run's setting, the request's rules and the sources'
// scope. Answers whether one source is at the default guide source address. Errors:
// "guide-refresh-disabled" and the policy's codes (cacheOnly only), those of
// validate_cached_request and check_cached_scope, "guide-cancelled", mapped database codes.
Result<bool> check_cached_sources(database::Connection& connection, const CachedMatchRequest& request,
                                  const CachedStop& stop);

// The answer to a request without sources: nothing matched, the unmapped live channels as
// unmatched, the stored mappings as preserved. Errors: "catalog-revision-invalid",
// "guide-cache-match-limit" (alias limits, more than 100,000 stored mappings),
// "guide-cancelled", "guide-refresh-disabled", "catalog-revision-stale",
// "guide-alias-source-refused" (any alias document), "guide-catalog-channel-limit", mapped
// database codes.
Result<CachedMatchSummary> summarize_unconnected_catalog(database::Connection& connection,
                                                         const CachedMatchRequest& request, const CachedStop& stop);

// The matching in a read transaction. Answers the summary when nothing new was found; none when
// mappings are to be written. Errors: those of match_cached_catalog.
Result<std::optional<CachedMatchSummary>> dry_run_cached_match(database::Connection& connection,
                                                               const CachedMatchRequest& request,
                                                               const CachedStop& stop);

// Under "BEGIN IMMEDIATE": the matching again, its new mappings inserted, and, when there was at
// least one, the guide revision raised once and the catalog view revision once (when the
// endpoint projection exists). Answers the summary of this run; a failure rolls everything back.
// Errors: those of match_cached_catalog, "catalog-view-revision-exhausted", the catalog's
// projection codes, mapped database codes.
Result<CachedMatchSummary> write_cached_mappings(database::Connection& connection, const CachedMatchRequest& request,
                                                 const CachedStop& stop);

// The reviewed crosswalk for a run that may use the network: the request's admission first (its
// code is the answer), then the crosswalk the process holds ("available", cacheHit), else one
// download and check of the reviewed file (crosswalk.h); without it the outcome is "unavailable"
// with its code, and matching goes on without it.
Result<ReviewedCrosswalkSnapshot> fetch_reviewed_crosswalk(const database::InterruptCheck& admission);

}  // namespace zorvex::guide
