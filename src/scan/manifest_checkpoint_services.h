// What the candidate manifests need of the scan checkpoint side: the URL and candidate digests,
// the page entry's address check, and the scan_checkpoint row (read, and the save a sealing
// makes).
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
#include "scan/packed_checkpoint.h"

namespace zorvex::scan {

std::string sha256_hex(std::string_view bytes);

// The page entry's addresses against the decoded candidate: counts, sizes, repeats, the
// resumable address form, each URL hash and the candidate digest. Errors:
// "scan-checkpoint-invalid", "scan-manifest-url-mismatch", "scan-checkpoint-source-not-resumable",
// "scan-manifest-candidate-mismatch".
Result<void> verify_candidate_urls(const boost::json::value& candidate, std::span<const SensitiveString> urls);

// The scan_checkpoint row; a database without the table reads as revision 0 with nothing stored.
struct CheckpointRow {
  std::int64_t revision = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> contents;
  bool valid = true;  // false when the stored contents are no JSON object of that job
};
// Errors: "scan-checkpoint-invalid" (table without row), mapped storage codes with
// "scan-checkpoint-storage-failed".
Result<CheckpointRow> read_checkpoint_row(database::Connection& connection);

// The checkpoint save of a sealing, inside the caller's write transaction: the table is created
// when missing, the stored revision must equal `expected_revision`, then the document's job id
// and compact text are stored and the revision rises by one. Returns the new revision.
// Errors: "scan-checkpoint-revision-stale", "scan-checkpoint-invalid", mapped storage codes.
Result<std::int64_t> save_sealed_checkpoint(database::Connection& connection, const boost::json::value& document,
                                            std::int64_t expected_revision);

}  // namespace zorvex::scan
