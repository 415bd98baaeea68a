/*
 * Works in stages on the caller's connection. The request's own fields and limits are checked
 * before any query, then the stored revisions and sources, and only then are the live channels
 * loaded into memory and the alias documents resolved against them into a lookup table. A single
 * pass over the channels follows: unmapped ones gather pairs of guide source and guide channel and
 * may fall back on a comparison of stored schedules, while mapped ones only feed the conflict
 * count. The aliases and one prepared existence query are shared through a context, the counts
 * through a tally, and the first error ends the run without a summary.
 */
#include "guide/cached_matching.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "common/settings.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "discovery/text_scan.h"
#include "guide/guide_refresh.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

constexpr std::size_t kSourceLimit = 1000;
constexpr std::size_t kAliasDocumentLimit = 100;
constexpr std::size_t kAliasPairLimit = 1024;
// Together with the 5,000 rows kScheduleQuery may return, this bounds the schedule work of one
// candidate at 16 × 5,000 = 80,000 rows.
constexpr std::size_t kScheduleLimitPairs = 16;
// Milliseconds: 60 × 60 × 1,000, one hour. A lead of exactly this much is enough.
constexpr std::int64_t kScheduleLead = 3'600'000;

// The mapping is tested with EXISTS rather than a join, so a channel stays one row however many
// mappings name it. The column order is the one read_candidate_row expects, and the sort by id
// fixes the order in which new mappings are answered.
constexpr std::string_view kCandidateQuery =
    "SELECT c.id,c.source_id,c.provider_id,EXISTS(SELECT 1 FROM guide_mapping m WHERE "
    "m.catalog_source_id=c.source_id AND m.app_channel_id=c.id) FROM channel c WHERE NOT EXISTS(SELECT 1 FROM "
    "removed r WHERE r.id=c.id) ORDER BY c.id";
constexpr std::string_view kChannelExists =
    "SELECT EXISTS(SELECT 1 FROM guide_channel WHERE guide_source_id=?1 AND id=?2)";
// Programmes that ended at or before the reference time are dropped, but those without an end are
// kept, because schedule_coverage has to meet them in order to stop there. Coverage past the
// 5,000th row isn't seen.
constexpr std::string_view kScheduleQuery =
    "SELECT start_ms,stop_ms FROM guide_program WHERE guide_source_id=?1 AND channel_id=?2 AND (stop_ms IS NULL "
    "OR stop_ms>?3) ORDER BY start_ms,ordinal LIMIT 5000";

// The C0 range, DEL and the C1 range, so tabs and line breaks count as well.
bool is_cached_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// At most `max_bytes` of UTF-8, something left after trimming white space, no control character.
bool cached_text_ok(std::string_view text, std::size_t max_bytes) {
  // Validity is settled before the loop below decodes code points, and the size test comes first
  // so that an oversized text isn't scanned at all.
  if (text.size() > max_bytes || !discovery::is_valid_utf8(text)) return false;
  // Trimming only serves the test for blank text. The value itself isn't changed, so surrounding
  // spaces remain part of the id or location that is later compared.
  if (discovery::trim_white_space(text).empty()) return false;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [c, length] = discovery::next_code_point(rest);
    if (is_cached_control(c)) return false;
    rest.remove_prefix(length);
  }
  return true;
}

// The guide channel existence test, prepared once per run.
class ChannelExists {
 public:
  // A factory, because preparing can fail and a constructor couldn't return that error as a
  // Result.
  static Result<ChannelExists> prepare(database::Connection& connection) {
    auto statement = connection.prepare(kChannelExists);
    if (!statement) return std::unexpected(guide_db_error(statement.error()));
    return ChannelExists(std::move(*statement));
  }
  Result<bool> operator()(std::string_view source_id, std::string_view channel_id) {
    if (auto bound = statement_.bind_all({source_id, channel_id}); !bound) {
      return std::unexpected(guide_db_error(bound.error()));
    }
    auto row = statement_.step();
    if (!row) return std::unexpected(guide_db_error(row.error()));
    // SELECT EXISTS yields a row whether or not the channel is there, so a missing row is a
    // database failure and not the answer "no".
    if (!*row) return fail(std::string(kGuideDatabaseFailed));
    auto exists = statement_.column_bool(0);
    if (!exists) return std::unexpected(guide_db_error(exists.error()));
    // Left reset, so no statement of the run stays open across the caller's COMMIT.
    if (auto reset = statement_.reset(); !reset) return std::unexpected(guide_db_error(reset.error()));
    return *exists;
  }

 private:
  explicit ChannelExists(database::Statement statement) : statement_(std::move(statement)) {}
  database::Statement statement_;
};

// (catalog source id, app channel id, guide source id) → guide channel id.
using AliasTable = std::map<std::tuple<std::string, std::string, std::string>, std::string, std::less<>>;

// The distinct pairs of one candidate, in the order they were found.
class EvidenceSet {
 public:
  // Two routes to the same guide channel count once. If an alias and the provider id both lead to
  // (g1, p1), one pair remains and the match is unambiguous.
  void add(std::string_view source_id, std::string_view channel_id) {
    EvidencePair pair{std::string(source_id), std::string(channel_id)};
    // The set takes its own copy, so the pair can still be moved into the ordered list afterwards.
    if (seen_.insert(pair).second) pairs_.push_back(std::move(pair));
  }
  const std::vector<EvidencePair>& pairs() const { return pairs_; }

 private:
  std::vector<EvidencePair> pairs_;
  std::set<EvidencePair> seen_;
};

// Everything one run reads once and then consults per candidate and source.
struct MatchContext {
  // The request and the probe are held by reference and must outlive the context;
  // match_cached_catalog keeps both for the whole run.
  const CachedMatchRequest& request;
  const CachedStop& stop;
  AliasTable aliases;
  ChannelExists exists;
};

// Adds to the evidence already gathered from earlier sources, so the caller passes the same set
// from source to source and looks at the total.
Result<void> collect_source_evidence(MatchContext& context, const CandidateChannel& candidate,
                                     const CachedSource& source, EvidenceSet& evidence) {
  // The table's transparent comparison lets this lookup use references instead of building three
  // strings. A hit doesn't end the search: an alias to p9 beside a stored provider id p1 in the
  // same source gives two pairs, which decide_by_schedule leaves undecided.
  if (const auto alias = context.aliases.find(std::tie(candidate.source_id, candidate.id, source.id));
      alias != context.aliases.end()) {
    evidence.add(source.id, alias->second);
  }
  // The remaining routes start from the provider id. Without one, a pair added from an alias above
  // still stands.
  if (!candidate.provider_id || candidate.provider_id->empty()) return {};
  const std::string& provider = *candidate.provider_id;
  // An id derived from the provider counts only if this source has a guide channel stored under
  // it; otherwise it is dropped silently.
  const auto add_existing = [&](std::string_view channel_id) -> Result<void> {
    auto exists = context.exists(source.id, channel_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) evidence.add(source.id, channel_id);
    return {};
  };
  if (auto added = add_existing(provider); !added) return added;
  // The crosswalk applies to the default guide source alone, recognised by its exact location. Its
  // canonical id is added beside the provider id, not in place of it.
  if (source.location == settings::kDefaultGuideSourceAddress && context.request.crosswalk) {
    if (const auto canonical = crosswalk_canonical_id(*context.request.crosswalk, provider)) {
      if (auto added = add_existing(*canonical); !added) return added;
    }
  }
  // The lookup can give several ids, and two or more that are stored make the candidate ambiguous
  // within this one source.
  for (const auto& id : find_catalog_feed(context.request.feed_catalog, std::string_view(source.location), provider)) {
    if (auto added = add_existing(id); !added) return added;
  }
  return {};
}

// One alias document into the table: its source, its targets among the candidates, the guide
// channels of that source that its pairs name, and the document's own checks.
Result<void> add_alias_document(MatchContext& context, const ReviewedAliases& document,
                                const std::vector<CandidateChannel>& candidates,
                                std::set<std::string, std::less<>>& named_sources) {
  if (auto stopped = guide_cancel_check(context.stop); !stopped) return stopped;
  const CachedSource* source = find_source_by_location(context.request.sources, document.guide_location);
  // A document must name a source of this request, and no two documents may name the same one. The
  // set is shared by all documents of the run for that reason.
  if (source == nullptr || !named_sources.insert(source->id).second) return fail("guide-alias-source-refused");
  // Views into the document's strings, gathered once so that up to 100,000 candidates are looked
  // up in a set instead of being compared with every pair.
  std::set<std::pair<std::string_view, std::string_view>> named;
  for (const auto& pair : document.pairs) named.emplace(pair.catalog_source_id, pair.app_channel_id);
  std::vector<AliasTarget> targets;
  for (const auto& candidate : candidates) {
    // Pairs whose channel is removed or unknown produce no target here, since the candidates hold
    // live channels only.
    if (named.contains({candidate.source_id, candidate.id})) {
      targets.push_back({candidate.source_id, candidate.id, candidate.provider_id, candidate.mapped});
    }
  }
  std::set<std::string, std::less<>> existing;
  for (const auto& pair : document.pairs) {
    // Both ids of a pair are probed as guide channels of this source, because the document check
    // below receives the set of those that exist.
    for (const std::string* value : {&pair.xmltv_channel_id, &pair.provider_id}) {
      if (auto stopped = guide_cancel_check(context.stop); !stopped) return stopped;
      auto exists = context.exists(source->id, *value);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) existing.insert(*value);
    }
  }
  // The probe was asked just before; the document's own check is bounded by its 1,024 pairs.
  const std::atomic<bool> never{false};
  auto resolved = encode_guide_alias_document(document, source->location, targets, existing, never);
  if (!resolved) return std::unexpected(resolved.error());
  // The check above ran with a flag that stays false, so a stop raised meanwhile is noticed here,
  // before the table is changed.
  if (auto stopped = guide_cancel_check(context.stop); !stopped) return stopped;
  for (auto& [key, channel] : *resolved) {
    // Adding the source id to the key keeps documents apart: emplace would keep an earlier entry,
    // but with one document per source two documents can't share a key.
    context.aliases.emplace(std::make_tuple(key.first, key.second, source->id), std::move(channel));
  }
  return {};
}

// The running counts of one run.
struct MatchTally {
  // Matched and unmatched together make up the unmapped candidates; ambiguous ones are also
  // counted as unmatched.
  std::int64_t matched = 0;
  std::int64_t unmatched = 0;
  std::int64_t ambiguous = 0;
  std::int64_t conflicts = 0;
  // Counts upwards: the source visits spent so far over all mapped candidates, compared with the
  // request's assessment_budget.
  std::int64_t budget = 0;
  bool assessed = true;
  std::vector<GuideMapping> mappings;
};

// A mapped candidate: counts a conflict when two pairs are found; gives up the whole assessment
// once the budget is spent.
Result<void> assess_mapped(MatchContext& context, const CandidateChannel& candidate, MatchTally& tally) {
  // The stored mapping isn't compared with the evidence. What counts is whether the evidence alone
  // would point to more than one guide channel.
  EvidenceSet evidence;
  for (const auto& source : context.request.sources) {
    if (auto stopped = guide_cancel_check(context.stop); !stopped) return stopped;
    // Counted before the test, so a budget of 2 allows two visits and the third abandons the
    // assessment. This isn't an error: the unmapped candidates are still matched.
    if (++tally.budget > context.request.assessment_budget) {
      tally.assessed = false;
      return {};
    }
    if (auto collected = collect_source_evidence(context, candidate, source, evidence); !collected) return collected;
    // Two pairs already settle it, whether from one source or several. Leaving early also saves
    // budget for later candidates.
    if (evidence.pairs().size() >= 2) {
      ++tally.conflicts;
      return {};
    }
  }
  return {};
}

// Unlike assess_mapped, this visits all sources without a budget, because the schedule decision
// needs the complete set of pairs.
Result<void> match_unmapped(database::Connection& connection, MatchContext& context,
                            const CandidateChannel& candidate, std::int64_t now_ms, MatchTally& tally) {
  EvidenceSet evidence;
  for (const auto& source : context.request.sources) {
    if (auto stopped = guide_cancel_check(context.stop); !stopped) return stopped;
    if (auto collected = collect_source_evidence(context, candidate, source, evidence); !collected) return collected;
  }
  const auto& pairs = evidence.pairs();
  std::optional<EvidencePair> chosen;
  // A single pair is taken without looking at its schedule, so a guide channel with no programmes
  // can still be matched.
  if (pairs.size() == 1) {
    chosen = pairs.front();
  } else if (pairs.size() >= 2) {
    auto decided = decide_by_schedule(connection, pairs, now_ms, context.stop);
    if (!decided) return std::unexpected(decided.error());
    chosen = std::move(*decided);
    // Only undecided competition counts as ambiguous. A candidate without any evidence skips this
    // branch and is just unmatched.
    if (!chosen) ++tally.ambiguous;
  }
  if (!chosen) {
    ++tally.unmatched;
    return {};
  }
  ++tally.matched;
  tally.mappings.push_back({candidate.source_id, candidate.id, chosen->source_id, chosen->channel_id});
  return {};
}

// Counts the whole table, mappings of removed channels included. As the run inserts nothing, its
// own new mappings aren't in the number.
Result<std::int64_t> count_mappings(database::Connection& connection) {
  auto count = guide_db_result(database::query_value<std::int64_t>(connection, "SELECT count(*) FROM guide_mapping"));
  if (!count) return count;
  if (*count < 0) return fail("guide-cache-match-limit");
  return count;
}

// How long from `now_ms` the pair's programmes run without a gap; the scan ends at the first gap
// or the first programme without an end.
Result<std::int64_t> schedule_coverage(database::Connection& connection, const EvidencePair& pair,
                                       std::int64_t now_ms, const CachedStop& stop) {
  auto rows = connection.prepare(kScheduleQuery);
  if (!rows) return std::unexpected(guide_db_error(rows.error()));
  if (auto bound = rows->bind_all({std::string_view(pair.source_id), std::string_view(pair.channel_id), now_ms});
      !bound) {
    return std::unexpected(guide_db_error(bound.error()));
  }
  // The end of the unbroken stretch so far. With now at 1,000 and programmes 900–1,500,
  // 1,500–2,000 and 2,100–3,000 it moves to 1,500, then 2,000, and stops at the gap: the answer is
  // 1,000.
  std::int64_t covered = now_ms;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(guide_db_error(more.error()));
    if (!*more) break;
    if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
    auto start = rows->column_int(0);
    if (!start) return std::unexpected(guide_db_error(start.error()));
    // A start equal to the covered end continues the stretch. If the first programme begins after
    // the reference time, coverage is 0 however full the later schedule is.
    if (*start > covered || rows->column_is_null(1)) break;
    auto end = rows->column_int(1);
    if (!end) return std::unexpected(guide_db_error(end.error()));
    // The maximum keeps a short programme that overlaps a longer one from pulling the covered end
    // back.
    covered = std::max(covered, *end);
  }
  return std::max<std::int64_t>(covered - now_ms, 0);
}

}  // namespace

// The pair limit applies to the sum: 60 documents of 20 pairs make 1,200 and are refused, though
// each is small.
Result<void> check_cached_alias_limits(const std::vector<ReviewedAliases>& aliases) {
  if (aliases.size() > kAliasDocumentLimit) return fail("guide-cache-match-limit");
  std::size_t pairs = 0;
  for (const auto& document : aliases) pairs += document.pairs.size();
  if (pairs > kAliasPairLimit) return fail("guide-cache-match-limit");
  return {};
}

Result<void> guide_cancel_check(const CachedStop& stop) {
  // An empty function means the run can't be stopped. It is tested first because calling an empty
  // std::function throws.
  if (stop && stop()) return fail("guide-cancelled");
  return {};
}

Result<CandidateChannel> read_candidate_row(const database::Statement& row) {
  auto id = row.column_text(0);
  auto source_id = row.column_text(1);
  // The provider id is read as an optional, so NULL is a value here and not a failed read.
  auto provider_id = database::ColumnReader<std::optional<std::string>>::read(row, 2);
  auto mapped = row.column_bool(3);
  if (!id || !source_id || !provider_id || !mapped) return fail(std::string(kGuideDatabaseFailed));
  return CandidateChannel{std::move(*id), std::move(*source_id), std::move(*provider_id), *mapped};
}

Result<std::vector<CandidateChannel>> read_match_candidates(database::Connection& connection, const CachedStop& stop) {
  std::vector<CandidateChannel> candidates;
  auto read = for_each_guide_row(connection, kCandidateQuery, {}, [&](const database::Statement& row) -> Result<void> {
    if (auto stopped = guide_cancel_check(stop); !stopped) return stopped;
    // Tested before appending, so exactly 100,000 channels pass and one more fails the run instead
    // of silently leaving channels out.
    if (candidates.size() == kCandidateLimit) return fail("guide-catalog-channel-limit");
    auto candidate = read_candidate_row(row);
    if (!candidate) return std::unexpected(candidate.error());
    candidates.push_back(std::move(*candidate));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return candidates;
}

Result<GuideMapping> read_guide_mapping_row(const database::Statement& row) {
  auto catalog_source = row.column_text(0);
  auto app_channel = row.column_text(1);
  auto guide_source = row.column_text(2);
  auto channel = row.column_text(3);
  if (!catalog_source || !app_channel || !guide_source || !channel) return fail(std::string(kGuideDatabaseFailed));
  return GuideMapping{std::move(*catalog_source), std::move(*app_channel), std::move(*guide_source),
                      std::move(*channel)};
}

Result<std::int64_t> validate_cached_request(std::string_view expected_catalog_revision,
                                             const std::vector<CachedSource>& sources) {
  const auto revision = database::parse_revision_text(expected_catalog_revision);
  if (!revision) return fail("catalog-revision-invalid");
  if (sources.size() > kSourceLimit) return fail("guide-cache-match-limit");
  // Both sets hold views into the caller's sources, which stay unchanged during the loop.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> locations;
  for (const auto& source : sources) {
    // The insertions come last and double as the duplicate test. Unique locations also mean that
    // find_source_by_location has at most one possible answer in a validated request.
    if (!cached_text_ok(source.id, 256) || !cached_text_ok(source.location, 16'384) ||
        source.expected_source_revision < 1 || source.expected_published_revision < 1 ||
        !ids.insert(source.id).second || !locations.insert(source.location).second) {
      return fail("guide-cache-match-scope-invalid");
    }
  }
  return *revision;
}

Result<std::int64_t> check_cached_scope(database::Connection& connection, std::int64_t expected_catalog_revision,
                                        const std::vector<CachedSource>& sources, const CachedStop& stop) {
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  auto stored = guide_db_result(
      database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata WHERE singleton=1"));
  if (!stored) return stored;
  // Compared for equality, so a stored revision lower than the expected one is refused too.
  if (*stored != expected_catalog_revision) return fail("catalog-revision-stale");
  for (const auto& source : sources) {
    if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
    auto row = database::query_row<std::string, std::string, std::int64_t, std::optional<std::int64_t>, bool>(
        connection,
        "SELECT location,kind,revision,published_revision,EXISTS(SELECT 1 FROM guide_channel WHERE "
        "guide_source_id=guide_source.id) FROM guide_source WHERE id=?1",
        {std::string_view(source.id)});
    // A missing source has its own code and must be singled out before the general mapping of
    // database errors.
    if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("guide-cache-unavailable");
    if (!row) return std::unexpected(guide_db_error(row.error()));
    const auto& [location, kind, revision, published, has_channels] = *row;
    if (location != source.location || kind != "url") return fail("guide-cache-match-scope-invalid");
    // All four revisions must agree. A source stored at revision 2 but published at 1 is refused
    // even when the request expects exactly 2 and 1.
    if (revision != source.expected_source_revision || !published || *published != revision ||
        *published != source.expected_published_revision) {
      return fail("guide-stale-revision");
    }
    if (!has_channels) return fail("guide-cache-unavailable");
  }
  return *stored;
}

// The pointer refers into the given vector and is valid only while that vector is unchanged.
const CachedSource* find_source_by_location(const std::vector<CachedSource>& sources, std::string_view location) {
  const auto found = std::find_if(sources.begin(), sources.end(),
                                  [&](const CachedSource& source) { return source.location == location; });
  return found == sources.end() ? nullptr : &*found;
}

Result<std::optional<EvidencePair>> decide_by_schedule(database::Connection& connection,
                                                       const std::vector<EvidencePair>& pairs, std::int64_t now_ms,
                                                       const CachedStop& stop) {
  using Undecided = std::optional<EvidencePair>;
  if (pairs.size() > kScheduleLimitPairs) return Undecided{};
  std::set<std::string_view> sources;
  for (const auto& pair : pairs) {
    // Schedules are used to choose between sources, not between two channels of one source. This
    // is settled for all pairs before any schedule is read.
    if (!sources.insert(pair.source_id).second) return Undecided{};
  }
  std::vector<std::pair<std::int64_t, const EvidencePair*>> entries;
  for (const auto& pair : pairs) {
    auto coverage = schedule_coverage(connection, pair, now_ms, stop);
    if (!coverage) return std::unexpected(coverage.error());
    // The pointer refers to the caller's pair, which is copied only if it wins.
    entries.emplace_back(*coverage, &pair);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // A lone pair has no rival to lead and gives no decision here; match_unmapped accepts that case
  // without calling this function.
  if (entries.size() < 2) return Undecided{};
  const auto [best, second] = std::make_pair(entries[0].first, entries[1].first);
  // Coverages of 7,200,000 and 3,600,000 differ by exactly the required lead, so the first wins;
  // against 3,600,001 nothing is chosen. Only the runner-up matters, as the others cover no more
  // than it does.
  if (best >= 1 && best - second >= kScheduleLead) return Undecided{*entries[0].second};
  return Undecided{};
}

Result<CachedMatchSummary> match_cached_catalog(database::Connection& connection, const CachedMatchRequest& request,
                                                const CachedStop& stop) {
  // Request errors are reported before the connection is used, so a malformed request fails the
  // same way whatever is stored.
  auto expected = validate_cached_request(request.expected_catalog_revision, request.sources);
  if (!expected) return std::unexpected(expected.error());
  if (auto limited = check_cached_alias_limits(request.aliases); !limited) return std::unexpected(limited.error());
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  // This policy check applies to cache_only requests alone and comes before the scope check, so
  // disabled updates are reported ahead of stale revisions.
  if (request.cache_only) {
    if (auto enabled = require_automatic_guide_updates(connection); !enabled) {
      return std::unexpected(enabled.error());
    }
  }
  auto revision = check_cached_scope(connection, *expected, request.sources, stop);
  if (!revision) return std::unexpected(revision.error());
  // Loaded in full first, because the alias documents are resolved against the complete list
  // before any candidate is matched.
  auto candidates = read_match_candidates(connection, stop);
  if (!candidates) return std::unexpected(candidates.error());
  auto exists = ChannelExists::prepare(connection);
  if (!exists) return std::unexpected(exists.error());
  MatchContext context{request, stop, {}, std::move(*exists)};
  std::set<std::string, std::less<>> named_sources;
  for (const auto& document : request.aliases) {
    if (auto added = add_alias_document(context, document, *candidates, named_sources); !added) {
      return std::unexpected(added.error());
    }
  }
  auto preserved = count_mappings(connection);
  if (!preserved) return std::unexpected(preserved.error());
  // Read once, so that all schedules are measured from the same moment however long the run takes.
  auto now = request.clock();
  if (!now) return std::unexpected(now.error());

  MatchTally tally;
  for (const auto& candidate : *candidates) {
    if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
    if (candidate.mapped) {
      // Once the budget is spent the remaining mapped candidates are skipped, but the loop goes on
      // for the unmapped ones.
      if (!tally.assessed) continue;
      if (auto assessed = assess_mapped(context, candidate, tally); !assessed) return std::unexpected(assessed.error());
    } else if (auto matched = match_unmapped(connection, context, candidate, *now, tally); !matched) {
      return std::unexpected(matched.error());
    }
  }
  // Catches a stop raised during the last candidate, so a cancelled run doesn't answer a summary.
  if (auto stopped = guide_cancel_check(stop); !stopped) return std::unexpected(stopped.error());
  CachedMatchSummary summary{.catalog_revision = std::to_string(*revision),
                             .matched = tally.matched,
                             .unmatched = tally.unmatched,
                             .ambiguous = tally.ambiguous,
                             .preserved_mappings = *preserved,
                             .checked_sources = static_cast<std::int64_t>(request.sources.size()),
                             .reviewed_crosswalk = request.crosswalk_outcome,
                             .new_mappings = std::move(tally.mappings)};
  if (tally.assessed) {
    summary.preserved_mapping_conflicts = tally.conflicts;
  } else {
    summary.mapping_conflict_assessment = "not-assessed";
    // The field starts at 0, which would read as "no conflicts found". It is emptied, and the
    // partial count is discarded with it.
    summary.preserved_mapping_conflicts.reset();
  }
  return summary;
}

}  // namespace zorvex::guide
