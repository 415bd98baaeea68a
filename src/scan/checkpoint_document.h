// The scan checkpoint document as the front end saves it, and the one validation every path
// that takes one in runs first: saving, advancing, beginning a candidate manifest, loading for
// a resume plan, and reading the stored checkpoint back.
//
// Schema 1 (plain: candidates carry their addresses), schema 2 (resumable: candidates carry a
// reference of digests instead, and the document a reviewDigest) are checked here; schema 3 is
// the packed form (packed_checkpoint.h), handed over whole. The check is pure: it reads the
// document and the caller's context and writes nothing.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

inline constexpr std::size_t kCheckpointTextLimit = 20971520;  // 20 MiB, that size included

// Cancellation check, size limit, then one JSON value (white space around it only), then
// validate_checkpoint. Errors: "scan-checkpoint-too-large" (before parsing),
// "scan-checkpoint-invalid" (any parse failure), and those of validate_checkpoint.
Result<boost::json::value> parse_and_validate_checkpoint(std::string_view text,
                                                         const CheckpointContext& context,
                                                         std::uint64_t now_ms,
                                                         const CancelCheck& cancel);

// Takes the parsed document. Schema 1 and 2: on success the document with `catalogRevision`
// replaced by the decimal text of the context's revision, nothing else changed. Schema 3: the
// result of validate_packed_checkpoint unchanged. Errors: "scan-checkpoint-invalid",
// "scan-checkpoint-source-not-resumable", "scan-checkpoint-unpublished-channel",
// "scan-checkpoint-target-validation-limit", "scan-checkpoint-policy-stale", the header,
// observation and packed codes, and the codes of `cancel`.
Result<boost::json::value> validate_checkpoint(boost::json::value document,
                                               const CheckpointContext& context,
                                               std::uint64_t now_ms, const CancelCheck& cancel);

}  // namespace zorvex::scan
