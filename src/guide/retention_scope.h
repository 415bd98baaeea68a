// The retention scope: everything outside a guide source's own programmes that a retention
// decision depends on (the source's definition and revisions, the live catalog channels, the
// mappings, the stored projection record, the catalog and guide revisions, for a proposed
// source the reviewed providers). A decision is computed against a scope and, just before it is
// written, the scope is built again and compared: any difference is
// "guide-retention-scope-stale". Also the interest (the guide channels a source is kept for)
// and the projection test.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

// A live catalog channel as the scope holds it.
struct ScopeChannel {
  std::string source_id;
  std::string id;
  std::optional<std::string> provider_id;
  friend bool operator==(const ScopeChannel&, const ScopeChannel&) = default;
};

struct RetentionScope {
  GuideSource source;
  bool proposed = false;
  std::int64_t instant = 0;
  std::optional<std::int64_t> published_revision;
  std::optional<std::int64_t> automatic_guide_updates;
  std::string catalog_revision;  // decimal text
  std::int64_t guide_revision = 0;
  std::optional<std::string> reviewed_providers_digest;  // proposed sources only
  std::optional<std::string> projection_digest;
  // Shared read-only between the scopes of one plan.
  std::shared_ptr<const std::vector<ScopeChannel>> channels;
  std::shared_ptr<const std::vector<GuideMapping>> mappings;
};

// Every field, the lists element by element.
bool same_scope(const RetentionScope& a, const RetentionScope& b);

inline constexpr std::size_t kMaxScopeRows = 100'000;
inline constexpr std::size_t kMaxScopeTextBytes = 33'554'432;

// Errors: "guide-proposed-permission-limit", "guide-invalid-query", "guide-invalid-instant",
// the projection table's codes, "guide-retention-catalog-limit", mapped storage codes.
Result<RetentionScope> build_retention_scope(database::Connection& connection, const GuideSource& source,
                                             std::int64_t instant, bool proposed);

// The stored source of that id and its scope. Errors: "guide-source-missing" and the above.
Result<RetentionScope> require_guide_source(database::Connection& connection, std::string_view source_id,
                                            std::int64_t instant);

// The scope of a url source that is not stored yet, once propose_guide_source accepts it; writes
// nothing and opens no transaction. Errors: propose_guide_source's, build_retention_scope's.
Result<RetentionScope> propose_retention_scope(database::Connection& connection, const GuideSource& proposal,
                                               std::int64_t instant);

// require_guide_source in a read transaction of its own.
Result<RetentionScope> commit_guide_mapping_scope(database::Connection& connection, std::string_view source_id,
                                                  std::int64_t instant);

// Rebuilds and compares (a proposed source through propose_retention_scope, so one that no
// longer passes its check fails with that check's code). Errors: "guide-retention-scope-stale",
// the rebuild's codes.
Result<void> check_retention_scope(database::Connection& connection, const RetentionScope& scope);

// The bytes a plan may hold; a charge past the limit is "guide-retention-cleanup-plan-limit".
struct PlanBudget {
  std::size_t used = 0;
  std::size_t limit = 16'777'216;
};
Result<void> charge_plan_budget(PlanBudget& budget, std::size_t bytes);

struct RetentionInterest {
  std::string authority_stamp;
  std::set<std::string, std::less<>> interest;
  bool identity_complete = false;
};

// The guide channels of `channel_ids` (the schedule at hand) that the catalog can use, plus the
// mapped ones. Errors: "guide-cancelled", "guide-retention-cleanup-plan-limit", the alias
// document's codes.
Result<RetentionInterest> retention_interest(const RetentionScope& scope,
                                             const std::unordered_set<std::string>& channel_ids,
                                             const CrosswalkIdentities* identities,
                                             const ReviewedAliases* aliases, const std::atomic<bool>& cancel,
                                             PlanBudget* budget);

// The ids of a source's stored guide channels. Errors: "guide-record-limit" past 100,000, mapped
// storage codes.
Result<std::unordered_set<std::string>> source_channel_ids(database::Connection& connection,
                                                           std::string_view source_id);

// Whether the stored schedule of the scope's source is still its current projection.
// Errors: "guide-projection-policy-unsupported", "guide-record-limit", "guide-invalid-query",
// mapped storage codes.
Result<bool> guide_projection_state(database::Connection& connection, const RetentionScope& scope,
                                    const CrosswalkIdentities* identities);

}  // namespace zorvex::guide
