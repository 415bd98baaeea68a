// The matching a commit runs inside its write transaction: the live catalog channels without a
// mapping are given a guide channel of the schedule being stored when the evidence names exactly
// one (a reviewed alias, the provider id itself, the embedded feed catalog). An existing mapping
// is never changed. Also the commit with matching itself, the import that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/cached_matching.h"
#include "guide/guide_records.h"
#include "guide/guide_replacement.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

struct CommitMatcher {
  AliasResolution alias_pairs;  // (catalog source id, channel id) → guide channel id
  std::set<std::string, std::less<>> guide_channel_ids;  // of the retained guide
  std::optional<std::string> feed_location;  // a url source's address
};

// Errors: "guide-alias-source-refused" (aliases for a source that is not a url), the alias
// document's codes, "guide-cancelled", mapped storage codes.
Result<CommitMatcher> prepare_commit_matcher(database::Connection& connection, const RetentionScope& scope,
                                             const RetainedGuide& retained, const ReviewedAliases* aliases,
                                             const std::vector<CandidateChannel>& candidates,
                                             const std::atomic<bool>& cancel);

// The first rule that names a channel: the alias, the provider id itself, the feed catalog when
// exactly one of its channels is in the guide. Never the display names.
std::optional<std::string> match_guide_channel(const CommitMatcher& matcher, const CandidateChannel& candidate);

struct CommitAssessment {
  std::uint64_t fitting = 0;    // unmapped candidates that match, and mapped ones the guide confirms
  std::uint64_t confirmed = 0;  // mapped candidates whose mapping is the match
};
// Errors: "guide-cancelled", mapped storage codes.
Result<CommitAssessment> assess_commit_matches(database::Connection& connection, const CommitMatcher& matcher,
                                               const std::vector<CandidateChannel>& candidates,
                                               std::string_view guide_source_id, const std::atomic<bool>& cancel);

struct CommitMappingCounts {
  std::uint64_t inserted = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t preserved = 0;
};
// Inserts a mapping for every unmapped candidate that matches. Errors: "guide-cancelled", mapped
// storage codes.
Result<CommitMappingCounts> write_commit_mappings(database::Connection& connection, const CommitMatcher& matcher,
                                                  const std::vector<CandidateChannel>& candidates,
                                                  std::string_view guide_source_id,
                                                  const std::atomic<bool>& cancel);

// What a commit answers: the revision it stored (the scope's when it did not commit) and the
// mapping counts.
struct GuideCommitOutcome {
  std::int64_t source_revision = 0;
  std::uint64_t matched = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t preserved_mappings = 0;
  bool committed = false;
  friend bool operator==(const GuideCommitOutcome&, const GuideCommitOutcome&) = default;
};

// The commit of a previewed guide with matching, in one "BEGIN IMMEDIATE" transaction. With an
// expected catalog revision (the conditional commit) the catalog and the source are checked
// again inside the transaction, and a guide that matches no catalog channel and keeps no channel
// of interest is not committed: the outcome says so and nothing is written.
// Errors: "guide-retention-window-stale", "guide-invalid-instant", "catalog-revision-invalid",
// "guide-invalid-source-revision", check_parsed_guide's, "guide-cancelled",
// "catalog-revision-stale", "guide-retention-scope-stale", "guide-source-missing",
// "guide-stale-revision", decide_refresh_retention's, read_commit_candidates' and
// prepare_commit_matcher's, replace_guide_source_data's, "guide-storage-budget-exceeded",
// mapped storage codes.
Result<GuideCommitOutcome> commit_guide_import(database::Connection& connection, const GuideCommitRequest& context,
                                               const std::optional<std::string>& expected_catalog_revision,
                                               const ParsedGuide& guide, std::int64_t now_ms,
                                               const std::atomic<bool>& cancel);

// The catalog revision text of the conditional commit: plain decimal digits, no sign and no
// leading zero, at most 2^63 - 1. Errors: "catalog-revision-invalid".
Result<std::int64_t> parse_expected_catalog_revision(std::string_view text);

}  // namespace zorvex::guide
