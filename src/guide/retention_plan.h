// The retention cleanup of the whole stored guide: a plan computed read-only in one read
// transaction (which programmes of every source fall outside its window or interest), verified
// again before the maintenance takes the database, and applied in one write transaction that
// checks every scope once more: either every changed source is cleaned, or none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/maintenance.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

struct RetentionPlanEntry {
  RetentionScope scope;
  std::vector<std::int64_t> deletions;  // ordinals, ascending
  std::string authority_stamp;
  std::set<std::string, std::less<>> interest;
  std::int64_t channels = 0;
  std::int64_t programs = 0;
  bool identity_complete = true;
  bool had_projection = false;
  // Deletes a programme, or gives a source with channels its first projection record.
  bool change() const { return !deletions.empty() || (!had_projection && channels > 0); }
};

using RetentionCounts = database::RetentionSummary;

struct RetentionPlan {
  std::vector<RetentionPlanEntry> entries;
  RetentionCounts counts;
};

inline constexpr std::size_t kRetentionPlanBudget = 16'777'216;

// Errors: "guide-retention-cleanup-plan-limit", "guide-retention-scope-stale",
// "guide-retention-identity-unavailable", "guide-record-limit", "guide-record-byte-limit",
// "guide-invalid-stored-channel", "guide-invalid-stored-program", "guide-unknown-channel",
// "guide-invalid-category", "guide-invalid-source-revision", "guide-cancelled",
// "guide-invalid-instant", the scope's and the projection table's codes, mapped storage codes.
Result<RetentionPlan> plan_guide_retention(database::Connection& connection, std::int64_t instant,
                                           const CrosswalkIdentities* identities, const std::atomic<bool>& cancel);

// Every entry's scope checked again in one read transaction; whether the plan deletes anything.
Result<database::RetentionPlanOutcome> verify_retention_plan(database::Connection& connection,
                                                             const RetentionPlan& plan);

// Writes the plan in one BEGIN IMMEDIATE transaction. `check` is the maintenance's own test.
Result<RetentionCounts> apply_guide_retention(database::Connection& connection, const RetentionPlan& plan,
                                              const std::atomic<bool>& cancel,
                                              const database::InterruptCheck& check);

// The answer of the retention cleanup: the maintenance report (its counts, the compaction by
// status: skipped {pages}, compacted {before, after}, deferred {reason, pages or null}, failed
// {reason, before or null, after or null}, and the fatal verification), the storage root
// generation and the quarantine.
struct GuideRetentionResult {
  database::MaintenanceReport maintenance;
  std::uint64_t root_generation = 0;
  bool quarantined = false;
  std::optional<std::string> quarantine_error;
};
std::string write_guide_retention_result(const GuideRetentionResult& result);

// The plan's two steps as the storage maintenance runs them.
database::GuideRetentionSteps guide_retention_steps(std::shared_ptr<const RetentionPlan> plan);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<database::PageStats> {
  using R = database::PageStats;
  static constexpr std::string_view name = "PageStats";
  static constexpr auto members = std::make_tuple(field("pageSize", &R::page_size), field("pages", &R::pages),
                                                  field("freePages", &R::free_pages),
                                                  field("fileBytes", &R::file_bytes));
};

template <>
struct RecordInfo<database::RetentionSummary> {
  using R = database::RetentionSummary;
  static constexpr std::string_view name = "RetentionCounts";
  static constexpr auto members = std::make_tuple(
      field("sourcesChanged", &R::sources_changed), field("programsBefore", &R::programs_before),
      field("programsAfter", &R::programs_after), field("programsRemoved", &R::programs_removed),
      field("headersRetained", &R::headers_retained));
};

}  // namespace zorvex::record
