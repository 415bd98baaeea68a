/*
 * Matches the channels of a resumed scan to the catalog, so that a channel seen again can keep its
 * id and others get an id of their own. The request is checked first; then each source that has
 * entries is handled alone: its catalog channels are indexed under several keys, and each entry
 * gets an id, merged geography and a health record. The outcome of all sources gathers in shared
 * maps, from which the changed channels, changed sources and health records are derived at the
 * end. The first error ends the request without a partial result.
 */
#include "scan/resume_reconcile.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "catalog/health_document.h"
#include "catalog/record_validation.h"
#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "scan/resume_commit.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxPolicies = 100;
constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kMaxChannels = 100000;
constexpr std::size_t kMaxIdBytes = 16384;

// The checks made in this code itself share this one code; errors from the validator, the
// fingerprint, the health parser and the step poll are passed on as they are.
std::unexpected<Error> reconcile_invalid() { return fail("scan-resume-reconcile-invalid"); }

// Used to build map keys. The JSON text of an array keeps the borders between its fields:
// ["a","bc"] and ["ab","c"] stay different keys, which plain joining would not ensure.
std::string canonical(const bj::value& value) { return json::json_value_to_text(value); }

bool non_empty_text(const bj::value& value) { return value.is_string() && !value.get_string().empty(); }

using ChannelIndex = std::unordered_map<std::string, std::vector<const bj::value*>>;

// The smaller of two ids in UTF-16 code unit order (the front end's string order).
bool utf16_less(std::string_view a, std::string_view b) {
  // Plain byte order would differ for some ids: U+FF5E sorts before U+1F600 as UTF-8 bytes but
  // after it in UTF-16, where the latter starts with the unit D83D.
  return catalog::health_key_less(a, b);
}

struct SourceWork {
  const bj::value* policy = nullptr;
  std::vector<const ReconcileEntry*> entries;
};

// Both flags: the identity is ambiguous in the plan's review or counted twice in the snapshot.
Result<std::pair<bool, bool>> candidate_ambiguity_flags(const ReconcileRequest& request, const bj::value& channel) {
  auto keys = channel_identity_keys(channel);
  if (!keys) return std::unexpected(keys.error());
  // A key that is missing from the counts or counted once is not ambiguous; a count of 2 or more
  // is.
  const auto counted_twice = [](const std::map<Sha256Digest, std::int64_t>& counts, const Sha256Digest& key) {
    const auto found = counts.find(key);
    return found != counts.end() && found->second > 1;
  };
  // The first flag blocks matching by provider id, the second blocks matching by entry key;
  // choose_id reads them in this order.
  return std::pair{request.plan.ambiguous_provider_keys.contains(keys->provider_key) ||
                       counted_twice(request.provider_counts, keys->provider_key),
                   request.plan.ambiguous_channel_keys.contains(keys->channel_key) ||
                       counted_twice(request.entry_counts, keys->channel_key)};
}

// Every entry must name a known source, appear once and carry this session's observation of
// itself; one that does not refuses the whole request before any channel is matched.
Result<void> check_entries(const ReconcileRequest& request,
                           const std::unordered_map<std::string, const bj::value*>& policies) {
  // Both sets cover the whole request, not one source. The indices must be unique because the
  // health records are later kept by index, and a second entry with the same index would overwrite
  // the first one's record.
  std::unordered_set<std::uint64_t> indices;
  std::unordered_set<std::string> keys;
  for (const auto& entry : request.entries) {
    if (auto stepped = poll(request.step); !stepped) return stepped;
    const bj::value& candidate = *entry.candidate;
    const bj::value& observation = *entry.observation;
    const auto* source_id = member_or_null(candidate, "sourceId").if_string();
    if (source_id == nullptr) return reconcile_invalid();
    const auto policy = policies.find(std::string(*source_id));
    if (policy == policies.end()) return reconcile_invalid();
    if (entry.index > 99999 || !indices.insert(entry.index).second) return reconcile_invalid();
    const auto* key = member_or_null(candidate, "key").if_string();
    if (key == nullptr || !keys.insert(std::string(*key)).second) return reconcile_invalid();
    // The candidate and its nested channel must name the same source, and the candidate must carry
    // the fingerprint captured in that source's policy, so an entry taken under another state of
    // the source is refused.
    if (member_or_null(candidate, "sourceId") != member_or_null(member_or_null(candidate, "channel"), "sourceId") ||
        member_or_null(candidate, "sourceFingerprint") != member_or_null(*policy->second, "capturedFingerprint")) {
      return reconcile_invalid();
    }
    const auto* session = member_or_null(candidate, "sessionRevision").if_string();
    if (session == nullptr || *session != request.session_revision) return reconcile_invalid();
    // At this stage the observation names the channel by the candidate's key. The catalog id is
    // chosen later and replaces that key in the health record.
    if (member_or_null(observation, "channelId") != member_or_null(candidate, "key") ||
        member_or_null(observation, "sourceId") != member_or_null(candidate, "sourceId") ||
        member_or_null(observation, "fingerprint") != member_or_null(candidate, "sourceFingerprint")) {
      return reconcile_invalid();
    }
    const auto* platform = member_or_null(observation, "platform").if_string();
    if (platform == nullptr || *platform != request.platform) return reconcile_invalid();
    const auto* verdict = member_or_null(observation, "verdict").if_string();
    if (verdict == nullptr || !responding_verdict(*verdict)) return reconcile_invalid();
  }
  return {};
}

// One object serves one run(): the maps that span all sources are never cleared. It keeps pointers
// into the request's catalog, policies and entries, so the request must outlive it and stay
// unchanged during the run.
class Reconciler {
 public:
  explicit Reconciler(const ReconcileRequest& request) : request_(request) {}

  Result<ReconcileResult> run();

 private:
  Result<void> reconcile_source(const bj::value& policy, std::span<const ReconcileEntry* const> entries);
  // Returns the id and whether it is a newly made random one. It reads used_ but does not add to
  // it; reconcile_source records the id after checking it.
  Result<std::pair<std::string, bool>> choose_id(const std::string& source_id, const bj::value& candidate);

  const ReconcileRequest& request_;
  const bj::array* catalog_sources_ = nullptr;
  const bj::array* catalog_channels_ = nullptr;
  // Covers the channels of every source, unlike the per-source indexes, so it also finds an id
  // that belongs to another source.
  std::unordered_map<std::string, const bj::value*> catalog_by_id_;
  // Starts as a copy of the catalog's sources; a reconciled source replaces its old value in place
  // or is appended.
  bj::array merged_sources_;
  // The reconciled channels of all sources by id, with geography merged and the id set.
  std::unordered_map<std::string, bj::value> assigned_;
  // Kept by entry index because the work goes source by source, while the records are returned in
  // the order of the request's entries.
  std::unordered_map<std::uint64_t, bj::value> health_;
  // Ids not in the catalog, in the order they were assigned. The map of assigned channels has no
  // order of its own, so this list gives the new channels theirs.
  std::vector<std::string> new_ids_;
  // Per source being reconciled:
  ChannelIndex by_match_, by_loose_, by_entry_, by_provider_;
  // Counts over the scanned candidates of the source, not over its catalog channels. A count of 1
  // means that no other candidate competes for the same key.
  std::unordered_map<std::string, std::size_t> match_counts_, entry_counts_, provider_counts_;
  // Ids already given out within the current source; two entries may not share one.
  std::unordered_set<std::string> used_;
};

// Tries the rules from strict to weak: the same match key, the same loose key with compatible
// geography, the provider id, then the entry key. If none yields a free id, a random one is made.
// A rule that finds several possible channels makes no choice, except for the duplicates handled
// below.
Result<std::pair<std::string, bool>> Reconciler::choose_id(const std::string& source_id, const bj::value& candidate) {
  auto match_key = channel_match_key(candidate);
  if (!match_key) return std::unexpected(match_key.error());
  auto entry_key = channel_entry_key(candidate);
  if (!entry_key) return std::unexpected(entry_key.error());
  const std::string provider_key = provider_identity_key(candidate);

  std::vector<const bj::value*> matches;
  if (const auto found = by_match_.find(*match_key); found != by_match_.end()) matches = found->second;
  // The loose key leaves geography out. A candidate without geography therefore still finds its
  // catalog channel that has a country, although their match keys differ.
  if (matches.empty()) {
    if (const auto found = by_loose_.find(channel_loose_key(candidate)); found != by_loose_.end()) {
      for (const bj::value* channel : found->second) {
        if (geography_compatible(candidate, *channel)) matches.push_back(channel);
      }
    }
  }
  std::optional<std::string> chosen;
  const auto take_id = [&](const bj::value& channel) -> Result<void> {
    const auto* id = member_or_null(channel, "id").if_string();
    if (id == nullptr) return reconcile_invalid();
    // An id already used leaves the choice open, so the weaker rules below still get their turn.
    if (!used_.contains(std::string(*id))) chosen = std::string(*id);
    return {};
  };
  // Two identical candidates with one catalog channel: the first takes its id, the second finds it
  // used. Their provider and entry counts are 2, so those rules are closed as well and the second
  // gets a random id.
  if (matches.size() == 1) {
    if (auto taken = take_id(*matches.front()); !taken) return std::unexpected(taken.error());
  } else if (!matches.empty() && match_counts_[*match_key] == 1) {
    // Several catalog channels fit one candidate. They count as duplicates only if their match
    // keys agree; loose matches with the countries DE and FR do not, and then nothing is chosen
    // here.
    bool same = true;
    for (const bj::value* channel : matches) {
      auto key = channel_match_key(*channel);
      if (!key) return std::unexpected(key.error());
      auto first = channel_match_key(*matches.front());
      if (!first) return std::unexpected(first.error());
      same = same && *key == *first;
    }
    if (same) {
      // Among duplicates the smallest id wins, so the choice does not depend on the order of the
      // catalog.
      const bj::value* smallest = nullptr;
      for (const bj::value* channel : matches) {
        const auto* id = member_or_null(*channel, "id").if_string();
        if (id == nullptr) return reconcile_invalid();
        if (smallest == nullptr || utf16_less(*id, member_or_null(*smallest, "id").get_string())) smallest = channel;
      }
      if (auto taken = take_id(*smallest); !taken) return std::unexpected(taken.error());
    }
  }
  // Asked for every entry, also when an id is already chosen: its failure ends the commit.
  auto flags = candidate_ambiguity_flags(request_, candidate);
  if (!flags) return std::unexpected(flags.error());
  const auto [provider_ambiguous, entry_ambiguous] = *flags;

  const auto* provider_id = member_or_null(candidate, "providerId").if_string();
  // A live event is never matched by provider id alone, neither as the candidate nor as the
  // catalog channel. The provider id must also be unique among this source's candidates and not
  // flagged as ambiguous.
  if (!chosen && !is_live_event_channel(candidate) && provider_id != nullptr && !provider_id->empty() &&
      provider_counts_[provider_key] == 1 && !provider_ambiguous) {
    const auto found = by_provider_.find(provider_key);
    if (found == by_provider_.end() || found->second.empty()) {
      // With no catalog channel for this provider id, the new id is derived from both ids, so the
      // same pair gives the same id again. Source "my src" and provider "a/b" give
      // "provider:my%20src:a%2Fb"; a colon inside either part is encoded too, so the separators
      // stay clear.
      chosen = "provider:" + encode_uri_component(source_id) + ":" + encode_uri_component(*provider_id);
    } else if (found->second.size() == 1 && !is_live_event_channel(*found->second.front())) {
      const auto* id = member_or_null(*found->second.front(), "id").if_string();
      if (id == nullptr) return reconcile_invalid();
      chosen = std::string(*id);
    }
  }
  // The entry key holds no URLs, so a channel whose address changed can still keep its id here,
  // provided the key is unique among both the candidates and the source's catalog channels.
  if (!chosen && !entry_ambiguous && entry_counts_[*entry_key] == 1) {
    const auto found = by_entry_.find(*entry_key);
    if (found != by_entry_.end() && found->second.size() == 1) {
      const auto* id = member_or_null(*found->second.front(), "id").if_string();
      if (id == nullptr) return reconcile_invalid();
      chosen = std::string(*id);
    }
  }
  // The provider and entry rules do not look at used_ themselves, so their choice is checked here.
  // The flag false does not mean that the id is in the catalog: a derived provider id may be new.
  if (chosen && !used_.contains(*chosen)) return std::pair{std::move(*chosen), false};
  return std::pair{scan_commit::random_uuid_v4(), true};
}

}  // namespace

// Numbers the copies by position (admission-0, admission-1 and so on) and overwrites an id already
// present. The originals stay as they are, and these ids serve the record check only.
bj::array copy_admission_channels(std::span<const bj::value* const> admissions) {
  bj::array copies;
  copies.reserve(admissions.size());
  std::size_t number = 0;
  for (const bj::value* admission : admissions) {
    bj::value copy = member_or_null(*admission, "channel");
    if (auto* object = copy.if_object()) (*object)["id"] = "admission-" + std::to_string(number);
    copies.push_back(std::move(copy));
    ++number;
  }
  return copies;
}

namespace {

// Works in a fixed order: validate the source with its candidates, index the catalog channels,
// count the candidates, then assign ids. The indexes and counts must be complete before the first
// choose_id call, which relies on them to tell whether a key is unique.
Result<void> Reconciler::reconcile_source(const bj::value& policy, std::span<const ReconcileEntry* const> entries) {
  // The normalized form is the one that is validated, fingerprinted and stored, so the fingerprint
  // fits the source that the result carries.
  const bj::value source = normalize_media_mime(member_or_null(policy, "source"));
  const std::string source_id(member_or_null(source, "id").get_string());

  bj::array candidates;
  std::vector<const bj::value*> admissions;
  admissions.reserve(entries.size());
  for (const ReconcileEntry* entry : entries) {
    // Both lists follow the order of the entries, so position i means the same entry in all of
    // them.
    candidates.push_back(member_or_null(*entry->candidate, "channel"));
    admissions.push_back(entry->candidate);
  }
  // A scanned channel has no id yet; the record rules need one, so each gets a fresh one.
  const bj::value record{{"schemaVersion", 1},
                         {"sources", bj::array{source}},
                         {"channels", copy_admission_channels(admissions)}};
  if (auto valid = catalog::validate_checkpoint_catalog(record); !valid) return valid;

  by_match_.clear();
  by_loose_.clear();
  by_entry_.clear();
  by_provider_.clear();
  std::size_t walked = 0;
  for (const bj::value& channel : *catalog_channels_) {
    // Channels are matched within their own source only. The skipped ones do not advance the
    // counter of the step poll below.
    if (!is_text(member_or_null(channel, "sourceId"), source_id)) continue;
    if (auto stepped = poll_every_128(request_.step, walked++); !stepped) return stepped;
    auto match = channel_match_key(channel);
    if (!match) return std::unexpected(match.error());
    auto entry = channel_entry_key(channel);
    if (!entry) return std::unexpected(entry.error());
    by_match_[*match].push_back(&channel);
    by_loose_[channel_loose_key(channel)].push_back(&channel);
    by_entry_[*entry].push_back(&channel);
    // Channels without a provider id stay out of this index; otherwise they would all share one
    // key and look like the same channel.
    if (non_empty_text(member_or_null(channel, "providerId"))) {
      by_provider_[provider_identity_key(channel)].push_back(&channel);
    }
  }
  match_counts_.clear();
  entry_counts_.clear();
  provider_counts_.clear();
  for (const bj::value& candidate : candidates) {
    auto match = channel_match_key(candidate);
    if (!match) return std::unexpected(match.error());
    auto entry = channel_entry_key(candidate);
    if (!entry) return std::unexpected(entry.error());
    ++match_counts_[*match];
    ++entry_counts_[*entry];
    if (non_empty_text(member_or_null(candidate, "providerId"))) ++provider_counts_[provider_identity_key(candidate)];
  }

  used_.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto stepped = poll(request_.step); !stepped) return stepped;
    const bj::value& candidate = candidates[i];
    auto choice = choose_id(source_id, candidate);
    if (!choice) return std::unexpected(choice.error());
    const auto& [id, fresh] = *choice;
    // The length needs a check because encoding can triple the bytes of a derived id. The insert
    // also reserves the id for this entry, so later entries of the source cannot take it.
    if (id.empty() || id.size() > kMaxIdBytes || !used_.insert(id).second) return reconcile_invalid();
    const auto existing = catalog_by_id_.find(id);
    const bj::value* catalog_channel = existing == catalog_by_id_.end() ? nullptr : existing->second;
    // A random id must be new; if it happens to exist in the catalog, the request is refused
    // instead of overwriting that channel.
    if (fresh && catalog_channel != nullptr) return reconcile_invalid();
    if (const auto held = assigned_.find(id);
        held != assigned_.end() && !is_text(member_or_null(held->second, "sourceId"), source_id)) {
      return reconcile_invalid();
    }
    // The indexes hold this source's channels only, but a derived or random id can still meet a
    // channel of another source, which must not be taken over.
    if (catalog_channel != nullptr && !is_text(member_or_null(*catalog_channel, "sourceId"), source_id)) {
      return reconcile_invalid();
    }
    bj::value reconciled = merge_channel_geography(candidate, catalog_channel);
    if (!reconciled.is_object()) return reconcile_invalid();
    // Set before the fingerprint is computed, so that the fingerprint is taken from the channel in
    // its final form.
    reconciled.as_object()["id"] = id;
    if (catalog_channel == nullptr && !assigned_.contains(id)) new_ids_.push_back(id);
    // The last argument is the URL position 0, the same one the health record names as
    // checkedUrlOrdinal.
    auto fingerprint = catalog::health_target_fingerprint(source, reconciled, 0);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    const bj::value& observation = *entries[i]->observation;
    // The identity comes from the reconciled channel, while the time, verdict and evidence are
    // copied from the observation.
    health_[entries[i]->index] = bj::object{{"schemaVersion", 1},
                                            {"channelId", id},
                                            {"sourceId", source_id},
                                            {"checkedUrlOrdinal", 0},
                                            {"targetFingerprint", *fingerprint},
                                            {"platform", request_.platform},
                                            {"observerProfile", request_.observer_profile},
                                            {"observedAt", member_or_null(observation, "observedAt")},
                                            {"verdict", member_or_null(observation, "verdict")},
                                            {"evidence", member_or_null(observation, "evidence")},
                                            {"origin", "local"}};
    // The move comes last, because the fingerprint above still reads the channel.
    assigned_[id] = std::move(reconciled);
  }
  // Replacing in place keeps the catalog's source order; a source that the catalog does not have
  // goes to the end.
  const auto place = std::find_if(merged_sources_.begin(), merged_sources_.end(), [&](const bj::value& entry) {
    return is_text(member_or_null(entry, "id"), source_id);
  });
  if (place != merged_sources_.end()) {
    *place = source;
  } else {
    merged_sources_.push_back(source);
  }
  return {};
}

// Checks limits, policies and entries before it touches any channel, then reconciles source by
// source and derives the differences to the catalog. Later steps read members such as the source
// id without a type test and depend on these early checks.
Result<ReconcileResult> Reconciler::run() {
  if (auto stepped = poll(request_.step); !stepped) return std::unexpected(stepped.error());
  catalog_sources_ = member_or_null(request_.catalog, "sources").if_array();
  catalog_channels_ = member_or_null(request_.catalog, "channels").if_array();
  // The null tests stand before the size tests that use the same pointers. An empty list of
  // entries is refused, not answered with an empty result.
  if (catalog_sources_ == nullptr || catalog_sources_->size() > kMaxSources || catalog_channels_ == nullptr ||
      catalog_channels_->size() > kMaxChannels || request_.entries.empty() ||
      request_.entries.size() > kMaxEntries || request_.source_policies.size() > kMaxPolicies) {
    return reconcile_invalid();
  }
  std::unordered_map<std::string, const bj::value*> policies;
  for (const bj::value& policy : request_.source_policies) {
    const auto* id = member_or_null(member_or_null(policy, "source"), "id").if_string();
    const auto* definition = member_or_null(policy, "definitionFingerprint").if_string();
    // A second policy for the same source is refused by the failed emplace, so each source is
    // reconciled at most once.
    if (!member_or_null(policy, "source").is_object() || id == nullptr ||
        !non_empty_text(member_or_null(policy, "capturedFingerprint")) || definition == nullptr ||
        definition->size() != 64 || !policies.emplace(std::string(*id), &policy).second) {
      return reconcile_invalid();
    }
  }
  if (auto checked = check_entries(request_, policies); !checked) return std::unexpected(checked.error());

  for (const bj::value& channel : *catalog_channels_) {
    const auto* id = member_or_null(channel, "id").if_string();
    // Ids must be unique across the whole catalog; with a duplicate, an id could not name one
    // channel to update.
    if (id == nullptr || !catalog_by_id_.emplace(std::string(*id), &channel).second) return reconcile_invalid();
  }
  merged_sources_ = *catalog_sources_;
  for (const bj::value& policy : request_.source_policies) {
    const std::string_view source_id = member_or_null(member_or_null(policy, "source"), "id").get_string();
    std::vector<const ReconcileEntry*> selected;
    for (const auto& entry : request_.entries) {
      if (is_text(member_or_null(*entry.candidate, "sourceId"), source_id)) selected.push_back(&entry);
    }
    // A source without entries is left alone: even if its policy differs from the catalog, its
    // catalog value stays.
    if (selected.empty()) continue;
    if (auto done = reconcile_source(policy, selected); !done) return std::unexpected(done.error());
  }

  ReconcileResult result;
  for (const bj::value& channel : *catalog_channels_) {
    const auto held = assigned_.find(std::string(member_or_null(channel, "id").get_string()));
    // Catalog channels come first and in catalog order. One that was seen again but is equal after
    // the merge is left out, so an unchanged channel causes no write.
    if (held != assigned_.end() && held->second != channel) result.channel_upserts.push_back(held->second);
  }
  for (const auto& id : new_ids_) result.channel_upserts.push_back(assigned_.at(id));
  // The limits are checked again with the additions: 99999 catalog channels and 1 new one pass,
  // with 2 new ones the request is refused.
  if (merged_sources_.size() > kMaxSources || catalog_channels_->size() + new_ids_.size() > kMaxChannels) {
    return reconcile_invalid();
  }
  for (const bj::value& source : merged_sources_) {
    const bj::value& id = member_or_null(source, "id");
    const auto same = std::find_if(catalog_sources_->begin(), catalog_sources_->end(),
                                   [&](const bj::value& old) { return member_or_null(old, "id") == id; });
    // A source is reported if it is new or if its value differs in any member.
    if (same == catalog_sources_->end() || *same != source) result.changed_sources.push_back(source);
  }
  result.record = request_.working;
  if (!result.record.is_object()) return reconcile_invalid();
  // Replaces only the sources of the working record; the channel changes are returned separately
  // as upserts.
  result.record.as_object()["sources"] = merged_sources_;

  bj::array records;
  // Follows the request's order of entries, whatever order the sources were handled in.
  for (const auto& entry : request_.entries) {
    const auto found = health_.find(entry.index);
    if (found == health_.end()) return reconcile_invalid();
    records.push_back(found->second);
  }
  // The records built here go through the health document's own parser, so a record that it would
  // refuse ends the request before anything is returned.
  auto parsed = catalog::parse_health_document(canonical(bj::object{{"schemaVersion", 1}, {"records", records}}));
  if (!parsed) return std::unexpected(parsed.error());
  for (const auto& record : *parsed) result.health_records.push_back(catalog::health_record_value(record));

  if (auto stepped = poll(request_.step); !stepped) return std::unexpected(stepped.error());
  result.catalog_source_count = static_cast<std::uint32_t>(catalog_sources_->size());
  result.catalog_channel_count = static_cast<std::uint32_t>(catalog_channels_->size());
  result.source_count_after = static_cast<std::uint32_t>(merged_sources_.size());
  result.channel_count_after = static_cast<std::uint32_t>(catalog_channels_->size() + new_ids_.size());
  return result;
}

}  // namespace

// Normalizing comes first because NFKC can turn a character such as the no-break space into a
// plain space, and the trim should see that form.
std::string fold_text(std::string_view text) {
  return std::string(catalog::trim_search_separators(catalog::nfkc_normalize(text)));
}

bool is_live_event_channel(const bj::value& channel) {
  const auto* category = member_or_null(channel, "category").if_string();
  const auto* name = member_or_null(channel, "name").if_string();
  if (category == nullptr || name == nullptr || fold_text(*category) != "live events") return false;
  const std::string folded = fold_text(*name);
  // The markers need a space on both sides: "lions v bears" fits, "tv special" does not. " vs. "
  // is listed separately because the dot keeps " vs " from matching it.
  return std::ranges::any_of(std::initializer_list<std::string_view>{" at ", " vs ", " vs. ", " v "},
                             [&](std::string_view side) { return folded.find(side) != std::string::npos; });
}

// The strictest key: two channels share it only if source, provider id, name, category, URLs,
// geography and its provenance agree. In the last two, only the members named here count; others
// are ignored.
Result<std::string> channel_match_key(const bj::value& channel) {
  const bj::value& geography = member_or_null(channel, "geography");
  bj::value g;
  // A missing geography stays null, while an empty one becomes [null,null,null], so the two give
  // different match keys. The loose key treats them alike.
  if (has_member(channel, "geography")) {
    g = bj::array{member_or_null(geography, "country"), member_or_null(geography, "region"),
                  member_or_null(geography, "state")};
  }
  bj::value p;
  if (has_member(channel, "geographyProvenance")) {
    const auto* entries = member_or_null(channel, "geographyProvenance").if_array();
    if (entries == nullptr) return reconcile_invalid();
    bj::array tuples;
    // The order of the provenance entries counts: the same entries in another order give another
    // key.
    for (const auto& entry : *entries) {
      bj::array tuple;
      for (const char* name : {"field", "value", "sourceId", "providerId", "kind", "scope"}) {
        tuple.push_back(member_or_null(entry, name));
      }
      tuples.push_back(std::move(tuple));
    }
    p = std::move(tuples);
  }
  return canonical(bj::array{member_or_null(channel, "sourceId"), member_or_null(channel, "providerId"),
                             member_or_null(channel, "name"), member_or_null(channel, "category"),
                             member_or_null(channel, "urls"), g, p});
}

// The match key without geography and provenance; choose_id compares those separately with
// geography_compatible.
std::string channel_loose_key(const bj::value& channel) {
  return canonical(bj::array{member_or_null(channel, "sourceId"), member_or_null(channel, "providerId"),
                             member_or_null(channel, "name"), member_or_null(channel, "category"),
                             member_or_null(channel, "urls")});
}

Result<std::string> channel_entry_key(const bj::value& channel) {
  const auto* name = member_or_null(channel, "name").if_string();
  const auto* category = member_or_null(channel, "category").if_string();
  if (name == nullptr || category == nullptr) return reconcile_invalid();
  // A missing provider id and an empty one give the same entry key.
  const bj::value provider = has_member(channel, "providerId") ? member_or_null(channel, "providerId") : bj::value("");
  return canonical(bj::array{member_or_null(channel, "sourceId"), provider, bj::value(fold_text(*name)),
                             bj::value(fold_text(*category))});
}

// Meaningful only for a channel with a non-empty provider id; the callers check that before they
// count or look up by this key.
std::string provider_identity_key(const bj::value& channel) {
  return canonical(bj::array{member_or_null(channel, "sourceId"), member_or_null(channel, "providerId")});
}

std::string encode_uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // The conversion to unsigned matters for non-ASCII bytes: where char is signed, the shift
    // below would give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // Encodes byte by byte, so a UTF-8 character becomes several escapes: U+00E9, the bytes C3
      // A9, gives %C3%A9.
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

// Reduces the media type to its lower-case form without parameters: "Video/MP2T;charset=x" becomes
// "video/mp2t". A value that does not have the expected form is returned unchanged, not refused.
bj::value normalize_media_mime(bj::value source) {
  auto* object = source.if_object();
  const auto* mime = object == nullptr ? nullptr : object->if_contains("mediaMime");
  if (mime == nullptr || !mime->is_string()) return source;
  const std::string_view whole = mime->get_string();
  // Tests the whole text, including the parameters that are cut off below, so a control character
  // there also leaves the value as it is.
  if (std::ranges::any_of(whole, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return source;
  }
  std::string text(catalog::trim_search_separators(whole.substr(0, whole.find(';'))));
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  const auto slash = text.find('/');
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '+';
  });
  // Requires exactly one slash with text on both sides, so "video/", "/mp4" and "a/b/c" stay
  // unchanged.
  if (text.size() > 128 || slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
      text.find('/', slash + 1) != std::string::npos || !plain) {
    return source;
  }
  (*object)["mediaMime"] = text;
  return source;
}

// The test runs in one direction. A candidate with just country DE fits a channel with DE and a
// region, but a candidate with a region does not fit a channel that lacks one.
bool geography_compatible(const bj::value& candidate, const bj::value& channel) {
  const bj::value& wanted = member_or_null(candidate, "geography");
  const bj::value& held = member_or_null(channel, "geography");
  for (const char* name : {"country", "region", "state"}) {
    if (has_member(wanted, name) && (!has_member(held, name) || member_or_null(wanted, name) != member_or_null(held, name))) {
      return false;
    }
  }
  // Provenance is compared as a whole value here, while the match key looks at six members of each
  // entry.
  if (has_member(candidate, "geographyProvenance") &&
      (!has_member(channel, "geographyProvenance") ||
       member_or_null(candidate, "geographyProvenance") != member_or_null(channel, "geographyProvenance"))) {
    return false;
  }
  return true;
}

// Starts from the geography the catalog holds and lets the candidate's members override it, so a
// scan that reports less does not lose what was known. Without a catalog channel, only the
// candidate's own geography counts.
bj::value merge_channel_geography(const bj::value& candidate, const bj::value* existing) {
  bj::value result = candidate;
  bj::object merged;
  if (existing != nullptr) {
    if (const auto* held = member_or_null(*existing, "geography").if_object()) merged = *held;
  }
  if (const auto* own = member_or_null(candidate, "geography").if_object()) {
    for (const auto& member : *own) merged[member.key()] = member.value();
  }
  if (const auto* state = merged.if_contains("state"); state != nullptr && state->is_string()) {
    const auto* country = merged.if_contains("country");
    const std::string prefix = (country != nullptr && country->is_string() ? std::string(country->get_string()) : "") + "-";
    // Removes a state that no longer fits the country: a held US-CA under a new country CA lacks
    // the prefix "CA-" and is dropped. Without a country the prefix is just "-", so US-CA is
    // dropped as well.
    if (!state->get_string().starts_with(prefix)) merged.erase("state");
  }
  // With no geography left to write, the candidate is returned as it came, including its own
  // geography members.
  if (merged.empty() || !result.is_object()) return result;
  bj::array provenance;
  const auto first_entry = [&](const bj::value& channel, std::string_view name, const bj::value& value) -> const bj::value* {
    const auto* entries = member_or_null(channel, "geographyProvenance").if_array();
    if (entries == nullptr) return nullptr;
    for (const auto& entry : *entries) {
      // An entry counts only if it explains the merged value itself; provenance for a value that
      // was overridden is not carried over.
      if (is_text(member_or_null(entry, "field"), name) && member_or_null(entry, "value") == value) return &entry;
    }
    return nullptr;
  };
  for (const char* name : {"country", "region", "state"}) {
    const auto* value = merged.if_contains(name);
    if (value == nullptr) continue;
    // The candidate's own entry is preferred; the catalog's is the fallback, mainly for values
    // that came from there.
    const bj::value* entry = first_entry(candidate, name, *value);
    if (entry == nullptr && existing != nullptr) entry = first_entry(*existing, name, *value);
    if (entry != nullptr) provenance.push_back(*entry);
  }
  auto& object = result.as_object();
  object["geography"] = std::move(merged);
  // If no entry explains a merged value, the provenance copied from the candidate stays in place.
  if (!provenance.empty()) object["geographyProvenance"] = std::move(provenance);
  return result;
}

// Makes a new Reconciler for each call, so nothing carries over from one request to the next.
Result<ReconcileResult> reconcile_resumed_scan(const ReconcileRequest& request) {
  return Reconciler(request).run();
}

}  // namespace zorvex::scan
