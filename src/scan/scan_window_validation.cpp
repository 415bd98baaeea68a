/*
 * Decides whether a scan window may go on to its storage step, working from the cheapest check to
 * the finest. Shape and total size are settled first, then one pass over the chunks checks limits,
 * chaining and channel ids, and the revision texts are parsed last and become the answer. Each
 * check returns at once, so the order of the statements decides which code a window with several
 * faults gets.
 */
#include "scan/scan_window_validation.h"

#include <string>
#include <unordered_set>

#include "catalog/catalog_elements.h"
#include "common/json/writer.h"

namespace zorvex::scan::scan_commit {

namespace {

constexpr std::string_view kInvalid = "scan-window-invalid";

bool has_valid_shape(const Window& window) {
  return window.schema_version == 1 && !window.chunks.empty() &&
         window.chunks.size() <= kMaxWindowChunks &&
         window.authorized_sources.size() <= kMaxAuthorizedSources &&
         window.scan_checkpoint.has_value() == window.expected_checkpoint_revision.has_value();
}

// Counts must join without a gap: a chunk that ends at 7 channels must be followed by one that
// starts from 7.
bool chained(const Patch& previous, const Patch& next) {
  return next.base_source_count == previous.final_source_count &&
         next.base_channel_count == previous.final_channel_count;
}

}  // namespace

Result<ExpectedBatchRevisions> validate_scan_window(const Window& window) {
  if (!has_valid_shape(window)) return fail(std::string(kInvalid));
  json::SizeCounter counter(kSizeBudget);
  measure_window(counter, window);
  if (counter.exceeded()) return fail("scan-window-too-large");

  std::unordered_set<std::string> window_ids;
  for (std::size_t i = 0; i < window.chunks.size(); ++i) {
    const Chunk& chunk = window.chunks[i];
    if (!patch_within_limits(chunk.catalog_patch, chunk.incoming_health)) {
      return fail(std::string(kInvalid));
    }
    // The first chunk has no predecessor here, so its base counts are not compared with anything.
    if (i > 0 && !chained(window.chunks[i - 1].catalog_patch, chunk.catalog_patch)) {
      return fail("scan-window-chain-stale");
    }
    // Made anew for each chunk, so an id is refused only when it repeats within one; window_ids
    // lives across chunks and counts a recurring id once.
    std::unordered_set<std::string_view> chunk_ids;
    for (const auto& channel : chunk.catalog_patch.channels) {
      auto id = catalog::read_catalog_id(channel);
      if (!id || !chunk_ids.insert(*id).second) return fail(std::string(kInvalid));
      window_ids.emplace(*id);
    }
  }
  // Four chunks of at most 64 channels stay within this; kept for windows built elsewhere.
  if (window_ids.size() > kMaxWindowChannelIds) return fail(std::string(kInvalid));

  return parse_expected_revisions(window.expected_catalog_revision, window.expected_health_revision,
                                  window.expected_checkpoint_revision);
}

}  // namespace zorvex::scan::scan_commit
