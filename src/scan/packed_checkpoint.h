// The packed scan checkpoint (schemaVersion 3): the form the checkpoint store keeps on disk and
// reads back after a restart or an upgrade, so every reader here refuses malformed, truncated
// or oversized input with a code and allocates nothing beyond the list limits.
//
// Layout (positional; the slot numbers are part of the stored format, never renumber them):
//   candidate tuple   [key, sourceIndex, [providerId]?, name, categoryIndex,
//                      [[[country]?, [region]?, [state]?]]?, [[provenance tuple...]]?,
//                      candidateDigest, [urlHash...]]
//   provenance tuple  [fieldIndex, value, [providerId]?, kindIndex, scopeIndex]
//   observation tuple [candidateIndex, observedAt, verdict, evidence]
// "[x]?" is an array of zero or one element. Digests inside the packed form are 43 characters
// of unpadded base64url; categories are stored once, in `categoryTable`, in order of first use.
//
// The review digest is SHA-256 over the compact JSON of ["zorv-scan-reference-v3",
// categoryTable, sessionRevision, query, status, review sources, counts, candidates]: the header,
// observations and published indices are outside it, so progress never changes it.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

inline constexpr std::size_t kPackedListLimit = 100000;
inline constexpr std::uint64_t kPublishedComparisonLimit = 1000000;

// The schema-2 candidate record a candidate tuple stands for. The caller resolves slots 1 and 4
// and passes the category value, the review source entry and the review's sessionRevision.
// Errors: "scan-checkpoint-invalid".
Result<boost::json::value> expand_candidate_tuple(const boost::json::value& tuple,
                                                  const boost::json::value& category,
                                                  const boost::json::value& source_entry,
                                                  const boost::json::value& session_revision);

// Resolves a tuple's source and category indices in `document` and expands it.
// Errors: "scan-checkpoint-invalid".
Result<boost::json::value> decode_packed_candidate(const boost::json::value& document,
                                                   const boost::json::value& tuple);

// Whether the tuple, its indices resolved in `document`, expands into a valid candidate record:
// the same verdict as check_candidate_record on decode_packed_candidate's result, reached
// without building the record. Errors: "scan-checkpoint-invalid".
Result<void> check_packed_candidate(const boost::json::value& document, const boost::json::value& tuple);

// The review digest of a packed document as 64 lower-case hexadecimal digits, hashed while
// written. Errors: the code a poll of `cancel` returned; "scan-checkpoint-too-large" when the
// input passes 20,971,520 bytes.
Result<std::string> packed_review_digest(const boost::json::value& document,
                                         const CancelCheck& cancel);

// The full check of a packed document; on success the same document, unchanged (its
// catalogRevision is not rewritten). Without a context (no preferences) the catalog checks of
// the published candidates are skipped. Errors: "scan-checkpoint-invalid",
// "scan-checkpoint-too-large", "scan-checkpoint-unpublished-channel",
// "scan-checkpoint-target-validation-limit", "scan-checkpoint-policy-stale", the header and
// observation codes, and the codes of `cancel`.
Result<boost::json::value> validate_packed_checkpoint(boost::json::value document,
                                                      const CheckpointContext& context,
                                                      std::uint64_t now_ms,
                                                      const CancelCheck& cancel);

}  // namespace zorvex::scan
