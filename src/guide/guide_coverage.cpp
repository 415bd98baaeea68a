/*
 * Gathers the coverage of one guide source: its stored statistics, whether its projection is
 * compatible with the current scope, how many channels it is kept for, and its mapped refresh
 * targets. The steps share one connection and one crosswalk snapshot, and the first error ends the
 * read, so a caller gets no partial answer.
 */
#include "guide/guide_coverage.h"

#include <atomic>

#include "guide/builtin_guide.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {
namespace {

// The number of guide channels the source is currently kept for.
Result<std::int64_t> interest_count(database::Connection& connection, const RetentionScope& scope,
                                    const CrosswalkIdentities* identities) {
  auto ids = source_channel_ids(connection, scope.source.id);
  if (!ids) return std::unexpected(ids.error());
  // Const and local, so nothing can raise this flag while the interest is worked out.
  const std::atomic<bool> never{false};
  auto interest = retention_interest(scope, *ids, identities, nullptr, never, nullptr);
  if (!interest) return std::unexpected(interest.error());
  return static_cast<std::int64_t>(interest->interest.size());
}

}  // namespace

Result<GuideSourceCoverage> read_guide_source_coverage(database::Connection& connection, std::string_view source_id,
                                                       const GuideClock& clock) {
  auto scoped_at = clock();
  if (!scoped_at) return std::unexpected(scoped_at.error());
  auto scope = require_guide_source(connection, source_id, *scoped_at);
  if (!scope) return std::unexpected(scope.error());
  // Only what the process already holds: a coverage read never fetches the crosswalk.
  const ReviewedCrosswalkSnapshot crosswalk = reviewed_crosswalk_snapshot();
  // Borrowed from `crosswalk`, which must stay in scope for the calls below. Null when the
  // snapshot holds no identities, and passed on as such.
  const CrosswalkIdentities* identities = crosswalk.identities.get();
  auto statistics = read_guide_source_statistics(connection, source_id);
  if (!statistics) return std::unexpected(statistics.error());
  GuideSourceCoverage coverage{.projection = statistics->projection,
                               .source_revision = statistics->source_revision,
                               .published_revision = statistics->published_revision,
                               .channel_count = statistics->channel_count,
                               .program_count = statistics->program_count,
                               .first_start_ms = statistics->first_start_ms,
                               .last_start_ms = statistics->last_start_ms,
                               .last_stop_ms = statistics->last_stop_ms,
                               .unknown_end_count = statistics->unknown_end_count};
  auto compatible = guide_projection_state(connection, *scope, identities);
  if (!compatible) return std::unexpected(compatible.error());
  coverage.projection_compatible = *compatible;
  // The interest is counted only for a compatible projection; otherwise projection_interest_count
  // keeps its initial value.
  if (*compatible) {
    auto count = interest_count(connection, *scope, identities);
    if (!count) return std::unexpected(count.error());
    coverage.projection_interest_count = *count;
  }
  // The clock is read again, so the targets are assessed at the time reached after the queries
  // above, not at the time the scope was taken.
  auto assessed_at = clock();
  if (!assessed_at) return std::unexpected(assessed_at.error());
  auto targets = read_source_refresh_targets(connection, source_id, *assessed_at);
  if (!targets) return std::unexpected(targets.error());
  coverage.mapped_targets = *targets;
  return coverage;
}

}  // namespace zorvex::guide
