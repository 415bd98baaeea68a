// The storage steps of one automatic refresh of a guide source, each one job on the blocking pool
// under the storage read lock with the request's admission before and under the lock. Every step
// after the attempt carries the storage generation the attempt ran under, so a storage relocation
// or restore in between answers "scan-manifest-root-changed" instead of writing elsewhere.
//
// Only the three writing steps (the attempt, the not-modified confirmation, the commit) take the
// storage writer lock, by polling with the admission as the give-up check, and only for their own
// step; between steps no transaction is open and each step re-checks what it depends on.
//
// `check` is the admission of the refresh's request followed by its cancel flag ("canceled").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "guide/guide_http_cache.h"
#include "guide/guide_records.h"
#include "guide/guide_rules.h"
#include "guide/retention_decision.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

// The attempt as it was recorded (or found not due), the source's retention scope read right
// after it, and the storage generation both ran under.
struct RefreshAttempt {
  GuideSource source;
  std::int64_t next_due_ms = 0;
  bool recorded = false;
  RetentionScope scope;
  std::uint64_t generation = 0;
};

// The due check on a reader; when due, the pre-write backup and the attempt row, all under the
// writer lock; then, without it, the source's scope at `now_ms`, whose source record must be the
// one the attempt read ("guide-stale-revision"). Errors: the storage job's, "storage-writer-lock",
// the backup's, check_refresh_due's and record_guide_refresh_attempt's, the scope's.
Result<RefreshAttempt> refresh_attempt_step(database::RequestAdmission& admission, const database::InterruptCheck& check,
                                            std::string_view source_id, std::int64_t expected_revision,
                                            std::int64_t now_ms);

// The HTTP cache entry worth sending as validators: only while the scope still holds and the
// stored schedule is the source's current projection; none otherwise. Reads in one transaction.
// Errors: the storage job's, check_retention_scope's, guide_projection_state's,
// read_guide_http_cache's, "guide-database-operation-failed".
Result<std::optional<GuideHttpCacheEntry>> refresh_cache_step(database::RequestAdmission& admission,
                                                              std::uint64_t generation, const RetentionScope& scope,
                                                              const CrosswalkIdentities* identities);

// Confirms a not-modified answer in the HTTP cache under the writer lock after the pre-write
// backup. Errors: the storage job's, "storage-writer-lock", the backup's, apply_guide_http_cache's.
Result<void> refresh_not_modified_step(database::RequestAdmission& admission, const database::InterruptCheck& check,
                                       std::uint64_t generation, const ImportContext& context,
                                       const GuideHttpCacheEntry& used, const HttpValidators& response,
                                       std::int64_t now_ms, const std::atomic<bool>& cancel);

struct RefreshCommit {
  std::int64_t revision = 0;
  std::int64_t next_due_ms = 0;
  std::int64_t committed_ms = 0;
};

// Commits a fetched guide with retention under the writer lock after the pre-write backup, at the
// guide clock's time; the next due time comes from the stops the guide brings for the source's
// mapped channels. Errors: the storage job's, "storage-writer-lock", the backup's,
// "guide-clock-unavailable", assess_refresh_coverage's and commit_refreshed_guide's.
Result<RefreshCommit> refresh_commit_step(database::RequestAdmission& admission, const database::InterruptCheck& check,
                                          std::uint64_t generation, const ImportContext& context,
                                          const ParsedGuide& guide, const HttpValidators& response,
                                          const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
