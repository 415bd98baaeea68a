// The projection record of a guide source (one row of guide_projection_v1): under which policy,
// window, interest, identity authority and source definition its stored programmes were last
// produced, and how many went in and were kept. Imports and the retention cleanup write it; the
// projection test reads it. The engine creates and validates the table in its migration
// (database::ensure_guide_projection_table).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "database/migrations.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

using database::ensure_guide_projection_table;

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kWindowLeadMs = 7'200'000;     // before the anchor day starts
inline constexpr std::int64_t kWindowLengthMs = 691'200'000;  // eight days after it starts

// From the start of the UTC day of an instant (floor division) minus 2 hours to 8 days after it.
struct RetentionWindow {
  std::int64_t anchor = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  friend bool operator==(const RetentionWindow&, const RetentionWindow&) = default;
};
// Errors: "guide-invalid-instant" for an instant, or a window end, outside the guide range.
Result<RetentionWindow> guide_retention_window(std::int64_t instant);

struct ProjectionSummary {
  std::int64_t policy_version = 0;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::int64_t input_channels = 0;
  std::int64_t input_programs = 0;
  std::int64_t retained_programs = 0;
  bool identity_complete = false;
  friend bool operator==(const ProjectionSummary&, const ProjectionSummary&) = default;
};

// Errors: mapped storage codes.
Result<void> create_guide_projection_table(database::Connection& connection);

// Absent without the table or without a row for the source. Errors: mapped storage codes.
Result<std::optional<ProjectionSummary>> read_guide_projection_summary(database::Connection& connection,
                                                                       std::string_view source_id);

// Writes the scope's source's record; retained_programs is the count stored now, so the caller
// writes or deletes the programmes first. Errors: "guide-invalid-instant", "guide-invalid-query",
// mapped storage codes.
Result<void> upsert_guide_projection(database::Connection& connection, const RetentionScope& scope,
                                     const RetainedGuide& retained, std::int64_t published_revision);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::ProjectionSummary> {
  using R = guide::ProjectionSummary;
  static constexpr std::string_view name = "ProjectionSummary";
  static constexpr auto members = std::make_tuple(
      field("policyVersion", &R::policy_version), field("windowStartMs", &R::window_start_ms),
      field("windowEndMs", &R::window_end_ms), field("inputChannels", &R::input_channels),
      field("inputPrograms", &R::input_programs), field("retainedPrograms", &R::retained_programs),
      field("identityComplete", &R::identity_complete));
};

}  // namespace zorvex::record
