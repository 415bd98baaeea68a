// The check of a scan window before its storage step opens the write transaction: its shape,
// its encoded size as a whole, each chunk's limits, the chaining of the chunks' counts, the
// window's channel ids and its revision texts. It looks at the window alone; the chunks' patches
// are then checked against the stored catalog, in chunk order, by validate_scan_batch
// (scan_batch_validation.h), whose codes are the "scan-batch-" ones.
//
// Pure: reads no storage, changes nothing, takes no lock.
#pragma once

#include "common/error.h"
#include "scan/scan_commit_checks.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan::scan_commit {

inline constexpr std::size_t kMaxWindowChunks = 4;
inline constexpr std::size_t kMaxWindowChannelIds = 256;

// Answers the parsed expected catalog and health revisions, which the storage step compares with
// the stored ones. The first failure, in this order:
// 1. schemaVersion not 1, not 1 to 4 chunks, more than 100 authorised sources, or scanCheckpoint
//    without expectedCheckpointRevision or the other way round: "scan-window-invalid";
// 2. the whole window encoding to more than 20,971,520 bytes: "scan-window-too-large" (before
//    any chunk is looked at);
// 3. per chunk, in order: a chunk limit (patch_within_limits): "scan-window-invalid"; from the
//    second chunk on, base counts other than the previous chunk's final counts:
//    "scan-window-chain-stale"; a channel without a text id or an id twice in the chunk:
//    "scan-window-invalid" (an id may recur in a later chunk);
// 4. more than 256 distinct channel ids over all chunks: "scan-window-invalid";
// 5. expectedCheckpointRevision (when present), expectedCatalogRevision, expectedHealthRevision:
//    "scan-checkpoint-revision-invalid".
//
// The checkpoint mutation's own contents are the checkpoint store's to validate.
Result<ExpectedBatchRevisions> validate_scan_window(const Window& window);

}  // namespace zorvex::scan::scan_commit
