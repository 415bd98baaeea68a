// The checks a scan commit makes on its own arguments before it opens the write transaction:
// the limits of one patch, the encoded-size budgets and the revision texts, shared by the batch
// shape check (below) and the window check (scan_window_validation.h).
//
// Sizes are the byte length of the compact JSON the writer would produce (common/json/writer.h),
// counted without building the text; counting stops at the first byte past the budget. Each
// check has a budget of its own: nothing is shared between the checks of one batch. Pure
// functions over the argument records; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json/writer.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan::scan_commit {

// A JSON part that the core measures before storing or returning it: at most this many bytes of
// compact JSON. A value of exactly this size fits.
inline constexpr std::size_t kSizeBudget = 20971520;

// Limits of one patch and of the health records that travel with it.
inline constexpr std::size_t kMaxPatchSources = 100;
inline constexpr std::size_t kMaxPatchChannels = 64;
inline constexpr std::size_t kMaxIncomingHealth = 64;
inline constexpr std::size_t kMaxAuthorizedSources = 100;
inline constexpr std::uint32_t kMaxSources = 100;
inline constexpr std::uint32_t kMaxChannels = 100000;

// ---- limits ---------------------------------------------------------------------------------

// Whether `patch` with its `incoming_health` keeps the limits of one batch or chunk:
// schemaVersion 1, at most 100 sources and 64 channels, at most 64 health records, base and
// final source counts at most 100 and base and final channel counts at most 100,000, and
// neither final count below its base count. The channel records are not looked at.
bool patch_within_limits(const Patch& patch, const boost::json::array& incoming_health);

// ---- sizes ----------------------------------------------------------------------------------

// Counting walks: add the compact JSON of the value to `counter` (the written forms of the
// records: Patch and Window members in declaration order, a Mutation "kind" first).
void measure_list(json::SizeCounter& counter, const boost::json::array& elements);
void measure_patch(json::SizeCounter& counter, const Patch& patch);
void measure_mutation(json::SizeCounter& counter, const Mutation& mutation);
void measure_window(json::SizeCounter& counter, const Window& window);

// Each answers "scan-batch-too-large" when its value encodes to more than kSizeBudget bytes.
Result<void> check_patch_size(const Patch& patch);
Result<void> check_list_size(const boost::json::array& elements);
Result<void> check_batch_size(const boost::json::value& value);
Result<void> check_mutation_size(const Mutation& mutation);

// ---- revisions ------------------------------------------------------------------------------

struct ExpectedBatchRevisions {
  std::int64_t catalog = 0;
  std::int64_t health = 0;
  std::optional<std::int64_t> checkpoint;  // present exactly when a checkpoint comes along
};

// Parses the checkpoint revision when given, then the catalog and the
// health revision, in that order. Errors: "scan-checkpoint-revision-invalid" for the first text
// that is not decimal digits without a leading zero fitting a signed 64-bit integer.
Result<ExpectedBatchRevisions> parse_expected_revisions(
    std::string_view catalog, std::string_view health,
    const std::optional<std::string>& checkpoint);

// ---- the batch shape check ------------------------------------------------------------------

// The first failure, in this order: the shape (schemaVersion 1, the patch limits, at most 100
// authorised sources, `scanCheckpoint` present exactly when `expectedCheckpointRevision` is):
// "scan-batch-invalid"; the encoded sizes of the patch, the authorised sources, the next
// preferences and the incoming health: "scan-batch-too-large"; the checkpoint (a save's text
// above the budget: "scan-checkpoint-too-large"; an advance encoding above it:
// "scan-batch-too-large"; a discard is not measured); the three revision texts:
// "scan-checkpoint-revision-invalid". Answers the expected catalog and health revisions.
Result<ExpectedBatchRevisions> check_batch_checkpoint(const Batch& batch);

}  // namespace zorvex::scan::scan_commit
