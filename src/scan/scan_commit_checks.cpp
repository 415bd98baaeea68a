/*
 * Carries a batch through its shape, size and revision checks in turn and answers the first
 * failure. The measure functions walk a record and feed the pieces of its JSON form to a counter
 * owned by the caller, the larger walks calling the smaller ones. The size checks start a new
 * counter for one value and turn an overrun into an error code. check_batch_checkpoint puts the
 * steps in order, and only a batch that passes them all yields parsed revision numbers.
 */
#include "scan/scan_commit_checks.h"

#include <array>
#include <utility>

#include "catalog/checkpoint_revision.h"

namespace zorvex::scan::scan_commit {

using catalog::parse_checkpoint_revision;

namespace {

// Writes `key` and the separator of an object member.
void member(json::SizeCounter& counter, std::string_view key, bool first) {
  // The comma goes before a member, not after it, so no trailing comma is counted. Callers pass
  // `first` as true for the opening member of an object only; a wrong flag shifts the count by one
  // byte.
  if (!first) counter.raw(',');
  counter.string(key);
  counter.raw(':');
}

// An absent text still counts, as the four bytes of null, because its key has already been counted
// by the caller.
void measure_optional_text(json::SizeCounter& counter, const std::optional<std::string>& text) {
  if (text) {
    counter.string(*text);
  } else {
    counter.null();
  }
}

Result<void> too_large_unless(bool fits) {
  if (!fits) return fail("scan-batch-too-large");
  return {};
}

}  // namespace

// Equal base and final counts pass, so a patch that adds nothing is accepted. Base 5 with final 4
// is refused although both are under the limit, because the totals may not shrink.
bool patch_within_limits(const Patch& patch, const boost::json::array& incoming_health) {
  return patch.schema_version == 1 && patch.sources.size() <= kMaxPatchSources &&
         patch.channels.size() <= kMaxPatchChannels &&
         incoming_health.size() <= kMaxIncomingHealth && patch.base_source_count <= kMaxSources &&
         patch.final_source_count <= kMaxSources &&
         patch.final_source_count >= patch.base_source_count &&
         patch.base_channel_count <= kMaxChannels && patch.final_channel_count <= kMaxChannels &&
         patch.final_channel_count >= patch.base_channel_count;
}

void measure_list(json::SizeCounter& counter, const boost::json::array& elements) {
  counter.raw('[');
  // The exceeded() test ends the walk soon after the budget is passed instead of visiting the
  // remaining elements. After such a stop only exceeded() means anything, since size() no longer
  // covers the whole list. For a short list such as ["h"] the count is 1 + 3 + 1 = 5.
  for (std::size_t i = 0; i < elements.size() && !counter.exceeded(); ++i) {
    if (i > 0) counter.raw(',');
    json::write_value(counter, elements[i]);
  }
  counter.raw(']');
}

// The keys and values here must match what the record writer emits for a patch. A member added
// there but not here would make the count too small and let an oversized patch through. With
// version 1, zero counts and empty lists the total is 130 bytes.
void measure_patch(json::SizeCounter& counter, const Patch& patch) {
  counter.raw('{');
  member(counter, "schemaVersion", true);
  counter.integer(std::uint64_t{patch.schema_version});
  const std::array<std::pair<std::string_view, std::uint32_t>, 4> counts{{
      {"baseSourceCount", patch.base_source_count},
      {"baseChannelCount", patch.base_channel_count},
      {"finalSourceCount", patch.final_source_count},
      {"finalChannelCount", patch.final_channel_count},
  }};
  for (const auto& [key, count] : counts) {
    member(counter, key, false);
    // Widening to an unsigned 64-bit value keeps counts above the signed 32-bit range positive, so
    // their digits are counted without a minus sign.
    counter.integer(std::uint64_t{count});
  }
  member(counter, "sources", false);
  measure_list(counter, patch.sources);
  member(counter, "channels", false);
  measure_list(counter, patch.channels);
  counter.raw('}');
}

void measure_mutation(json::SizeCounter& counter, const Mutation& mutation) {
  counter.raw('{');
  member(counter, "kind", true);
  if (const auto* save = std::get_if<SaveCheckpoint>(&mutation)) {
    counter.string("save");
    member(counter, "checkpoint", false);
    counter.string(save->checkpoint);
  } else if (const auto* discard = std::get_if<DiscardCheckpoint>(&mutation)) {
    counter.string("discard");
    member(counter, "jobId", false);
    counter.string(discard->job_id);
  } else {
    // This branch takes whatever is neither a save nor a discard. If the variant gains another
    // alternative, std::get throws here until a branch is added for it.
    const auto& advance = std::get<AdvanceCheckpoint>(mutation);
    counter.string("advance");
    member(counter, "jobId", false);
    counter.string(advance.job_id);
    member(counter, "reviewDigest", false);
    counter.string(advance.review_digest);
    member(counter, "observations", false);
    measure_list(counter, advance.observations);
    member(counter, "publishedKeys", false);
    counter.raw('[');
    // The keys are counted as plain text through string(), so this loop repeats the comma and
    // early-stop handling of measure_list.
    for (std::size_t i = 0; i < advance.published_keys.size() && !counter.exceeded(); ++i) {
      if (i > 0) counter.raw(',');
      counter.string(advance.published_keys[i]);
    }
    counter.raw(']');
  }
  counter.raw('}');
}

// All chunks add to the one counter passed in, so a budget set on it bounds the window as a whole,
// not each chunk. The walk only counts: it checks neither the patch limits nor whether checkpoint
// and revision come together.
void measure_window(json::SizeCounter& counter, const Window& window) {
  counter.raw('{');
  member(counter, "schemaVersion", true);
  counter.integer(std::uint64_t{window.schema_version});
  member(counter, "chunks", false);
  counter.raw('[');
  for (std::size_t i = 0; i < window.chunks.size() && !counter.exceeded(); ++i) {
    if (i > 0) counter.raw(',');
    counter.raw('{');
    member(counter, "catalogPatch", true);
    measure_patch(counter, window.chunks[i].catalog_patch);
    member(counter, "incomingHealth", false);
    measure_list(counter, window.chunks[i].incoming_health);
    counter.raw('}');
  }
  counter.raw(']');
  member(counter, "authorizedSources", false);
  measure_list(counter, window.authorized_sources);
  member(counter, "nextPreferences", false);
  json::write_value(counter, window.next_preferences);
  member(counter, "expectedCatalogRevision", false);
  counter.string(window.expected_catalog_revision);
  member(counter, "expectedHealthRevision", false);
  counter.string(window.expected_health_revision);
  member(counter, "scanCheckpoint", false);
  if (window.scan_checkpoint) {
    measure_mutation(counter, *window.scan_checkpoint);
  } else {
    counter.null();
  }
  member(counter, "expectedCheckpointRevision", false);
  measure_optional_text(counter, window.expected_checkpoint_revision);
  counter.raw('}');
}

Result<void> check_patch_size(const Patch& patch) {
  json::SizeCounter counter(kSizeBudget);
  measure_patch(counter, patch);
  return too_large_unless(!counter.exceeded());
}

Result<void> check_list_size(const boost::json::array& elements) {
  json::SizeCounter counter(kSizeBudget);
  measure_list(counter, elements);
  return too_large_unless(!counter.exceeded());
}

// A plain JSON value needs no record walk, so the writer's own bounded test is enough.
Result<void> check_batch_size(const boost::json::value& value) {
  return too_large_unless(json::encodes_within(value, kSizeBudget));
}

Result<void> check_mutation_size(const Mutation& mutation) {
  json::SizeCounter counter(kSizeBudget);
  measure_mutation(counter, mutation);
  return too_large_unless(!counter.exceeded());
}

Result<ExpectedBatchRevisions> parse_expected_revisions(
    std::string_view catalog, std::string_view health,
    const std::optional<std::string>& checkpoint) {
  // Stays empty when no checkpoint text is given, which lets the caller tell "no checkpoint" from
  // revision 0.
  std::optional<std::int64_t> checkpoint_revision;
  if (checkpoint) {
    auto parsed = parse_checkpoint_revision(*checkpoint);
    // The error is wrapped again because the parser's result holds a number while this function's
    // result holds the three revisions.
    if (!parsed) return std::unexpected(parsed.error());
    checkpoint_revision = *parsed;
  }
  auto catalog_revision = parse_checkpoint_revision(catalog);
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  auto health_revision = parse_checkpoint_revision(health);
  if (!health_revision) return std::unexpected(health_revision.error());
  return ExpectedBatchRevisions{*catalog_revision, *health_revision, checkpoint_revision};
}

namespace {

// The last comparison accepts both present or both absent, and refuses one without the other.
bool has_valid_shape(const Batch& batch) {
  return batch.schema_version == 1 &&
         patch_within_limits(batch.catalog_patch, batch.incoming_health) &&
         batch.authorized_sources.size() <= kMaxAuthorizedSources &&
         batch.scan_checkpoint.has_value() == batch.expected_checkpoint_revision.has_value();
}

// A save is bounded by its checkpoint text alone, with the checkpoint's own code; a discard is
// not measured.
Result<void> check_checkpoint_size(const Mutation& mutation) {
  if (const auto* save = std::get_if<SaveCheckpoint>(&mutation)) {
    // This compares the raw text length, without JSON quotes, keys or escapes. A text of exactly
    // kSizeBudget bytes passes, though measure_mutation would count at least 31 bytes more for the
    // same save.
    if (save->checkpoint.size() > kSizeBudget) return fail("scan-checkpoint-too-large");
    return {};
  }
  if (std::holds_alternative<AdvanceCheckpoint>(mutation)) return check_mutation_size(mutation);
  return {};
}

}  // namespace

Result<ExpectedBatchRevisions> check_batch_checkpoint(const Batch& batch) {
  // The shape comes first because it only compares numbers and element counts, and it caps the
  // list lengths before any list is walked.
  if (!has_valid_shape(batch)) return fail("scan-batch-invalid");
  // Each part has its own budget; the first part over it ends the check.
  auto sized = check_patch_size(batch.catalog_patch);
  // Each step runs only while `sized` still holds success, so a failure is never overwritten by a
  // later part.
  if (sized) sized = check_list_size(batch.authorized_sources);
  if (sized) sized = check_batch_size(batch.next_preferences);
  if (sized) sized = check_list_size(batch.incoming_health);
  if (sized && batch.scan_checkpoint) sized = check_checkpoint_size(*batch.scan_checkpoint);
  if (!sized) return std::unexpected(sized.error());
  return parse_expected_revisions(batch.expected_catalog_revision, batch.expected_health_revision,
                                  batch.expected_checkpoint_revision);
}

}  // namespace zorvex::scan::scan_commit
