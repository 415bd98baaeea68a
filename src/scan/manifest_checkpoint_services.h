// What the candidate manifests need of the scan checkpoint side: the URL and candidate digests
// and the page entry's address check. The scan_checkpoint row is checkpoint_store.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/sensitive_string.h"
#include "database/sqlite.h"
#include "database/backup_gate.h"
#include "scan/checkpoint_document.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"
#include "scan/checkpoint_store.h"
#include "scan/packed_checkpoint.h"

namespace zorvex::scan {

std::string sha256_hex(std::string_view bytes);

// The page entry's addresses against the decoded candidate: counts, sizes, repeats, the
// resumable address form, each URL hash and the candidate digest. Errors:
// "scan-checkpoint-invalid", "scan-manifest-url-mismatch", "scan-checkpoint-source-not-resumable",
// "scan-manifest-candidate-mismatch".
Result<void> verify_candidate_urls(const boost::json::value& candidate, std::span<const SensitiveString> urls);

// A checkpoint text validated as parse_and_validate_checkpoint does, which must be the packed
// form. Errors: those of parse_and_validate_checkpoint, "scan-manifest-format-unsupported" (a
// valid document of another schemaVersion).
Result<boost::json::value> parse_packed_checkpoint(std::string_view text, const CheckpointContext& authority,
                                                   std::uint64_t now_ms, const CancelCheck& check);

// The packed document's candidate at `index`, decoded. Errors: "scan-checkpoint-invalid".
Result<boost::json::value> decode_candidate_at(const boost::json::value& document, std::size_t index);

}  // namespace zorvex::scan
