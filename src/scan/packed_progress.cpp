/*
 * Moves a stored packed checkpoint forward, and checks that a proposed next checkpoint loses no
 * progress the stored one has. Progress consists of two lists, the observation tuples and the
 * published candidate positions. Applying an advance first indexes the stored candidates and
 * observations, then works out the new entries of both lists against that index, and appends them
 * only when both are complete. The progress check instead matches the entries of the two documents
 * by their canonical text. Refusals and cancellations are returned as error codes.
 */
#include "scan/packed_progress.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json/writer.h"
#include "scan/packed_checkpoint.h"

namespace zorvex::scan {

namespace {

using boost::json::array;
using boost::json::value;

// Compact text is a key with JSON equality: integers of either sign class print alike, a float
// keeps its fraction, and object members come sorted.
std::string json_key(const value& v) { return json::json_value_to_text(v); }

// The document's observation tuples by their slot 0. Errors: a tuple of another length or a
// repeated slot 0 ("scan-checkpoint-invalid"), the codes of `cancel`.
Result<std::unordered_map<std::string, const array*>> observations_by_candidate(
    const value& document, const CancelCheck& cancel) {
  auto observations = checkpoint_array_field(document, "observations", kPackedListLimit);
  if (!observations) return std::unexpected(observations.error());
  std::unordered_map<std::string, const array*> index;
  // The map holds pointers to tuples inside the document, so the document must outlive it and its
  // list must not grow or move meanwhile.
  index.reserve((*observations)->size());
  for (std::size_t i = 0; i < (*observations)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return std::unexpected(polled.error());
    auto tuple = packed_tuple((**observations)[i], 4);
    if (!tuple) return std::unexpected(tuple.error());
    if (!index.emplace(json_key((**tuple)[0]), *tuple).second) return checkpoint_invalid();
  }
  return index;
}

// Appends `added` to the document's list `name`, keeping it within 100,000 entries.
Result<void> append_within_limit(value& document, std::string_view name, array added) {
  // Indexing the object inserts a null member when the name is missing; a null is not an array, so
  // that case ends in the refusal below.
  auto* list = document.as_object()[name].if_array();
  if (list == nullptr) return checkpoint_invalid();
  // The comparison keeps the unsigned subtraction from wrapping when the list is already at or
  // over the limit. With 99,999 entries stored there is room for 1, so adding two is refused as a
  // whole and neither is appended.
  const std::size_t room = list->size() >= kPackedListLimit ? 0 : kPackedListLimit - list->size();
  if (added.size() > room) return fail(std::string(kCheckpointTooLarge));
  for (auto& element : added) list->push_back(std::move(element));
  return {};
}

// Lookup tables over the stored checkpoint. The keys are views and the tuples are pointers into
// it, so they hold only while the stored value is neither changed nor destroyed.
struct AdvanceIndex {
  std::unordered_map<std::string_view, std::size_t> keys;              // key → candidate position
  std::unordered_map<std::uint64_t, const array*> observations;        // position → stored tuple
  // One flag per candidate position. They start out false and are set from the stored list when
  // the published keys are processed.
  std::vector<bool> published;
};

// Builds the index and refuses a stored checkpoint with duplicate keys, repeated observations or
// an observation index outside the candidates. Later steps can therefore use the positions without
// checking them again.
Result<AdvanceIndex> index_stored(const value& stored, const CancelCheck& cancel) {
  AdvanceIndex index;
  auto candidates = checkpoint_array_field(member_or_null(stored, "review"), "candidates",
                                           kPackedListLimit);
  if (!candidates) return std::unexpected(candidates.error());
  const std::size_t count = (*candidates)->size();
  index.keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return std::unexpected(polled.error());
    auto tuple = packed_tuple((**candidates)[i], 9);
    if (!tuple) return std::unexpected(tuple.error());
    auto key = packed_text((**tuple)[0], 256, false);
    // A failed insert means that two candidates share a key, which would make a request by key
    // ambiguous.
    if (!key || !index.keys.emplace(*key, i).second) return checkpoint_invalid();
  }
  auto observations = checkpoint_array_field(stored, "observations", kPackedListLimit);
  if (!observations) return std::unexpected(observations.error());
  for (std::size_t i = 0; i < (*observations)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return std::unexpected(polled.error());
    auto tuple = packed_tuple((**observations)[i], 4);
    if (!tuple) return std::unexpected(tuple.error());
    auto candidate = packed_index((**tuple)[0], count);
    if (!candidate || !index.observations.emplace(*candidate, *tuple).second) {
      return checkpoint_invalid();
    }
  }
  index.published.assign(count, false);
  return index;
}

// The new observation tuples of the mutation, in its order.
Result<array> new_observations(const value& stored, const value& requested,
                               const AdvanceIndex& index, const CancelCheck& cancel) {
  const auto* list = requested.if_array();
  if (list == nullptr) return checkpoint_invalid();
  // Direct access is possible here because building the index has already read this member as an
  // array.
  const auto& candidates = member_or_null(stored, "review").at("candidates").as_array();
  // Catches a channel named twice within one request, even if both observations are identical. The
  // views point into the request, which outlives the set.
  std::unordered_set<std::string_view> seen;
  array added;
  for (const auto& observation : *list) {
    if (auto polled = poll(cancel); !polled) return std::unexpected(polled.error());
    if (!check_allowed_keys(observation, {"channelId", "sourceId", "fingerprint", "platform",
                                          "observedAt", "verdict", "evidence"})) {
      return checkpoint_invalid();
    }
    auto channel_id = checkpoint_string_field(observation, "channelId", 256, false);
    if (!channel_id || !seen.insert(*channel_id).second) return checkpoint_invalid();
    // The request names a candidate by its key, while the stored tuple uses the candidate's
    // position. An unknown key is refused, so an advance cannot add candidates.
    const auto position = index.keys.find(*channel_id);
    if (position == index.keys.end()) return checkpoint_invalid();
    auto tuple = packed_tuple(candidates[position->second], 9);
    if (!tuple) return std::unexpected(tuple.error());
    auto sources = checkpoint_array_field(member_or_null(stored, "review"), "sources", 100);
    if (!sources) return std::unexpected(sources.error());
    auto source_index = packed_index((**tuple)[1], (*sources)->size());
    if (!source_index) return std::unexpected(source_index.error());
    const value& source = (**sources)[*source_index];
    // The packed tuple has no room for source id, fingerprint and platform, so they are compared
    // with the stored checkpoint now. Afterwards a mismatch could no longer be detected.
    if (member_or_null(observation, "sourceId") != member_or_null(source, "sourceId") ||
        member_or_null(observation, "fingerprint") != member_or_null(source, "fingerprint") ||
        member_or_null(observation, "platform") != member_or_null(stored, "platform")) {
      return checkpoint_invalid();
    }
    const auto candidate = static_cast<std::uint64_t>(position->second);
    value tuple_value = array{candidate, member_or_null(observation, "observedAt"),
                              member_or_null(observation, "verdict"),
                              member_or_null(observation, "evidence")};
    if (const auto existing = index.observations.find(candidate); existing != index.observations.end()) {
      // Sending the same observation again is harmless and is skipped below. If time, verdict or
      // evidence differs from the stored tuple, the request conflicts, because an advance never
      // overwrites an observation.
      if (*existing->second != tuple_value.as_array()) {
        return fail("scan-checkpoint-progress-conflict");
      }
      continue;  // already recorded
    }
    added.push_back(std::move(tuple_value));
  }
  return added;
}

// First marks the positions that are already published, then turns the requested keys into
// positions, returning only the new ones in request order.
Result<array> new_published(const value& stored, const std::vector<std::string>& keys,
                            AdvanceIndex& index, const CancelCheck& cancel) {
  auto published = checkpoint_array_field(stored, "publishedIndices", kPackedListLimit);
  if (!published) return std::unexpected(published.error());
  for (std::size_t i = 0; i < (*published)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return std::unexpected(polled.error());
    auto candidate = packed_index((**published)[i], index.published.size());
    // Covers a position outside the candidates as well as one listed twice in the stored
    // checkpoint.
    if (!candidate || index.published[*candidate]) return checkpoint_invalid();
    index.published[*candidate] = true;
  }
  std::unordered_set<std::string_view> seen;
  array added;
  for (const auto& key : keys) {
    if (auto polled = poll(cancel); !polled) return std::unexpected(polled.error());
    // A key repeated within the request is an error, while a key published by an earlier advance
    // is merely skipped, so a request can be repeated.
    if (!seen.insert(key).second) return checkpoint_invalid();
    const auto position = index.keys.find(key);
    if (position == index.keys.end()) return checkpoint_invalid();
    if (index.published[position->second]) continue;
    index.published[position->second] = true;
    added.emplace_back(static_cast<std::uint64_t>(position->second));
  }
  return added;
}

}  // namespace

// Accepts the next checkpoint only if it keeps every stored published index and has an observation
// for every candidate observed before. Additional entries are allowed. For example, stored indices
// 0 and 2 against a next list of only 0 is stale.
Result<void> check_packed_progress(const value& stored, const value& next,
                                   const CancelCheck& cancel) {
  auto next_published = checkpoint_array_field(next, "publishedIndices", kPackedListLimit);
  if (!next_published) return std::unexpected(next_published.error());
  std::unordered_set<std::string> kept;
  kept.reserve((*next_published)->size());
  for (const auto& index : **next_published) kept.insert(json_key(index));
  auto stored_published = checkpoint_array_field(stored, "publishedIndices", kPackedListLimit);
  if (!stored_published) return std::unexpected(stored_published.error());
  for (const auto& index : **stored_published) {
    if (!kept.contains(json_key(index))) return fail("scan-checkpoint-progress-stale");
  }
  auto next_observations = observations_by_candidate(next, cancel);
  if (!next_observations) return std::unexpected(next_observations.error());
  auto stored_observations = checkpoint_array_field(stored, "observations", kPackedListLimit);
  if (!stored_observations) return std::unexpected(stored_observations.error());
  for (std::size_t i = 0; i < (*stored_observations)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return polled;
    auto tuple = packed_tuple((**stored_observations)[i], 4);
    if (!tuple) return std::unexpected(tuple.error());
    const auto found = next_observations->find(json_key((**tuple)[0]));
    if (found == next_observations->end()) return fail("scan-checkpoint-progress-stale");
    // The time may stay the same or move forward: with 500 stored, 500 and 600 pass and 499 is
    // stale. Verdict and evidence are not compared, so a later observation may replace them.
    if (const auto stored_at = non_negative_integer((**tuple)[1])) {
      const auto next_at = non_negative_integer((*found->second)[1]);
      if (!next_at || *next_at < *stored_at) return fail("scan-checkpoint-progress-stale");
    }
  }
  return {};
}

// Works on its own copy of the stored checkpoint. If the second append fails after the first has
// succeeded, the caller receives only the error and never the half-extended value.
Result<value> apply_packed_advance(value stored, const scan_commit::Mutation& mutation,
                                   const CancelCheck& cancel) {
  // Any other kind of mutation is refused before the stored checkpoint is examined.
  const auto* advance = std::get_if<scan_commit::AdvanceCheckpoint>(&mutation);
  if (advance == nullptr) return checkpoint_invalid();
  auto index = index_stored(stored, cancel);
  if (!index) return std::unexpected(index.error());
  auto observations = new_observations(stored, advance->observations, *index, cancel);
  if (!observations) return std::unexpected(observations.error());
  auto published = new_published(stored, advance->published_keys, *index, cancel);
  if (!published) return std::unexpected(published.error());
  // The indexes point into the stored lists; they are done with before the lists grow.
  if (auto appended = append_within_limit(stored, "observations", std::move(*observations)); !appended) {
    return std::unexpected(appended.error());
  }
  if (auto appended = append_within_limit(stored, "publishedIndices", std::move(*published)); !appended) {
    return std::unexpected(appended.error());
  }
  return stored;
}

}  // namespace zorvex::scan
