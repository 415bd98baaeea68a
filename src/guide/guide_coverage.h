// What is stored for one guide source, as the guide pages show it: the counts and span of its
// programmes, its projection record and whether that record is still current, and the coverage
// of its mapped catalog channels that the automatic refresh goes by. Read in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/guide_projection.h"
#include "guide/guide_refresh.h"
#include "guide/guide_statistics.h"

namespace zorvex::guide {

struct GuideSourceCoverage {
  GuideRefreshTargets mapped_targets;
  bool projection_compatible = false;
  std::optional<std::int64_t> projection_interest_count;  // only while the projection is current
  std::optional<ProjectionSummary> projection;            // only with a projection row
  std::int64_t source_revision = 0;
  std::optional<std::int64_t> published_revision;
  std::int64_t channel_count = 0;
  std::int64_t program_count = 0;
  std::optional<std::int64_t> first_start_ms;
  std::optional<std::int64_t> last_start_ms;
  std::optional<std::int64_t> last_stop_ms;
  std::int64_t unknown_end_count = 0;
};

// The clock is asked twice: once for the source's retention scope, once for the mapped targets.
using GuideClock = std::function<Result<std::int64_t>()>;

// Errors: the clock's ("guide-clock-unavailable"), "guide-source-missing", the retention scope's
// and projection test's codes, those of read_source_refresh_targets, mapped storage codes.
Result<GuideSourceCoverage> read_guide_source_coverage(database::Connection& connection, std::string_view source_id,
                                                       const GuideClock& clock);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::GuideRefreshTargets> {
  using R = guide::GuideRefreshTargets;
  static constexpr std::string_view name = "MappedTargetCoverage";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version), field("assessedMs", &R::assessed_ms), field("targetCount", &R::target_count),
      field("knownEndCount", &R::known_end_count), field("missingEndCount", &R::missing_end_count),
      field("expiredCount", &R::expired_count),
      field("earliestLastStopMs", &R::earliest_last_stop_ms, Presence::Optional, Absent::Null),
      field("cooldownUntilMs", &R::cooldown_until_ms));
};

template <>
struct RecordInfo<guide::GuideSourceCoverage> {
  using R = guide::GuideSourceCoverage;
  static constexpr std::string_view name = "GuideSourceCoverage";
  static constexpr auto members = std::make_tuple(
      field("mappedTargets", &R::mapped_targets), field("projectionCompatible", &R::projection_compatible),
      field("projectionInterestCount", &R::projection_interest_count, Presence::Optional, Absent::Omit),
      field("projection", &R::projection, Presence::Optional, Absent::Omit),
      field("sourceRevision", &R::source_revision),
      field("publishedRevision", &R::published_revision, Presence::Optional, Absent::Null),
      field("channelCount", &R::channel_count), field("programCount", &R::program_count),
      field("firstStartMs", &R::first_start_ms, Presence::Optional, Absent::Null),
      field("lastStartMs", &R::last_start_ms, Presence::Optional, Absent::Null),
      field("lastStopMs", &R::last_stop_ms, Presence::Optional, Absent::Null),
      field("unknownEndCount", &R::unknown_end_count));
};

}  // namespace zorvex::record
