// What is on now and next on a selected catalog channel, or on up to 64 visible ones, from the
// stored guide alone: the channel's mapping, how fresh its guide source is, and its current and
// next programme at an instant. Reads only, in one deferred transaction on a read-only
// connection, with the request's cancellation check asked at every step and by a progress
// handler every 1000 virtual machine instructions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::size_t kMaxVisibleSummaries = 64;
inline constexpr std::size_t kMaxSummaryBytes = 131'072;
inline constexpr std::size_t kMaxSummaryBatchBytes = 524'288;
inline constexpr std::int64_t kSummaryNextHorizonMs = 604'800'000;

struct GuideProgramSummary {
  std::string title;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> stop_ms;
  friend bool operator==(const GuideProgramSummary&, const GuideProgramSummary&) = default;
};

// The earliest programme start and the latest programme stop of the whole source.
struct GuideCoverage {
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  friend bool operator==(const GuideCoverage&, const GuideCoverage&) = default;
};

struct GuideSummary {
  std::string request_id;
  std::string catalog_source_id;
  std::string app_channel_id;
  std::int64_t at_ms = 0;
  std::string catalog_revision;  // decimal text
  std::int64_t database_revision = 0;
  std::string mapping_status = "channel-unavailable";
  std::optional<GuideMapping> mapping;
  std::optional<std::int64_t> source_revision;
  std::optional<std::int64_t> published_revision;
  std::optional<std::int64_t> updated_ms;
  GuideCoverage coverage;
  std::string cache_status = "unavailable";
  std::optional<std::string> current_status;
  std::optional<std::string> next_status;
  std::optional<GuideProgramSummary> current;
  std::optional<GuideProgramSummary> next;
};

struct GuideVisibleSummaries {
  std::string request_id;
  std::int64_t at_ms = 0;
  std::string catalog_revision;
  std::int64_t database_revision = 0;
  std::vector<GuideSummary> rows;
};

struct SummaryRequest {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::int64_t at_ms = 0;
  std::string request_id;
};

struct VisibleSummariesRequest {
  std::vector<SummaryIdentity> channels;
  std::int64_t at_ms = 0;
  std::string request_id;
};

// True once the request is cancelled; may turn true from another thread at any time.
using SummaryCancelled = std::function<bool()>;

// Errors: "guide-invalid-field", "guide-invalid-instant", "guide-invalid-request-id", "canceled",
// "guide-summary-serialization-failed", "guide-summary-byte-limit", mapped storage codes.
Result<GuideSummary> build_selected_summary(database::Connection& connection, const SummaryRequest& request,
                                            const SummaryCancelled& cancelled);

// The rows in request order, one source's facts read once for the batch. Errors: as above, and
// "guide-summary-channel-limit", "guide-summary-duplicate-channel",
// "guide-summary-batch-byte-limit".
Result<GuideVisibleSummaries> build_visible_summaries(database::Connection& connection,
                                                      const VisibleSummariesRequest& request,
                                                      const SummaryCancelled& cancelled);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::GuideProgramSummary> {
  using R = guide::GuideProgramSummary;
  static constexpr std::string_view name = "GuideProgramSummary";
  static constexpr auto members = std::make_tuple(field("title", &R::title), field("startMs", &R::start_ms),
                                                  field("stopMs", &R::stop_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideCoverage> {
  using R = guide::GuideCoverage;
  static constexpr std::string_view name = "GuideCoverage";
  static constexpr auto members =
      std::make_tuple(field("startMs", &R::start_ms, Presence::Optional, Absent::Null),
                      field("endMs", &R::end_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideSummary> {
  using R = guide::GuideSummary;
  static constexpr std::string_view name = "GuideSummary";
  static constexpr auto members = std::make_tuple(
      field("requestId", &R::request_id), field("catalogSourceId", &R::catalog_source_id),
      field("appChannelId", &R::app_channel_id), field("atMs", &R::at_ms),
      field("catalogRevision", &R::catalog_revision), field("databaseRevision", &R::database_revision),
      field("mappingStatus", &R::mapping_status), field("mapping", &R::mapping, Presence::Optional, Absent::Null),
      field("sourceRevision", &R::source_revision, Presence::Optional, Absent::Null),
      field("publishedRevision", &R::published_revision, Presence::Optional, Absent::Null),
      field("updatedMs", &R::updated_ms, Presence::Optional, Absent::Null), field("coverage", &R::coverage),
      field("cacheStatus", &R::cache_status),
      field("currentStatus", &R::current_status, Presence::Optional, Absent::Null),
      field("nextStatus", &R::next_status, Presence::Optional, Absent::Null),
      field("current", &R::current, Presence::Optional, Absent::Null),
      field("next", &R::next, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideVisibleSummaries> {
  using R = guide::GuideVisibleSummaries;
  static constexpr std::string_view name = "GuideVisibleSummaries";
  static constexpr auto members = std::make_tuple(
      field("requestId", &R::request_id), field("atMs", &R::at_ms), field("catalogRevision", &R::catalog_revision),
      field("databaseRevision", &R::database_revision), field("rows", &R::rows));
};

}  // namespace zorvex::record
