// The storage side of the automatic guide refresh: the user's switch for automatic updates, which
// sources are approved for it, the last attempt per source (`guide_refresh_state`, created on
// first use), the catalog channels mapped to a source (its refresh targets) and the next due time
// before and after a refresh.
//
// A source is approved when it is an address ("url") whose current settings were committed
// together with their data (published revision = revision, with an update time). An attempt
// counts only while its fingerprint (id, kind, location, allowHttp) matches the source, so
// editing the address forgets it. Times are milliseconds since the Unix epoch.
//
// Database failures: "sqlite-busy", "sqlite-storage-full", otherwise
// "guide-database-operation-failed".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "catalog/guide_update_policy.h"
#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::int64_t kRefreshCooldownMs = 3'600'000;
inline constexpr std::int64_t kRefreshIdleMs = 10'800'000;
inline constexpr std::int64_t kRefreshLeadMs = 900'000;
inline constexpr std::int64_t kRefreshTargetLimit = 100'000;

// The catalog channels mapped to a source, assessed at an instant.
struct GuideRefreshTargets {
  std::int64_t version = 1;
  std::int64_t assessed_ms = 0;
  std::int64_t target_count = 0;
  std::int64_t known_end_count = 0;
  std::int64_t missing_end_count = 0;
  std::int64_t expired_count = 0;
  std::optional<std::int64_t> earliest_last_stop_ms;
  std::int64_t cooldown_until_ms = 0;
  friend bool operator==(const GuideRefreshTargets&, const GuideRefreshTargets&) = default;
};

// The setting is shared with the account guide (catalog/guide_update_policy.h).
using catalog::read_automatic_guide_updates;
using catalog::require_automatic_guide_updates;

// `base` + 3 hours. Errors: "guide-refresh-disabled" (off), "guide-clock-unavailable" (overflow),
// "guide-invalid-instant".
Result<std::int64_t> idle_refresh_due(bool automatic_updates, std::int64_t base_ms);

// The source's last attempt under its current fingerprint, or none.
Result<std::optional<std::int64_t>> read_last_refresh_attempt(database::Connection& connection,
                                                              const GuideSource& source);

// Whether the catalog's tables exist. Errors: "guide-refresh-catalog-unavailable" (some of them,
// or none in a database new enough to have them).
Result<bool> catalog_tables_present(database::Connection& connection);

// The source's targets at `at_ms`; the cooldown runs an hour from the later of its update time
// (or `at_ms` without one) and its last attempt. Errors: "guide-invalid-instant",
// "guide-refresh-target-limit".
Result<GuideRefreshTargets> guide_refresh_due_at(database::Connection& connection, const GuideSource& source,
                                                 std::int64_t at_ms);
// The same for the source stored under `source_id`. Errors: also "guide-source-missing".
Result<GuideRefreshTargets> read_source_refresh_targets(database::Connection& connection,
                                                        std::string_view source_id, std::int64_t at_ms);

// The source's plan entry, or none when it is not approved.
Result<std::optional<GuideRefreshPlanEntry>> guide_refresh_entry(database::Connection& connection,
                                                                 const GuideSource& source,
                                                                 bool automatic_updates);

// Every approved source's entry in id order (none while automatic updates are off), read in one
// deferred transaction. Errors: "guide-invalid-instant", the policy's.
Result<GuideRefreshPlan> plan_guide_refresh(database::Connection& connection, std::int64_t now_ms);

// The stored source as the check read it and its next due time; due once `now_ms` has reached it.
struct RefreshDueCheck {
  GuideSource source;
  std::int64_t next_due_ms = 0;
  bool due = false;
};

// Reads only. Errors: "guide-invalid-instant", "guide-refresh-disabled", "guide-source-missing",
// "guide-stale-revision", "guide-refresh-source-unapproved".
Result<RefreshDueCheck> check_refresh_due(database::Connection& connection, std::string_view source_id,
                                          std::int64_t expected_revision, std::int64_t now_ms);

struct RecordedRefreshAttempt {
  GuideSource source;
  std::int64_t next_due_ms = 0;
  bool attempted = false;
};

// The storage caller's admission check followed by its cancellation ("canceled").
using RefreshRequestCheck = std::function<Result<void>()>;

// Records an attempt when the source is due (next due: an hour on with targets, the idle time
// without), under the writer lock in one "BEGIN IMMEDIATE" transaction; a source not yet due is
// answered with its due time and nothing written. Errors: the due check's, the request check's,
// "guide-refresh-target-limit".
Result<RecordedRefreshAttempt> record_guide_refresh_attempt(database::Connection& connection,
                                                            std::string_view source_id,
                                                            std::int64_t expected_revision, std::int64_t now_ms,
                                                            const RefreshRequestCheck& check);

// The next due time after committing a freshly fetched guide, from the stops it brings for the
// source's targets. Errors: "canceled", "guide-invalid-program-end", "guide-refresh-target-limit",
// "guide-invalid-instant", "guide-refresh-disabled".
Result<std::int64_t> assess_refresh_coverage(database::Connection& connection, const GuideSource& source,
                                             const ParsedGuide& guide, std::int64_t now_ms,
                                             const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
