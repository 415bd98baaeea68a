// Matching catalog channels to guide channels that are already stored: for every live catalog
// channel without a mapping, the evidence of the named published url sources (reviewed aliases,
// the provider id as a guide channel id, the reviewed crosswalk for the default guide source,
// the feed catalog) decides at most one guide channel; when several fit, the one whose schedule
// covers the coming hours clearly longest wins. The same evidence counts how many existing
// mappings would be ambiguous. The matcher only reads: it runs inside its caller's transaction
// and answers the new mappings for the caller to insert.
//
// Also here: the reader of the live catalog channels that both guide matchers share, and the
// reader of one guide_mapping row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

// Answers true when the work must stop; every step that consults it then ends with
// "guide-cancelled". The connect command hands in its request's admission check.
using CachedStop = std::function<bool()>;

// "guide-cancelled" when the probe says stop.
Result<void> guide_cancel_check(const CachedStop& stop);

// One live catalog channel as the guide matchers read it.
struct CandidateChannel {
  std::string id;         // becomes app_channel_id
  std::string source_id;  // becomes catalog_source_id
  std::optional<std::string> provider_id;
  bool mapped = false;  // some guide_mapping row names (source_id, id)
  friend bool operator==(const CandidateChannel&, const CandidateChannel&) = default;
};

inline constexpr std::size_t kCandidateLimit = 100'000;

// Columns 0 to 3: text, text, nullable text, boolean. Errors: "guide-database-operation-failed".
Result<CandidateChannel> read_candidate_row(const database::Statement& row);

// Every live (not removed) catalog channel in ascending id order, the probe asked after each row.
// Errors: "guide-cancelled", "guide-catalog-channel-limit" (a row past 100,000), mapped database
// codes.
Result<std::vector<CandidateChannel>> read_match_candidates(database::Connection& connection, const CachedStop& stop);

// Four texts in column order. Errors: "guide-database-operation-failed".
Result<GuideMapping> read_guide_mapping_row(const database::Statement& row);

// The expected catalog revision as a number, after the sources' field rules: at most 1,000
// sources; ids of at most 256 bytes and locations of at most 16,384, neither blank nor holding a
// control character, none repeated; both expected revisions at least 1. Pure.
// Errors: "catalog-revision-invalid", "guide-cache-match-limit", "guide-cache-match-scope-invalid".
Result<std::int64_t> validate_cached_request(std::string_view expected_catalog_revision,
                                             const std::vector<CachedSource>& sources);

// The catalog revision, once the stored one equals the expected one and every source is stored
// at its location as a "url" source, published at the expected revisions, with channels.
// Errors: "guide-cancelled", "catalog-revision-stale", "guide-cache-unavailable",
// "guide-cache-match-scope-invalid", "guide-stale-revision", mapped database codes.
Result<std::int64_t> check_cached_scope(database::Connection& connection, std::int64_t expected_catalog_revision,
                                        const std::vector<CachedSource>& sources, const CachedStop& stop);

// At most 100 alias documents with at most 1,024 pairs in all. Errors: "guide-cache-match-limit".
Result<void> check_cached_alias_limits(const std::vector<ReviewedAliases>& aliases);

// What the caller hands to the matcher.
struct CachedMatchRequest {
  std::string expected_catalog_revision;
  std::vector<CachedSource> sources;  // evidence is gathered source by source in this order
  std::vector<ReviewedAliases> aliases;
  std::shared_ptr<const CrosswalkIdentities> crosswalk;  // null: none
  ReviewedCrosswalkOutcome crosswalk_outcome;            // copied into the summary
  bool cache_only = false;
  // The feed catalog asked for the ids a provider id goes by (null: none).
  const FeedCatalog* feed_catalog = embedded_catalog();
  // The reference time of the schedule evidence, read once per run.
  std::function<Result<std::int64_t>()> clock = guide_now_ms;
  // Source visits of mapped candidates before the conflict assessment gives up.
  std::int64_t assessment_budget = 1'000'000;
};

// What a run decided.
struct CachedMatchSummary {
  std::string catalog_revision;
  std::int64_t matched = 0;
  std::int64_t unmatched = 0;   // ambiguous ones included
  std::int64_t ambiguous = 0;
  std::int64_t preserved_mappings = 0;
  std::int64_t checked_sources = 0;
  std::string mapping_conflict_assessment = "complete";  // or "not-assessed"
  std::optional<std::int64_t> preserved_mapping_conflicts = 0;  // none when not assessed
  ReviewedCrosswalkOutcome reviewed_crosswalk;
  std::vector<GuideMapping> new_mappings;  // in candidate order; not written
};

// Runs the whole matching on the caller's transaction and writes nothing. Errors: those of
// validate_cached_request and check_cached_scope, "guide-cache-match-limit" (more than 100 alias
// documents or 1,024 pairs), "guide-refresh-disabled" and the policy's codes (cacheOnly with
// automatic guide updates off), "guide-catalog-channel-limit", "guide-alias-source-refused" and
// the alias document's codes, "guide-clock-unavailable", "guide-cancelled", mapped database codes.
Result<CachedMatchSummary> match_cached_catalog(database::Connection& connection, const CachedMatchRequest& request,
                                                const CachedStop& stop);

// (guide source id, guide channel id)
struct EvidencePair {
  std::string source_id;
  std::string channel_id;
  friend bool operator==(const EvidencePair&, const EvidencePair&) = default;
  friend auto operator<=>(const EvidencePair&, const EvidencePair&) = default;
};

// The pair whose stored schedule runs without a gap from `now_ms` at least an hour longer than
// any other's; none for more than 16 pairs, two pairs of one source, or no such lead.
// Errors: "guide-cancelled", mapped database codes.
Result<std::optional<EvidencePair>> decide_by_schedule(database::Connection& connection,
                                                       const std::vector<EvidencePair>& pairs, std::int64_t now_ms,
                                                       const CachedStop& stop);

// The first source at exactly this location, or null.
const CachedSource* find_source_by_location(const std::vector<CachedSource>& sources, std::string_view location);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::CachedMatchSummary> {
  using R = guide::CachedMatchSummary;
  static constexpr std::string_view name = "CachedMatchSummary";
  static constexpr auto members = std::make_tuple(
      field("catalogRevision", &R::catalog_revision), field("matched", &R::matched),
      field("unmatched", &R::unmatched), field("ambiguous", &R::ambiguous),
      field("preservedMappings", &R::preserved_mappings), field("checkedSources", &R::checked_sources),
      field("mappingConflictAssessment", &R::mapping_conflict_assessment),
      field("preservedMappingConflicts", &R::preserved_mapping_conflicts, Presence::Optional, Absent::Null),
      field("reviewedCrosswalk", &R::reviewed_crosswalk));
};

}  // namespace zorvex::record
