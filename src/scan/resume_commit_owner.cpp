/*
 * Commits a batch of probed candidates of a resume plan: it validates the request, matches it
 * against the locked plan's cached candidates and reservations, lets the storage callback write
 * it, and then moves the in-memory plan to the same point. Every refusal comes before the plan
 * state is changed here, so a refused request can leave counts and cache as they were. After
 * storage succeeds no error is returned; a mismatch quarantines the plan instead. The expected
 * counts are computed before the write and compared with the plan's own counts after it.
 */
#include "scan/resume_commit_owner.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "catalog/checkpoint_revision.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

// Above the largest commit window of 240, so a full batch fits in the cache.
constexpr std::size_t kCachedCandidateLimit = 256;

std::unexpected<Error> commit_invalid() { return fail("scan-resume-commit-invalid"); }

// Upper-case digits are refused, so an id has a single accepted spelling.
bool lower_hex_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A linear search, kept short because the request check caps the publication list at the commit
// window.
bool is_published(const ResumeCommitRequest& request, std::uint64_t index) {
  return std::find(request.publication_indices.begin(), request.publication_indices.end(), index) !=
         request.publication_indices.end();
}

// A missing verdict, or one that is not a string, counts as not responding rather than as an
// error.
bool positive(const bj::value& observation) {
  const auto* verdict = member_or_null(observation, "verdict").if_string();
  return verdict != nullptr && responding_verdict(*verdict);
}

// Feeds the request to the sink piece by piece, so no JSON document is built just to learn its
// size. The sink also needs `exceeded()`, which a plain writing sink may not offer.
template <class Sink>
void measure_request(const ResumeCommitRequest& request, Sink& sink) {
  const auto key = [&](std::string_view name, bool first) {
    if (!first) sink.raw(',');
    sink.string(name);
    sink.raw(':');
  };
  sink.raw('{');
  key("schemaVersion", true);
  sink.integer(std::uint64_t{request.schema_version});
  key("planId", false);
  sink.string(request.plan_id);
  key("expectedRevisions", false);
  sink.raw('{');
  key("catalogRevision", true);
  sink.string(request.expected_revisions.catalog_revision);
  key("healthRevision", false);
  sink.string(request.expected_revisions.health_revision);
  key("checkpointRevision", false);
  sink.string(request.expected_revisions.checkpoint_revision);
  sink.raw('}');
  key("observations", false);
  sink.raw('[');
  // Observations can be large, so the loop stops once the budget is passed. The text fed after
  // that is incomplete, which does not matter because the answer is already settled.
  for (std::size_t i = 0; i < request.observations.size() && !sink.exceeded(); ++i) {
    if (i > 0) sink.raw(',');
    sink.raw('{');
    key("candidateIndex", true);
    sink.integer(request.observations[i].candidate_index);
    key("observation", false);
    json::write_value(sink, request.observations[i].observation);
    sink.raw('}');
  }
  sink.raw(']');
  key("publicationIndices", false);
  sink.raw('[');
  for (std::size_t i = 0; i < request.publication_indices.size(); ++i) {
    if (i > 0) sink.raw(',');
    sink.integer(request.publication_indices[i]);
  }
  sink.raw(']');
  sink.raw('}');
}

// The cached candidates' sizes sum, without overflow, to the cache's total within its bounds.
bool take_cache_consistent(const ResumePlanState& state) {
  if (state.take_cache.size() > kCachedCandidateLimit) return false;
  std::uint64_t total = 0;
  for (const auto& [index, cached] : state.take_cache) {
    // Compares with the room left instead of adding first, since an unsigned sum would wrap. With
    // 5 left below the maximum, a size of 6 is refused before the addition.
    if (cached.size > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += cached.size;
  }
  return total <= kTakeCacheByteLimit && total == state.cache_bytes;
}

// The addresses of the cached channel record's channel.urls, each a text.
Result<std::vector<SensitiveString>> collect_channel_urls(const bj::value& channel_record) {
  // An empty `urls` array is accepted and gives an empty list; a missing or non-array member is
  // refused, and one entry that is not a string refuses the whole record.
  const auto* urls = member_or_null(member_or_null(channel_record, "channel"), "urls").if_array();
  if (urls == nullptr) return commit_invalid();
  std::vector<SensitiveString> collected;
  collected.reserve(urls->size());
  for (const auto& url : *urls) {
    const auto* text = url.if_string();
    if (text == nullptr) return commit_invalid();
    collected.emplace_back(std::string(*text));
  }
  return collected;
}

// The observation checks of one committed observation against its cached candidate; answers
// the candidate's reservation id.
Result<std::string> check_committed_observation(const ResumePlanState& state, const CommitObservation& committed) {
  const auto found = state.take_cache.find(committed.candidate_index);
  if (found == state.take_cache.end()) return commit_invalid();
  const CachedCandidate& cached = found->second;
  // The map key and the index stored in the entry must agree, and an observation must have been
  // recorded; a candidate that was taken but has none yet cannot be committed.
  if (cached.candidate_index != committed.candidate_index || !cached.observation) return commit_invalid();
  const bj::value recorded(*cached.observation);
  const bj::value& observation = committed.observation;
  // Full JSON equality with the recorded observation, so a caller cannot commit an altered result.
  // The checks below then tie that observation to this candidate and this plan.
  if (observation != recorded) return commit_invalid();
  if (member_or_null(observation, "channelId") != member_or_null(cached.candidate, "key") ||
      member_or_null(observation, "sourceId") != member_or_null(cached.candidate, "sourceId") ||
      member_or_null(observation, "fingerprint") != member_or_null(cached.candidate, "sourceFingerprint") ||
      member_or_null(observation, "platform") != member_or_null(bj::value(state.plan.header), "platform")) {
    return commit_invalid();
  }
  const auto* verdict = member_or_null(observation, "verdict").if_string();
  // These two verdicts carry no result of a check, so committing them would count a candidate as
  // checked without one.
  if (verdict == nullptr || *verdict == "Canceled" || *verdict == "NotChecked") return commit_invalid();
  auto reservation = find_reservation(state.owner, cached.reservation_id);
  if (!reservation) return std::unexpected(reservation.error());
  // The reservation must point back to the same candidate, otherwise settling it later would
  // release the wrong one.
  if (reservation->candidate_index != committed.candidate_index) return commit_invalid();
  return cached.reservation_id;
}

}  // namespace

std::size_t commit_window(std::uint8_t schema_version) {
  if (schema_version == 1) return 64;
  if (schema_version == 2) return 240;
  return 0;
}

bool commit_request_within_limit(const ResumeCommitRequest& request) {
  // The counter receives the limit up front, so exactly how far an oversized request goes past it
  // is never needed.
  json::SizeCounter counter(kCommitRequestBytes);
  measure_request(request, counter);
  return !counter.exceeded();
}

Result<void> check_resume_commit_request(const ResumeCommitRequest& request) {
  const std::size_t window = commit_window(request.schema_version);
  // A window of 0 marks an unsupported schema version, so this test must come before the window is
  // used as a bound.
  if (window == 0 || !lower_hex_id(request.plan_id)) return commit_invalid();
  if (request.observations.empty() || request.observations.size() > window ||
      request.publication_indices.size() > window) {
    return commit_invalid();
  }
  std::unordered_set<std::uint64_t> indices;
  for (const auto& observation : request.observations) {
    // `insert` reports false for an index already seen, so duplicates are refused here. Index
    // 99999 is still accepted, 100000 is not.
    if (observation.candidate_index > kCommitIndexLimit || !indices.insert(observation.candidate_index).second) {
      return commit_invalid();
    }
  }
  std::unordered_set<std::uint64_t> published;
  for (const std::uint64_t index : request.publication_indices) {
    // Publications must be a subset of the observed indices without repeats: with observations 3
    // and 7, the list [7] passes, while [5] and [7, 7] fail.
    if (!indices.contains(index) || !published.insert(index).second) return commit_invalid();
  }
  for (const std::string* text : {&request.expected_revisions.catalog_revision,
                                  &request.expected_revisions.health_revision,
                                  &request.expected_revisions.checkpoint_revision}) {
    // Only the validity of the text matters here; the parsed number is dropped and the parser's
    // own error is passed on.
    if (auto parsed = catalog::parse_checkpoint_revision(*text); !parsed) return std::unexpected(parsed.error());
  }
  // Measured last, because this is the only check that walks the observation contents, and the
  // counts are bounded by now.
  if (!commit_request_within_limit(request)) return commit_invalid();
  return {};
}

// Works on copies of the plan's counts and changes nothing. From checked 4, responded 2, published
// 1, a responding probe that is published and a probe that does not respond give checked 6,
// responded 3, published 2.
Result<bj::object> check_resume_commit_progress(const ResumePlan& plan, const ResumeCommitRequest& request) {
  constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t checked = plan.checked;
  std::uint64_t responded = plan.responded;
  std::uint64_t published = plan.published;
  for (const auto& committed : request.observations) {
    const bool responds = positive(committed.observation);
    const auto work = plan_work_kind(plan, committed.candidate_index);
    if (!work) return fail("scan-resume-progress-conflict");
    // Only probe work raises `checked` and `responded`. Other work adds at most to `published`,
    // and its observation has to be a responding one.
    if (*work == TakeWork::Probe) {
      if (checked == kCountMax || (responds && responded == kCountMax)) return commit_invalid();
      ++checked;
      if (responds) ++responded;
    } else if (!responds) {
      return fail("scan-resume-progress-conflict");
    }
    if (is_published(request, committed.candidate_index)) {
      if (!responds || published == kCountMax) return commit_invalid();
      ++published;
    }
  }
  // Published candidates are among the responding ones, those among the checked ones, and those
  // among the total. Counts breaking this chain are refused before anything is stored.
  if (!(plan.total >= checked && checked >= responded && responded >= published)) return commit_invalid();
  return write_plan_counts(plan.total, checked, responded, published);
}

Result<bj::object> resume_commit_owner(const ResumeLease& lease, const ResumeCommitRequest& request,
                                       const ResumeStorageCommit& storage) {
  if (auto checked = check_resume_commit_request(request); !checked) return std::unexpected(checked.error());
  // `state` and `plan` below are references reached through `locked`, so it has to stay in scope
  // until the function returns.
  auto locked = lock_plan(lease, {.take_busy = "scan-resume-owner-busy",
                                  .quarantined = "scan-resume-plan-quarantined",
                                  .quarantined_first = true});
  if (!locked) return std::unexpected(locked.error());
  ResumePlanState& state = **locked;
  ResumePlan& plan = state.plan;

  const auto& expected = request.expected_revisions;
  // Compared as decimal text against the plan's revisions; a difference in any one means the
  // caller worked from another state.
  if (expected.catalog_revision != std::to_string(plan.revisions.catalog_revision) ||
      expected.health_revision != std::to_string(plan.revisions.health_revision) ||
      expected.checkpoint_revision != std::to_string(plan.revisions.checkpoint_revision)) {
    return fail("scan-resume-commit-stale");
  }
  if (!take_cache_consistent(state)) return commit_invalid();
  // Kept until the end: these counts go into the reply and are the yardstick for the plan's counts
  // after the commit.
  auto counts = check_resume_commit_progress(plan, request);
  if (!counts) return std::unexpected(counts.error());

  std::vector<std::string> reservation_ids;
  std::vector<ResumeCommitItem> items;
  std::vector<std::uint64_t> awaiting;
  for (const auto& committed : request.observations) {
    auto reservation = check_committed_observation(state, committed);
    if (!reservation) return std::unexpected(reservation.error());
    reservation_ids.push_back(std::move(*reservation));
    const CachedCandidate& cached = state.take_cache.at(committed.candidate_index);
    auto urls = collect_channel_urls(cached.channel);
    if (!urls) return std::unexpected(urls.error());
    const bool publish = is_published(request, committed.candidate_index);
    // The item borrows the cached candidate and the request's observation, so the take cache must
    // not be changed until storage is done with the items.
    items.push_back({&cached.candidate, std::move(*urls), &committed.observation, committed.candidate_index, publish});
    // Checked and responding but not published now: a later commit publishes it.
    if (positive(committed.observation) && !publish) awaiting.push_back(committed.candidate_index);
  }
  // Tests the reservation marks while refusing still costs nothing; `apply_resume_commit` gets the
  // same two lists after the write.
  if (auto marks = check_commit_marks(state.owner, reservation_ids, awaiting); !marks) {
    return std::unexpected(marks.error());
  }

  // The point of no return. An error from storage is passed on before any slot, count or cache
  // entry has been touched here.
  auto outcome = storage(plan, items);
  items.clear();  // the copied addresses are wiped as they go
  if (!outcome) return std::unexpected(outcome.error());

  // Both index lists are answered in request order, not sorted.
  bj::array acknowledged;
  for (const auto& committed : request.observations) acknowledged.push_back(committed.candidate_index);
  bj::array publications;
  for (const std::uint64_t index : request.publication_indices) publications.push_back(index);
  bj::object reply;
  reply["acknowledgedIndices"] = std::move(acknowledged);
  reply["catalogRevision"] = outcome->revisions.catalog_revision;
  // The checkpoint revision is optional; without one the member is present and null.
  reply["checkpointRevision"] =
      outcome->revisions.checkpoint_revision ? bj::value(*outcome->revisions.checkpoint_revision) : bj::value();
  reply["committed"] = true;
  reply["counts"] = *counts;
  reply["healthRevision"] = outcome->revisions.health_revision;
  reply["planId"] = request.plan_id;
  reply["publicationIndices"] = std::move(publications);

  // From here on the commit is stored: what does not line up quarantines the plan.
  const CommittedRevisions answer{outcome->revisions.catalog_revision, outcome->revisions.health_revision,
                                  outcome->revisions.checkpoint_revision, outcome->revisions.committed};
  CommitProgress progress{outcome->observation_tuples, outcome->published_indices, outcome->before, outcome->after,
                          request.schema_version};
  // Both results are held in variables so that settling the reservations runs even when the plan
  // failed to advance. The errors themselves are dropped, as the stored commit can no longer be
  // refused.
  const bool advanced = apply_commit_progress(plan, answer, progress).has_value();
  const bool settled = apply_resume_commit(state.owner, reservation_ids, awaiting).has_value();
  const bj::object now_counts = write_plan_counts(plan.total, plan.checked, plan.responded, plan.published);
  // The recount catches an advance that reported success but reached other totals than those
  // promised in the reply.
  if (!advanced || !settled || now_counts != *counts) state.quarantine();
  // Runs even for a quarantined plan, so the committed candidates and their addresses do not
  // linger in the cache.
  for (const auto& committed : request.observations) {
    auto found = state.take_cache.find(committed.candidate_index);
    if (found == state.take_cache.end()) {
      state.quarantine();
      continue;
    }
    // Guards the unsigned subtraction: with 10 bytes on the books and an entry of 12 it would wrap
    // to a huge total, so the total is set to 0 instead.
    if (state.cache_bytes < found->second.size) {
      state.cache_bytes = 0;
      state.quarantine();
    } else {
      state.cache_bytes -= found->second.size;
    }
    state.take_cache.erase(found);  // the candidate wipes its addresses as it goes
  }
  // Built even when nothing was published. It replaces the previous projection as a whole, so rows
  // of an earlier commit are gone from the plan afterwards.
  PublicationProjection projection;
  projection.channels = std::move(outcome->published.channels);
  projection.sources = std::move(outcome->published.sources);
  projection.catalog_revision = outcome->after.catalog_revision;
  projection.health_revision = outcome->after.health_revision;
  projection.checkpoint_revision = outcome->after.checkpoint_revision;
  // The read names the schema version its commit was made with.
  projection.schema_version = request.schema_version;
  state.projection = std::move(projection);
  return reply;
}

}  // namespace zorvex::scan
