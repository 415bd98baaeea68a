// The validators of the last document the refresh committed for a guide source (one row of
// guide_http_cache), sent back as a conditional request. A row is only a hint: it is used only
// while it matches the source exactly, and a not-modified answer is confirmed in one
// transaction that checks the stored schedule is still the current projection and still useful.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/guide_records.h"
#include "guide/guide_rules.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

struct GuideHttpCacheEntry {
  std::string fingerprint;  // the refresh fingerprint
  std::int64_t published_revision = 0;
  HttpValidators validators;
  friend bool operator==(const GuideHttpCacheEntry&, const GuideHttpCacheEntry&) = default;
};

// The usable entry of the source, or none. Errors: "guide-validator-invalid",
// "guide-invalid-query", "guide-database-operation-failed" (also for a row of another layout or
// an over-long text), mapped storage codes.
Result<std::optional<GuideHttpCacheEntry>> read_guide_http_cache(database::Connection& connection,
                                                                 const GuideSource& source);

// Creates the table when missing and writes the source's row.
// Errors: "guide-validator-invalid", "guide-invalid-instant", "guide-invalid-query", mapped storage codes.
Result<void> write_guide_http_cache(database::Connection& connection, const GuideSource& source,
                                    std::int64_t published_revision, const HttpValidators& validators,
                                    std::int64_t checked_ms);

// Confirms a not-modified answer and rewrites the row with the merged validators, in a
// BEGIN IMMEDIATE transaction of its own. Errors: "canceled", "guide-invalid-instant", the scope's
// and projection test's codes, "guide-projection-refetch-required", "guide-refresh-disabled",
// "guide-source-missing", "guide-stale-revision", "guide-not-modified-without-cache",
// "guide-not-modified-cache-expired", the writer's codes.
Result<void> apply_guide_http_cache(database::Connection& connection, const RetentionScope& scope,
                                    const CrosswalkIdentities* identities, const GuideHttpCacheEntry& used,
                                    const HttpValidators& response, std::int64_t now,
                                    const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
