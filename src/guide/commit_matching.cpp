/*
 * Commits a parsed guide in one write transaction and gives unmapped catalog channels a channel of
 * that guide. commit_guide_import checks its inputs, opens the transaction, decides what the guide
 * retains, and then plans the matching: the candidates are read once, a CommitMatcher is built
 * from the retained channels, and a conditional commit also assesses whether storing is
 * worthwhile. The writing step reuses the plan's candidates and matcher, so assessment and
 * insertion judge the same data by the same match_guide_channel. The functions taking a connection
 * expect the caller's transaction to be open already, and an error returned before the final
 * commit leaves the import uncommitted.
 */
#include "guide/commit_matching.h"

#include <string>
#include <tuple>

#include "database/maintenance.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "guide/guide_projection.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"
#include "guide/retention_decision.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

struct SourceKind {
  std::string location;
  std::string kind;
};

// The source as stored (a proposed one as its scope holds it); none when no row is stored.
Result<std::optional<SourceKind>> read_source_kind(Connection& connection, const RetentionScope& scope) {
  // A proposed source gets its row in commit_guide_import only after the planning, so a lookup
  // here would come too early; the scope is the place to read it from.
  if (scope.proposed) return SourceKind{scope.source.location, scope.source.kind};
  auto row = database::query_row<std::string, std::string>(
      connection, "SELECT location,kind FROM guide_source WHERE id=?1", {Param{scope.source.id}});
  // A missing row is a successful answer with an empty optional, kept apart from a failed query.
  // The caller decides whether it matters: with aliases it is an error, without them the matcher
  // simply has no feed location.
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<SourceKind>{};
  if (!row) return std::unexpected(guide_db_error(row.error()));
  return SourceKind{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

// Turns the reviewed aliases into (catalog source id, channel id) pairs for the matcher. The
// targets cover mapped candidates too, each with its mapped flag, and the guide's channel ids go
// along so that the encoding has both ends of an alias at hand.
Result<AliasResolution> resolve_aliases(const ReviewedAliases& aliases, const std::optional<SourceKind>& source,
                                        const std::vector<CandidateChannel>& candidates,
                                        const std::set<std::string, std::less<>>& guide_ids,
                                        const std::atomic<bool>& cancel) {
  if (!source) return fail(std::string(kGuideDatabaseFailed));  // the row must exist
  if (source->kind != "url") return fail("guide-alias-source-refused");
  std::vector<AliasTarget> targets;
  targets.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    targets.push_back({candidate.source_id, candidate.id, candidate.provider_id, candidate.mapped});
  }
  return encode_guide_alias_document(aliases, source->location, targets, guide_ids, cancel);
}

// A null provider id and an empty one both count as having none, so an empty text is never looked
// up among the guide's ids or in the feed catalog.
bool has_provider_id(const CandidateChannel& candidate) {
  return candidate.provider_id && !candidate.provider_id->empty();
}

// One run of the prepared confirmation query, leaving it ready for the next candidate.
Result<bool> run_confirmation(database::Statement& query, const std::vector<Param>& params) {
  if (auto bound = query.bind_all(params); !bound) return std::unexpected(guide_db_error(bound.error()));
  auto row = query.step();
  // The column has to be read before the reset, which gives up the current row. The reset in turn
  // comes before the error checks, so the statement is released whichever way the step went. A
  // step without a row reads as false.
  auto value = row && *row ? query.column_bool(0) : database::SqlResult<bool>(false);
  (void)query.reset();
  if (!row) return std::unexpected(guide_db_error(row.error()));
  if (!value) return std::unexpected(guide_db_error(value.error()));
  return *value;
}

// The counts of a conditional commit that stored nothing: every live channel is unmatched or
// keeps its mapping.
CommitMappingCounts count_not_committed(const std::vector<CandidateChannel>& candidates) {
  CommitMappingCounts counts;
  for (const auto& candidate : candidates) ++(candidate.mapped ? counts.preserved : counts.unmatched);
  return counts;
}

// Inside the conditional commit's transaction: the catalog it was built on and the source as
// previewed still hold.
Result<void> recheck_inside(Connection& connection, const GuideCommitRequest& context, std::int64_t catalog) {
  auto stored = guide_db_result(
      database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata WHERE singleton=1"));
  if (!stored) return std::unexpected(stored.error());
  if (*stored != catalog) return fail("catalog-revision-stale");
  // A proposed source has no stored revision to compare, so its whole scope is checked instead.
  // For a stored source the revision must still equal the one in the scope.
  if (context.scope.proposed) return check_retention_scope(connection, context.scope);
  auto revision = read_guide_source_revision(connection, context.scope.source.id);
  if (!revision) return std::unexpected(revision.error());
  if (*revision != context.scope.source.revision) return fail("guide-stale-revision");
  return {};
}

}  // namespace

Result<CommitMatcher> prepare_commit_matcher(Connection& connection, const RetentionScope& scope,
                                             const RetainedGuide& retained, const ReviewedAliases* aliases,
                                             const std::vector<CandidateChannel>& candidates,
                                             const std::atomic<bool>& cancel) {
  CommitMatcher matcher;
  // Taken from the retained guide rather than the parsed one: a channel that retention leaves out
  // must not become the target of a mapping.
  for (const auto& channel : retained.channels) matcher.guide_channel_ids.insert(channel.id);
  auto source = read_source_kind(connection, scope);
  if (!source) return std::unexpected(source.error());
  if (aliases) {
    auto pairs = resolve_aliases(*aliases, *source, candidates, matcher.guide_channel_ids, cancel);
    if (!pairs) return std::unexpected(pairs.error());
    matcher.alias_pairs = std::move(*pairs);
  }
  if (*source && (*source)->kind == "url") matcher.feed_location = (*source)->location;
  if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
  return matcher;
}

// Tries the evidence from strongest to weakest and stops at the first rule that answers. An empty
// result means no match, not a failure. The candidate's mapped flag is not looked at here; callers
// handle it themselves.
std::optional<std::string> match_guide_channel(const CommitMatcher& matcher, const CandidateChannel& candidate) {
  // The alias comes before the provider id test, so a channel without a provider id can still be
  // matched by a reviewed alias.
  if (const auto alias = matcher.alias_pairs.find({candidate.source_id, candidate.id});
      alias != matcher.alias_pairs.end()) {
    return alias->second;
  }
  if (!has_provider_id(candidate)) return std::nullopt;
  const std::string& provider_id = *candidate.provider_id;
  if (matcher.guide_channel_ids.contains(provider_id)) return provider_id;
  std::optional<std::string> only;
  // Names that the guide lacks are skipped before counting. If the catalog names A, B and C and
  // the guide holds just B, the answer is B; if it holds A and B, the answer is none.
  for (auto& id : find_catalog_feed(matcher.feed_location, provider_id)) {
    if (!matcher.guide_channel_ids.contains(id)) continue;
    if (only) return std::nullopt;  // two channels of the guide: no evidence for either
    only = std::move(id);
  }
  return only;
}

// Writes nothing. An unmapped candidate fits when it matches; a mapped one fits when its stored
// mapping is exactly this match for this guide source. With one unmapped match, one mapped channel
// that agrees and one mapped elsewhere, fitting is 2 and confirmed is 1.
Result<CommitAssessment> assess_commit_matches(Connection& connection, const CommitMatcher& matcher,
                                               const std::vector<CandidateChannel>& candidates,
                                               std::string_view guide_source_id, const std::atomic<bool>& cancel) {
  auto confirms = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM guide_mapping WHERE catalog_source_id=?1 AND app_channel_id=?2 AND "
      "guide_source_id=?3 AND xmltv_channel_id=?4)");
  if (!confirms) return std::unexpected(guide_db_error(confirms.error()));
  CommitAssessment counts;
  for (const auto& candidate : candidates) {
    if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
    const auto match = match_guide_channel(matcher, candidate);
    if (!match) continue;
    if (!candidate.mapped) {
      ++counts.fitting;
      continue;
    }
    auto found =
        run_confirmation(*confirms, {Param{candidate.source_id}, Param{candidate.id}, Param{guide_source_id}, Param{*match}});
    if (!found) return std::unexpected(found.error());
    if (*found) {
      ++counts.fitting;
      ++counts.confirmed;
    }
  }
  return counts;
}

Result<CommitMappingCounts> write_commit_mappings(Connection& connection, const CommitMatcher& matcher,
                                                  const std::vector<CandidateChannel>& candidates,
                                                  std::string_view guide_source_id,
                                                  const std::atomic<bool>& cancel) {
  // There is no column list, so the values depend on the table's column order: catalog source,
  // catalog channel, guide source, guide channel. A change to the table's columns has to be
  // followed here.
  auto insert = connection.prepare("INSERT INTO guide_mapping VALUES(?1,?2,?3,?4)");
  if (!insert) return std::unexpected(guide_db_error(insert.error()));
  CommitMappingCounts counts;
  for (const auto& candidate : candidates) {
    if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
    // Decided before any matching, so an existing mapping stays even where the guide would suggest
    // another channel. Each candidate lands in exactly one of the three counts, which therefore
    // add up to the number of candidates.
    if (candidate.mapped) {
      ++counts.preserved;
      continue;
    }
    const auto match = match_guide_channel(matcher, candidate);
    if (!match) {
      ++counts.unmatched;
      continue;
    }
    if (auto ran = guide_db_result(database::run_prepared(
            *insert, {Param{candidate.source_id}, Param{candidate.id}, Param{guide_source_id}, Param{*match}}));
        !ran) {
      return std::unexpected(ran.error());
    }
    ++counts.inserted;
  }
  return counts;
}

Result<std::int64_t> parse_expected_catalog_revision(std::string_view text) {
  const auto value = database::parse_revision_text(text);
  if (!value) return fail("catalog-revision-invalid");
  return *value;
}

namespace {

// The checks before the transaction; answers the expected catalog revision as a number.
Result<std::optional<std::int64_t>> check_commit_inputs(const GuideCommitRequest& context,
                                                        const std::optional<std::string>& expected_catalog_revision,
                                                        const ParsedGuide& guide, std::int64_t now_ms,
                                                        const std::atomic<bool>& cancel) {
  if (auto valid = check_guide_commit_request(context, now_ms); !valid) return std::unexpected(valid.error());
  // Stays empty when no revision was given. That emptiness later marks the commit as
  // unconditional, which skips the recheck and the assessment.
  std::optional<std::int64_t> catalog;
  if (expected_catalog_revision) {
    auto parsed = parse_expected_catalog_revision(*expected_catalog_revision);
    if (!parsed) return std::unexpected(parsed.error());
    catalog = *parsed;
  }
  if (auto checked = check_parsed_guide(guide, cancel); !checked) return std::unexpected(checked.error());
  return catalog;
}

// What the matching found before anything is written.
struct MatchPlan {
  std::vector<CandidateChannel> candidates;
  CommitMatcher matcher;
  std::uint64_t confirmed = 0;
  bool of_use = true;  // false: the conditional commit stores nothing
};

Result<MatchPlan> plan_commit_matching(Connection& connection, const GuideCommitRequest& context, bool conditional,
                                       const RetainedGuide& retained, const std::atomic<bool>& cancel) {
  // Read inside the transaction, so the mapped flags that the later inserts rely on cannot be
  // outdated by another writer.
  auto candidates = read_match_candidates(connection, [&cancel] { return cancel.load(std::memory_order_acquire); });
  if (!candidates) return std::unexpected(candidates.error());
  const ReviewedAliases* aliases = context.aliases ? &*context.aliases : nullptr;
  auto matcher = prepare_commit_matcher(connection, context.scope, retained, aliases, *candidates, cancel);
  if (!matcher) return std::unexpected(matcher.error());
  MatchPlan plan{std::move(*candidates), std::move(*matcher), 0, true};
  // An unconditional commit is stored whatever it matches, so it keeps confirmed at 0 and of_use
  // at true.
  if (!conditional) return plan;
  auto assessed = assess_commit_matches(connection, plan.matcher, plan.candidates, context.scope.source.id, cancel);
  if (!assessed) return std::unexpected(assessed.error());
  plan.confirmed = assessed->confirmed;
  // One fitting channel or one retained channel of interest is enough. With fitting 0 and an empty
  // interest the plan is of no use, and the commit stops before its first write.
  plan.of_use = assessed->fitting > 0 || !retained.interest.empty();
  if (!plan.of_use) {
    // Without this a cancel arriving late in the assessment would be answered as an ordinary "not
    // committed" outcome.
    if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
  }
  return plan;
}

}  // namespace

Result<GuideCommitOutcome> commit_guide_import(Connection& connection, const GuideCommitRequest& context,
                                               const std::optional<std::string>& expected_catalog_revision,
                                               const ParsedGuide& guide, std::int64_t now_ms,
                                               const std::atomic<bool>& cancel) {
  const RetentionScope& scope = context.scope;
  auto catalog = check_commit_inputs(context, expected_catalog_revision, guide, now_ms, cancel);
  if (!catalog) return std::unexpected(catalog.error());
  // IMMEDIATE takes the write lock at the start, so no other connection can write between the
  // checks below and the commit.
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  // Measured before the first write, as the budget check at the end needs the size from before the
  // import to compare with.
  auto baseline = database::database_used_bytes(connection);
  if (!baseline) return std::unexpected(baseline.error());
  if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
  if (*catalog) {
    if (auto held = recheck_inside(connection, context, **catalog); !held) return std::unexpected(held.error());
  }
  auto retained = decide_refresh_retention(connection, context, guide, cancel);
  if (!retained) return std::unexpected(retained.error());
  auto plan = plan_commit_matching(connection, context, catalog->has_value(), *retained, cancel);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->of_use) {  // rolled back: nothing is written
    const auto counts = count_not_committed(plan->candidates);
    return GuideCommitOutcome{scope.source.revision, 0, counts.unmatched, counts.preserved, false};
  }
  if (scope.proposed) {
    if (auto inserted = insert_proposed_guide_source(connection, scope.source); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  CommitMappingCounts counts;
  // The mappings are written by a callback from within the storing step. It fills counts by
  // reference, because its own result carries just success or an error.
  auto stored = store_retained_guide(connection, context, *retained, now_ms, cancel, [&]() -> Result<void> {
    auto written = write_commit_mappings(connection, plan->matcher, plan->candidates, scope.source.id, cancel);
    if (!written) return std::unexpected(written.error());
    counts = *written;
    return check_guide_cancelled(cancel);
  });
  if (!stored) return std::unexpected(stored.error());
  // Has to run after all writes and before the commit, while an import over the budget can still
  // be abandoned.
  if (auto within = check_guide_storage_budget(*baseline, kGuideStorageBudget, connection); !within) {
    return std::unexpected(within.error());
  }
  if (auto stop = check_guide_cancelled(cancel); !stop) return std::unexpected(stop.error());
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  // Confirmed mappings count as matched and also remain in preserved. With 5 inserted and 2
  // confirmed, matched is 7 and those 2 appear again in preserved, so a conditional commit's
  // counts can add up to more than the number of channels.
  return GuideCommitOutcome{*stored, counts.inserted + plan->confirmed, counts.unmatched, counts.preserved, true};
}

}  // namespace zorvex::guide
