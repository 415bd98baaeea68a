// What the guide holds of one source: its revisions, its channel and programme counts, the span
// of its programmes and its projection summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/guide_projection.h"

namespace zorvex::guide {

struct GuideSourceStatistics {
  std::int64_t source_revision = 0;
  std::optional<std::int64_t> published_revision;
  std::int64_t channel_count = 0;
  std::int64_t program_count = 0;
  std::optional<std::int64_t> first_start_ms;
  std::optional<std::int64_t> last_start_ms;
  std::optional<std::int64_t> last_stop_ms;
  std::int64_t unknown_end_count = 0;  // programmes without a stop
  std::optional<ProjectionSummary> projection;
  friend bool operator==(const GuideSourceStatistics&, const GuideSourceStatistics&) = default;
};

// Errors: "guide-invalid-field" (the id), the guide error mapping ("guide-database-operation-failed"
// also for a source that has no row), the projection summary's codes.
Result<GuideSourceStatistics> read_guide_source_statistics(database::Connection& connection,
                                                           std::string_view source_id);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::GuideSourceStatistics> {
  using R = guide::GuideSourceStatistics;
  static constexpr std::string_view name = "GuideSourceStatistics";
  static constexpr auto members = std::make_tuple(
      field("sourceRevision", &R::source_revision), field("publishedRevision", &R::published_revision),
      field("channelCount", &R::channel_count), field("programCount", &R::program_count),
      field("firstStartMs", &R::first_start_ms), field("lastStartMs", &R::last_start_ms),
      field("lastStopMs", &R::last_stop_ms), field("unknownEndCount", &R::unknown_end_count),
      field("projection", &R::projection));
};

}  // namespace zorvex::record
