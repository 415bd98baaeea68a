/*
 * Turns a validated checkpoint document into an in-memory plan, then answers questions about that
 * plan and moves it forward after commits. Preparation hashes each candidate, fills one slot per
 * candidate from the stored observations and publications, and keeps the rest of the document as a
 * small header. The summary, the age, directory and candidate checks and the work choice read the
 * plan without changing it. A commit is first checked in full against the plan's revisions, slots
 * and counts, and only then written into it, so the next commit can be checked against the new
 * state.
 */
#include "scan/resume_plan.h"

#include <boost/json/parse.hpp>

#include <limits>
#include <unordered_set>

#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "scan/manifest_checkpoint_services.h"
#include "scan/resume_registry.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
namespace json_text = zorvex::json;

// Largest revision that fits a signed 64-bit integer; apply_commit_progress also refuses to step a
// revision beyond it.
constexpr std::uint64_t kRevisionMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Latest creation time to which the plan lifetime can be added without wrapping around.
constexpr std::uint64_t kCreatedAtMax = std::numeric_limits<std::uint64_t>::max() - kPlanLifetimeMs;

std::unexpected<Error> plan_invalid() { return fail("scan-resume-plan-invalid"); }
std::unexpected<Error> commit_stale() { return fail("scan-resume-commit-stale"); }

// Packs the leading digest bytes, as many as a size_t holds, into the hash value. SHA-256 output
// is already evenly spread, so no further mixing is needed, and the map still compares whole
// digests when hashes collide.
struct DigestHash {
  std::size_t operator()(const Sha256Digest& digest) const {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) value = (value << 8) | digest[i];
    return value;
  }
};
using DigestCounts = std::unordered_map<Sha256Digest, std::uint64_t, DigestHash>;

// Keeps only the keys counted at least twice: counts of 1, 2 and 3 leave the second and third key.
std::set<Sha256Digest> repeated_keys(const DigestCounts& counts) {
  std::set<Sha256Digest> repeated;
  for (const auto& [key, count] : counts) {
    if (count > 1) repeated.insert(key);
  }
  return repeated;
}

// Gives nothing for a value that is not an array, for an empty array, or for a first element that
// is not a non-negative integer, so callers have one failure to test.
std::optional<std::uint64_t> tuple_index(const bj::value& tuple) {
  const auto* elements = tuple.if_array();
  if (elements == nullptr || elements->empty()) return std::nullopt;
  return non_negative_integer((*elements)[0]);
}

// The shared static null lets a short tuple read as if its missing elements were null. Otherwise
// the reference points into the tuple and lives no longer than it does.
const bj::value& element_or_null(const bj::array& tuple, std::size_t position) {
  static const bj::value null;
  return position < tuple.size() ? tuple[position] : null;
}

// The verdict of a stored observation text; none when the text does not parse.
std::optional<std::string> observation_verdict(std::string_view text) {
  // Passing an error code makes the parser report bad text through it instead of throwing.
  boost::system::error_code error;
  const bj::value tuple = bj::parse(text, error);
  if (error) return std::nullopt;
  const auto* elements = tuple.if_array();
  // Text that parses but holds no verdict string gives an empty verdict, which never counts as
  // responding; this stays distinct from text that cannot be parsed.
  if (elements == nullptr) return std::string();
  const auto* verdict = element_or_null(*elements, 2).if_string();
  return verdict == nullptr ? std::string() : std::string(*verdict);
}

// Revisions leave in the summary as decimal text and come back in that form with a commit answer,
// so apply_commit_progress can compare them as strings.
std::string revision_text(std::uint64_t revision) { return std::to_string(revision); }

}  // namespace

// The budget is part of the text, so profiles for budgets 5000 and 8000 differ, and the exact
// comparison in prepare_resume_plan treats them as different observers.
std::string resume_observer_profile(std::uint64_t budget_ms) {
  return "reachability-v3/native-media-resources-v1/max-" + std::to_string(budget_ms) + "/sequential";
}

// The match is exact and case-sensitive, so an empty or unknown verdict counts as checked but not
// as responded.
bool responding_verdict(std::string_view verdict) { return verdict == "Reachable" || verdict == "PlayedHere"; }

// Hashes the value's written text, so equality means that json_value_to_text writes both values
// alike. The identity keys below use it as well, not only candidates.
Sha256Digest candidate_metadata_hash(const bj::value& value) { return sha256(json_text::json_value_to_text(value)); }

// Whatever error the hash parser gives is replaced with the plan's own code.
Result<Sha256Digest> parse_url_hash(const bj::value& value) {
  auto bytes = parse_origin_hash(value);
  if (!bytes) return plan_invalid();
  return *bytes;
}

// Normalization runs before the trim because NFKC can turn characters such as the no-break space
// into plain spaces, which the trim can then remove. An empty string is accepted; null is refused
// like any other non-string.
Result<std::string> normalize_identity_text(const bj::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr) return plan_invalid();
  return std::string(catalog::trim_search_separators(catalog::nfkc_normalize(*text)));
}

// Derives a narrow key from source and provider id, and a wider one that adds the normalized name
// and category. prepare_resume_plan counts both to find identities shared by several candidates.
Result<ChannelIdentityKeys> channel_identity_keys(const bj::value& channel) {
  const bj::value& source_id = member_or_null(channel, "sourceId");
  const bj::value& provider_id = member_or_null(channel, "providerId");
  auto name = normalize_identity_text(member_or_null(channel, "name"));
  if (!name) return std::unexpected(name.error());
  auto category = normalize_identity_text(member_or_null(channel, "category"));
  if (!category) return std::unexpected(category.error());
  ChannelIdentityKeys keys;
  // The provider id goes in as it stands, without normalization, so the number 5 and the string
  // "5" give different keys.
  keys.provider_key = candidate_metadata_hash(bj::array{source_id, provider_id});
  // A provider id that is not a string becomes an empty string, so channels without a usable id
  // are told apart by source, name and category alone.
  const bj::value provider_text = provider_id.is_string() ? provider_id : bj::value("");
  keys.channel_key = candidate_metadata_hash(bj::array{source_id, provider_text, bj::value(*name),
                                                         bj::value(*category)});
  return keys;
}

bj::object write_plan_counts(std::uint64_t total, std::uint64_t checked, std::uint64_t responded,
                               std::uint64_t published) {
  bj::object counts;
  counts["total"] = total;
  counts["checked"] = checked;
  counts["responded"] = responded;
  counts["published"] = published;
  return counts;
}

// Works in a fixed order: validate, hash the candidates, fill the slots, count the observations,
// and only then strip and move the document. The plan is local until the end, so a failure or
// cancellation hands out nothing partial.
Result<ResumePlan> prepare_resume_plan(std::string_view checkpoint_text, const CheckpointContext& authority,
                                       const PlanProfile& profile, const PlanRevisions& revisions,
                                       std::uint64_t now_ms, const CancelCheck& step_check) {
  // Only these three revisions are range-checked; the storage generation is taken as given and
  // later compared for equality.
  if (revisions.catalog_revision > kRevisionMax || revisions.health_revision > kRevisionMax ||
      revisions.checkpoint_revision > kRevisionMax) {
    return plan_invalid();
  }
  auto parsed = parse_packed_checkpoint(checkpoint_text, authority, now_ms, step_check);
  if (!parsed) return std::unexpected(parsed.error());
  bj::value document = std::move(*parsed);

  // Both values also go into every probe key below, so a checkpoint from another platform or
  // observer must be refused before any key is built.
  const auto* platform = member_or_null(document, "platform").if_string();
  const auto* observer = member_or_null(document, "observerProfile").if_string();
  if (platform == nullptr || *platform != profile.platform || observer == nullptr ||
      *observer != profile.observer_profile) {
    return fail("scan-resume-profile-stale");
  }
  const auto* candidates = member_or_null(member_or_null(document, "review"), "candidates").if_array();
  if (candidates == nullptr) return plan_invalid();

  ResumePlan plan;
  plan.total = candidates->size();
  plan.metadata_hashes.reserve(candidates->size());
  plan.primary_url_hashes.reserve(candidates->size());
  plan.probe_keys.reserve(candidates->size());
  std::set<Sha256Digest> distinct_targets;
  DigestCounts provider_counts;
  DigestCounts channel_counts;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    if (i % 64 == 0) {
      if (auto polled = poll(step_check); !polled) return std::unexpected(polled.error());
    }
    // Decoding reads from the whole document, so the lists erased further down must stay in place
    // until this loop has ended.
    auto candidate = decode_candidate_at(document, i);
    if (!candidate) return std::unexpected(candidate.error());
    plan.metadata_hashes.push_back(candidate_metadata_hash(*candidate));

    const auto* hashes = member_or_null(member_or_null(*candidate, "reference"), "urlHashes").if_array();
    // A candidate with a missing or empty hash list yields null here, which parse_url_hash
    // refuses, so a single such candidate makes the whole plan invalid.
    const bj::value first_hash = hashes != nullptr && !hashes->empty() ? (*hashes)[0] : bj::value();
    auto primary = parse_url_hash(first_hash);
    if (!primary) return std::unexpected(primary.error());
    plan.primary_url_hashes.push_back(*primary);

    const bj::value& channel = member_or_null(*candidate, "channel");
    const auto* definitions = member_or_null(document, "sourceDefinitions").if_array();
    if (definitions == nullptr) return plan_invalid();
    const bj::value* definition = nullptr;
    // The first definition whose source id equals the channel's is used; a channel whose source
    // has no definition invalidates the plan.
    for (const auto& entry : *definitions) {
      if (member_or_null(member_or_null(entry, "source"), "id") == member_or_null(channel, "sourceId")) {
        definition = &entry;
        break;
      }
    }
    if (definition == nullptr) return plan_invalid();
    // A missing or non-boolean flag counts as false. The flag is part of the key, so one address
    // under sources with different flags is two probe targets.
    const auto* allow_http = member_or_null(member_or_null(*definition, "source"), "allowHttp").if_bool();
    const auto budget = non_negative_integer(member_or_null(document, "budgetMs"));
    if (!budget) return plan_invalid();
    const Sha256Digest key = probe_memo_key(*primary, allow_http != nullptr && *allow_http, profile.platform,
                                            profile.observer_profile, *budget);
    plan.probe_keys.push_back(key);
    // The set drops repeats while probe_keys keeps one entry per candidate, so 5 candidates of
    // which 2 share a key give 5 probe keys and 4 unique targets.
    distinct_targets.insert(key);

    auto identity = channel_identity_keys(channel);
    if (!identity) return std::unexpected(identity.error());
    // Candidates without a provider id are left out of this count; otherwise two of them from one
    // source would share a key and be marked ambiguous.
    if (const auto* provider = member_or_null(channel, "providerId").if_string(); provider && !provider->empty()) {
      ++provider_counts[identity->provider_key];
    }
    ++channel_counts[identity->channel_key];
  }
  plan.unique_targets = distinct_targets.size();

  // Every slot starts unobserved and unpublished, and the two lists below fill in only what has
  // already happened.
  plan.slots.resize(candidates->size());
  const auto* observations = member_or_null(document, "observations").if_array();
  if (observations == nullptr) return plan_invalid();
  for (const auto& observation : *observations) {
    const auto index = tuple_index(observation);
    // The stored validation keeps indices inside the candidate list; refuse anything else.
    if (!index || *index >= plan.total) return plan_invalid();
    // The text is kept rather than the parsed value so that apply_commit_progress can compare a
    // repeated observation with it exactly.
    plan.slots[*index].observation = json_text::json_value_to_text(observation);
  }
  const auto* published = member_or_null(document, "publishedIndices").if_array();
  if (published == nullptr) return plan_invalid();
  for (const auto& entry : *published) {
    const auto index = non_negative_integer(entry);
    if (!index || *index >= plan.total) return plan_invalid();
    plan.slots[*index].published = true;
  }

  // This second pass may use as_array and dereference the index unchecked, because the slot loop
  // above has already proved each observation to be an array with an index below the total.
  for (const auto& observation : *observations) {
    const auto& tuple = observation.as_array();
    const auto* verdict = element_or_null(tuple, 2).if_string();
    if (verdict == nullptr) return plan_invalid();
    const auto memo = memo_verdict_of(element_or_null(tuple, 3), *verdict);
    if (memo) {
      const auto observed_at = non_negative_integer(element_or_null(tuple, 1));
      if (!observed_at) return plan_invalid();
      const auto& key = plan.probe_keys[*non_negative_integer(tuple[0])];
      auto found = plan.probe_memo.find(key);
      // A later observation of the same target replaces the earlier one by list order, not by
      // comparing times. Once the memo is full, known keys are still updated and only new ones are
      // dropped.
      if (found != plan.probe_memo.end()) {
        found->second = {*observed_at, *memo};
      } else if (plan.probe_memo.size() < kProbeMemoLimit) {
        plan.probe_memo.emplace(key, ProbeMemoEntry{*observed_at, *memo});
      }
    }
    // Counts every observation, including those whose verdict is not remembered in the memo.
    ++plan.checked;
    if (responding_verdict(*verdict)) ++plan.responded;
  }
  // The size must be read before the erasures below, which destroy the list this pointer refers
  // to.
  plan.published = published->size();

  // The shape is tested first because the bulky lists are then removed in place and the review is
  // accessed as an object without another check.
  auto* header = document.if_object();
  if (header == nullptr || !header->contains("review") || !(*header)["review"].is_object()) return plan_invalid();
  header->erase("categoryTable");
  header->erase("observations");
  header->erase("publishedIndices");
  (*header)["review"].as_object().erase("candidates");
  // Measured after the lists are gone, so the limit applies to the header that stays in memory and
  // not to the size of the checkpoint.
  if (!json_text::encodes_within(*header, kPlanTextLimit)) return fail("scan-resume-header-limit");
  const auto created_at = non_negative_integer(member_or_null(*header, "createdAtMs"));
  // The bound keeps the addition on the next line from wrapping to a small expiry time.
  if (!created_at || *created_at > kCreatedAtMax) return plan_invalid();
  plan.expires_at = *created_at + kPlanLifetimeMs;
  if (auto polled = poll(step_check); !polled) return std::unexpected(polled.error());

  // Moving empties the header inside the document, so everything that reads the document has to
  // come before this.
  plan.header = std::move(*header);
  plan.ambiguous_provider_keys = repeated_keys(provider_counts);
  plan.ambiguous_channel_keys = repeated_keys(channel_counts);
  plan.revisions = revisions;
  return plan;
}

// Joins each source definition with the review source of the same id and adds the plan's counts
// and revisions. The plan itself is not changed.
Result<bj::object> build_resume_plan(const ResumePlan& plan, std::string_view plan_id) {
  if (!valid_resume_request_id(plan_id)) return plan_invalid();
  // Copies the header into a JSON value, the form in which the member lookups below are made.
  const bj::value header(plan.header);
  const auto* definitions = member_or_null(header, "sourceDefinitions").if_array();
  const bj::value& review = member_or_null(header, "review");
  const auto* review_sources = member_or_null(review, "sources").if_array();
  if (definitions == nullptr || review_sources == nullptr) return plan_invalid();
  bj::array policies;
  for (const auto& definition : *definitions) {
    const bj::value& source = member_or_null(definition, "source");
    const bj::value* captured = nullptr;
    for (const auto& entry : *review_sources) {
      if (member_or_null(entry, "sourceId") == member_or_null(source, "id")) {
        captured = &entry;
        break;
      }
    }
    // Every definition needs a matching review source, while a review source that has no
    // definition is simply left out of the policies.
    if (captured == nullptr) return plan_invalid();
    bj::object policy;
    policy["source"] = source;
    // The definition's fingerprint and the one captured in the review are reported side by side;
    // they are not compared here.
    policy["definitionFingerprint"] = member_or_null(definition, "definitionFingerprint");
    policy["capturedFingerprint"] = member_or_null(*captured, "fingerprint");
    policies.push_back(std::move(policy));
  }
  bj::object summary;
  summary["schemaVersion"] = 1;
  summary["planId"] = plan_id;
  for (const std::string_view name : {"jobId", "reviewDigest", "createdAtMs", "platform", "observerProfile", "budgetMs"}) {
    summary[name] = member_or_null(header, name);
  }
  summary["sessionRevision"] = member_or_null(review, "sessionRevision");
  summary["query"] = member_or_null(review, "query");
  summary["sourcePolicies"] = std::move(policies);
  summary["counts"] = write_plan_counts(plan.total, plan.checked, plan.responded, plan.published);
  // The subtraction cannot go below zero, since there is at most one distinct target per
  // candidate: 5 entries with 4 unique targets give 1 duplicate.
  summary["normalization"] = bj::object{{"entries", plan.total},
                                          {"uniqueTargets", plan.unique_targets},
                                          {"duplicates", plan.total - plan.unique_targets}};
  summary["revisions"] = bj::object{{"catalogRevision", revision_text(plan.revisions.catalog_revision)},
                                      {"healthRevision", revision_text(plan.revisions.health_revision)},
                                      {"checkpointRevision", revision_text(plan.revisions.checkpoint_revision)}};
  // The summary gets its own size check because the source policies and counts are added to what
  // came from the already limited header.
  if (!json_text::encodes_within(summary, kPlanTextLimit)) return fail("scan-resume-header-limit");
  return summary;
}

// Staleness is tested before age, so a plan that is both stale and expired reports stale. A higher
// health revision is accepted because only a drop counts as a mismatch.
Result<void> check_plan_age(const ResumePlan& plan, const PlanRevisions& current, std::uint64_t now_ms) {
  if (current.storage_generation != plan.revisions.storage_generation ||
      current.catalog_revision != plan.revisions.catalog_revision ||
      current.checkpoint_revision != plan.revisions.checkpoint_revision ||
      current.health_revision < plan.revisions.health_revision) {
    return fail("scan-resume-plan-stale");
  }
  // The expiry time is exclusive, and a clock earlier than the creation time also counts as
  // expired. For a plan created at 1000, times 1000 to 604800999 pass, while 999 and 604801000
  // fail.
  if (now_ms < plan.expires_at) {
    const auto created_at = non_negative_integer(member_or_null(bj::value(plan.header), "createdAtMs"));
    if (!created_at) return plan_invalid();
    if (now_ms >= *created_at) return {};
  }
  return fail("scan-checkpoint-expired");
}

Result<void> check_plan_directory(const ResumePlan& plan, std::span<const OriginRow> directory) {
  // Equal sizes are required first, which keeps the indexing into both hash lists in range and
  // rules out missing or extra rows.
  if (directory.size() != plan.total) return fail("scan-resume-directory-mismatch");
  for (std::size_t i = 0; i < directory.size(); ++i) {
    if (directory[i].ordinal != i || directory[i].metadata_hash != plan.metadata_hashes[i] ||
        directory[i].primary_url_hash != plan.primary_url_hashes[i]) {
      return fail("scan-resume-directory-mismatch");
    }
  }
  return {};
}

// The tests run from finished to open: published means nothing is left, no observation means
// probe, and a responding observation means publish. A candidate observed with any other verdict
// is not probed again under this plan.
std::optional<TakeWork> plan_work_kind(const ResumePlan& plan, std::uint64_t index) {
  if (index >= plan.total || index >= plan.slots.size()) return std::nullopt;
  const PlanSlot& slot = plan.slots[index];
  if (slot.published) return std::nullopt;
  if (!slot.observation) return TakeWork::Probe;
  // The verdict is parsed from the slot's text on each call; text that does not parse leaves no
  // work.
  const auto verdict = observation_verdict(*slot.observation);
  if (verdict && responding_verdict(*verdict)) return TakeWork::Publish;
  return std::nullopt;
}

Result<void> check_take_candidate(const ResumePlan& plan, std::uint64_t index, const bj::value& candidate,
                                  std::span<const SensitiveString> urls) {
  // The bounds test must stay first because it guards the hash lookup. The addresses are looked at
  // only once the candidate's own hash matches.
  if (index < plan.total && candidate_metadata_hash(candidate) == plan.metadata_hashes[index]) {
    return verify_candidate_urls(candidate, urls);
  }
  return fail("scan-resume-candidate-stale");
}

// Runs in three stages: check the revisions, tally the new progress in local copies, then write to
// the plan. Any return before the last stage leaves the plan untouched.
Result<void> apply_commit_progress(ResumePlan& plan, const CommittedRevisions& answer, const CommitProgress& progress) {
  std::size_t window = 0;
  // The schema version sets how many observations, and separately how many publications, one
  // commit may carry; an unknown version is refused.
  if (progress.schema_version == 1) {
    window = 64;
  } else if (progress.schema_version == 2) {
    window = 240;
  } else {
    return commit_stale();
  }
  const PlanRevisions& before = progress.before;
  const PlanRevisions& after = progress.after;
  // The commit must start from the plan's own state, except that health may already have moved
  // ahead of it.
  if (before.storage_generation != plan.revisions.storage_generation ||
      before.catalog_revision != plan.revisions.catalog_revision ||
      before.checkpoint_revision != plan.revisions.checkpoint_revision ||
      before.health_revision < plan.revisions.health_revision || !answer.committed ||
      after.storage_generation != before.storage_generation || after.catalog_revision < before.catalog_revision) {
    return commit_stale();
  }
  // Each maximum is tested before the revision is stepped, so the +1 comparisons cannot leave the
  // valid range. From catalog 7, health 10 and checkpoint 4, a commit may end at catalog 7 or 8
  // and health 10 or 11, but only at checkpoint 5.
  if (before.catalog_revision == kRevisionMax) return plan_invalid();
  if (after.catalog_revision > before.catalog_revision + 1 || after.health_revision < before.health_revision) {
    return commit_stale();
  }
  if (before.health_revision == kRevisionMax) return plan_invalid();
  if (after.health_revision > before.health_revision + 1) return commit_stale();
  if (before.checkpoint_revision == kRevisionMax) return plan_invalid();
  if (after.checkpoint_revision != before.checkpoint_revision + 1) return commit_stale();
  // The answer must spell the same revisions in plain decimal, and a missing checkpoint revision
  // counts as a mismatch.
  if (answer.catalog_revision != revision_text(after.catalog_revision) ||
      answer.health_revision != revision_text(after.health_revision) || !answer.checkpoint_revision ||
      *answer.checkpoint_revision != revision_text(after.checkpoint_revision)) {
    return commit_stale();
  }
  if (progress.observations.size() > window || progress.publication_indices.size() > window) return commit_stale();

  // The counts are advanced in copies, since a later entry may still fail after earlier ones were
  // counted.
  std::uint64_t checked = plan.checked;
  std::uint64_t responded = plan.responded;
  std::uint64_t published = plan.published;
  constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  std::unordered_map<std::uint64_t, std::string> verdicts;  // this commit's first verdict per index
  for (const auto& observation : progress.observations) {
    const auto index = observation.empty() ? std::nullopt : non_negative_integer(observation[0]);
    // An index that appears twice in one commit is refused, so no candidate can be counted twice.
    if (!index || *index >= plan.total || verdicts.contains(*index)) return plan_invalid();
    const auto* verdict_text = element_or_null(observation, 2).if_string();
    const std::string verdict = verdict_text == nullptr ? std::string() : std::string(*verdict_text);
    verdicts.emplace(*index, verdict);
    std::string text = json_text::json_value_to_text(observation);
    const PlanSlot& slot = plan.slots[*index];
    // Only a candidate without a stored observation raises the counts. Sending the stored
    // observation again is accepted and adds nothing, but any difference in its text is a
    // conflict.
    if (!slot.observation) {
      if (checked == kCountMax) return plan_invalid();
      ++checked;
      if (responding_verdict(verdict)) {
        if (responded == kCountMax) return plan_invalid();
        ++responded;
      }
    } else if (*slot.observation != text) {
      return fail("scan-resume-progress-conflict");
    }
    texts.emplace_back(*index, std::move(text));
  }
  std::unordered_set<std::uint64_t> publications;
  for (const std::uint64_t index : progress.publication_indices) {
    // The failed insert is what detects an index listed twice among the publications.
    if (index >= plan.total || !publications.insert(index).second) return plan_invalid();
    bool confirmed = false;
    // A verdict from this commit is looked up first, because its observation is not in the slot
    // yet; this lets one commit both observe and publish a candidate. Otherwise the stored
    // observation has to be a responding one.
    if (const auto found = verdicts.find(index); found != verdicts.end()) {
      confirmed = responding_verdict(found->second);
    } else if (plan.slots[index].observation) {
      const auto verdict = observation_verdict(*plan.slots[index].observation);
      confirmed = verdict && responding_verdict(*verdict);
    }
    if (!confirmed) return fail("scan-resume-publication-unconfirmed");
    // Publishing an already published candidate is allowed and leaves the count as it is.
    if (!plan.slots[index].published) {
      if (published == kCountMax) return plan_invalid();
      ++published;
    }
  }
  // Published candidates must have responded, and responded ones must have been checked, so totals
  // such as 10, 6, 4, 3 pass while 10, 6, 4, 5 are refused.
  if (!(plan.total >= checked && checked >= responded && responded >= published)) return plan_invalid();

  // No check follows from here on, and every index used was proved to be below the total above.
  for (auto& [index, text] : texts) plan.slots[index].observation = std::move(text);
  for (const std::uint64_t index : progress.publication_indices) plan.slots[index].published = true;
  plan.checked = checked;
  plan.responded = responded;
  plan.published = published;
  // The plan takes over the revisions after the commit, which become the required starting point
  // of the next one.
  plan.revisions = {before.storage_generation, after.catalog_revision, after.health_revision,
                    after.checkpoint_revision};
  return {};
}

}  // namespace zorvex::scan
