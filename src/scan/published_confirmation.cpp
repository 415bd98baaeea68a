/*
 * Confirms that a channel known to a checkpoint still exists in the current catalog. `build`
 * indexes the catalog once; `confirm` then looks a channel up by identity and asks the caller's
 * predicate about the catalog channels in that group, while `check_source` compares source
 * fingerprints. The index borrows the catalog, and one comparison budget runs across the calls to
 * `confirm`.
 */
#include "scan/published_confirmation.h"

#include "scan/checkpoint_fingerprint.h"

namespace zorvex::scan {

namespace {
constexpr std::uint64_t kComparisonLimit = 1000000;
}

Result<PublishedConfirmation> PublishedConfirmation::build(const boost::json::value& catalog,
                                                           const CancelCheck& cancel) {
  const auto* channels = member_or_null(catalog, "channels").if_array();
  if (channels == nullptr) return checkpoint_invalid();
  PublishedConfirmation index;
  index.catalog_ = &catalog;
  for (std::size_t k = 0; k < channels->size(); ++k) {
    if (auto polled = poll_every_128(cancel, k); !polled) return std::unexpected(polled.error());
    const auto& channel = (*channels)[k];
    // Stores addresses of elements inside `catalog`, so the catalog must outlive the index and its
    // channel array must not change meanwhile.
    index.by_identity_[channel_identity_text(channel)].push_back(&channel);
  }
  return index;
}

Result<void> PublishedConfirmation::confirm(
    const boost::json::value& channel,
    const std::function<Result<bool>(const boost::json::value&)>& matches,
    const CancelCheck& cancel) {
  const auto found = by_identity_.find(channel_identity_text(channel));
  if (found == by_identity_.end()) return fail("scan-checkpoint-unpublished-channel");
  for (const boost::json::value* candidate : found->second) {
    // The count carries over between calls, so many short walks still reach a poll: with 127
    // comparisons done, one comes before the 128th.
    if ((comparisons_ + 1) % 128 == 0) {
      if (auto polled = poll(cancel); !polled) return polled;
    }
    // Tested before the comparison: at 999,999 one more is allowed, at 1,000,000 the next is
    // refused even if it would have matched.
    if (comparisons_ >= kComparisonLimit) return fail("scan-checkpoint-target-validation-limit");
    auto matched = matches(*candidate);
    if (!matched) return std::unexpected(matched.error());
    ++comparisons_;
    if (*matched) return {};
  }
  return fail("scan-checkpoint-unpublished-channel");
}

Result<void> PublishedConfirmation::check_source(const boost::json::value& source_id,
                                                 const CheckpointHeader& header) const {
  const auto* id = source_id.if_string();
  const auto* sources = member_or_null(*catalog_, "sources").if_array();
  if (id == nullptr || sources == nullptr) return checkpoint_invalid();
  const boost::json::value* current = find_entry_by_id(*sources, *id);
  if (current == nullptr) return checkpoint_invalid();
  const std::string current_fingerprint = source_fingerprint(*current);
  const auto definition = header.definitions_by_id.find(std::string(*id));
  if (definition == header.definitions_by_id.end()) return checkpoint_invalid();
  if (source_fingerprint(*definition->second) != current_fingerprint) {
    return fail("scan-checkpoint-policy-stale");
  }
  return {};
}

}  // namespace zorvex::scan
