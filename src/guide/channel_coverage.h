// How well one guide channel's stored schedule covers a window of at most seven days: the
// milliseconds inside at least one programme with an end, the uncovered gaps (the first eight
// kept, all counted) and the programmes without an end. It answers numbers only for the exact
// published state of the source the caller names by its two revisions; any other state, a
// missing source or channel, or too much work answers "not-assessed" with a reason, which is a
// success. The work is bounded by 4,096 programmes and by a budget of about 256,000 virtual
// machine steps of the database, and the request's cancellation interrupts it at any point.
//
// Reads only, in one deferred transaction on the caller's read-only connection.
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

inline constexpr std::int64_t kCoverageMaxWindowMs = 604'800'000;
inline constexpr std::int64_t kCoverageMaxPrograms = 4'096;
inline constexpr std::size_t kCoverageKeptGaps = 8;
inline constexpr std::int64_t kCoverageStepBudget = 256'000;

// A half-open interval [start, end) of the window that no programme covers.
struct CoverageGap {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};

struct ChannelCoverage {
  std::uint8_t schema_version = 1;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string status = "not-assessed";  // or "assessed"
  std::optional<std::string> reason;    // "source-missing", "source-stale", "channel-missing", "work-limit"
  std::optional<std::int64_t> source_revision;
  std::optional<std::int64_t> published_revision;
  std::optional<std::int64_t> covered_ms;
  std::optional<std::int64_t> gap_count;
  std::vector<CoverageGap> gaps;
  bool gaps_complete = false;
  std::optional<std::int64_t> unknown_end_count;
};

// True once the request is cancelled (or the application closes); asked without waiting.
using CoverageCancelled = std::function<bool()>;

// Errors: "guide-cancelled" when the request is cancelled.
Result<void> check_coverage_cancel(const CoverageCancelled& cancelled);

// Counts one more gap and keeps it while fewer than eight are kept.
void record_coverage_gap(std::vector<CoverageGap>& gaps, std::int64_t& gap_count, std::int64_t start_ms,
                         std::int64_t end_ms);

// The request's checks, the statement budget on the connection, then the coverage.
// Errors: "guide-invalid-field", "guide-invalid-instant", "guide-invalid-query-bounds",
// "guide-cancelled", and those of channel_schedule_coverage.
Result<ChannelCoverage> assess_channel_coverage(database::Connection& connection, const CoverageRequest& request,
                                                const CoverageCancelled& cancelled);

// The coverage itself, with the budget already installed by the caller.
// Errors: "guide-invalid-stored-revision", "guide-invalid-instant", "guide-invalid-program-end",
// "guide-cancelled", mapped database codes.
Result<ChannelCoverage> channel_schedule_coverage(database::Connection& connection, const CoverageRequest& request,
                                                  const CoverageCancelled& cancelled);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::CoverageGap> {
  using R = guide::CoverageGap;
  static constexpr std::string_view name = "CoverageGap";
  static constexpr auto members = std::make_tuple(field("startMs", &R::start_ms), field("endMs", &R::end_ms));
};

template <>
struct RecordInfo<guide::ChannelCoverage> {
  using R = guide::ChannelCoverage;
  static constexpr std::string_view name = "ChannelCoverage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("startMs", &R::start_ms), field("endMs", &R::end_ms),
      field("status", &R::status), field("reason", &R::reason, Presence::Optional, Absent::Null),
      field("sourceRevision", &R::source_revision, Presence::Optional, Absent::Null),
      field("publishedRevision", &R::published_revision, Presence::Optional, Absent::Null),
      field("coveredMs", &R::covered_ms, Presence::Optional, Absent::Null),
      field("gapCount", &R::gap_count, Presence::Optional, Absent::Null), field("gaps", &R::gaps),
      field("gapsComplete", &R::gaps_complete),
      field("unknownEndCount", &R::unknown_end_count, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
