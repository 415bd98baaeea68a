// The stored scan checkpoint: the one-row table scan_checkpoint, its row read and classified,
// the review of a stored job before another replaces it, the advance of a stored job by a delta,
// and store_checkpoint_mutation, the only writer of the row. The writer runs inside the catalog
// apply's write transaction (catalog_apply.h, CheckpointStep), so the row, its revision, the
// manifests it retires and the catalog change together or not at all; it commits nothing itself.
//
// Readers never create the table: a database without it reads as "absent" at revision 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "scan/checkpoint_members.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan {

inline constexpr std::string_view kCheckpointTableBatch =
    "CREATE TABLE IF NOT EXISTS scan_checkpoint(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "schema_version INTEGER NOT NULL CHECK(schema_version=1),revision INTEGER NOT NULL CHECK(revision>=0),"
    "job_id TEXT,contents TEXT);INSERT OR IGNORE INTO scan_checkpoint VALUES(1,1,0,NULL,NULL);";
inline constexpr std::size_t kJobIdLimit = 128;
// The most entries a checkpoint list (published keys, observations, review candidates) holds.
inline constexpr std::size_t kCheckpointListLimit = 100'000;

// The row as stored. Without the table: schema version 1, revision 0, nothing stored.
struct CheckpointRow {
  std::int64_t schema_version = 1;
  std::int64_t revision = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> contents;
};

// The classified row; also the reply of read_scan_checkpoint.
struct CheckpointStatus {
  std::optional<std::string> checkpoint;  // the stored text, only when "valid"
  std::string checkpoint_status;          // "valid", "absent" or "invalid"
  std::optional<std::string> job_id;      // whenever set and of the job id form
  std::string checkpoint_revision;
  std::string catalog_revision;
};

// Not blank after trimming Unicode White_Space, at most 128 bytes, no control character.
bool has_job_id_form(std::string_view job_id);

// Runs the table batch; harmless when table and row exist. Errors: mapped storage codes
// (fallback "scan-checkpoint-storage-failed").
Result<void> create_checkpoint_table(database::Connection& connection);
// Creates nothing. Errors: "scan-checkpoint-invalid" (a table without its row), mapped storage
// codes (fallback "scan-checkpoint-storage-failed").
Result<CheckpointRow> read_checkpoint_row(database::Connection& connection);
// Pure. Errors: "scan-checkpoint-invalid" (a negative revision).
Result<CheckpointStatus> parse_checkpoint_row(const CheckpointRow& row, std::int64_t catalog_revision);

// The identity of a stored packed job.
struct StoredJob {
  std::string job_id;
  std::string review_digest;
};

// A finished packed job, or none when nothing is stored. Errors:
// "scan-checkpoint-clear-required", "scan-checkpoint-continue-required", "scan-checkpoint-invalid".
Result<std::optional<StoredJob>> validate_job_review(const CheckpointStatus& row);
// An unfinished packed job may be replaced, but its document must pass the packed validation
// (without catalog authority). Errors: as above, and the validation's codes other than
// "scan-checkpoint-invalid" (which reads as "scan-checkpoint-clear-required"), the check's.
Result<std::optional<StoredJob>> validate_unfinished_job_review(const CheckpointStatus& row,
                                                                std::uint64_t now_ms,
                                                                const CancelCheck& check);

// "scan-checkpoint-continue-required", byte for byte.
bool is_continue_required(const Result<std::optional<StoredJob>>& review);

// The compact JSON length of a mutation, counted without building its text. Errors:
// "checkpoint-delta-limit" past 20,971,520 bytes.
Result<std::uint64_t> measure_mutation(const scan_commit::Mutation& mutation);

// The stored document with an advance's delta merged in (schemaVersion 2 here, 3 through the
// packed advance). Errors: "scan-checkpoint-invalid", "scan-checkpoint-too-large",
// "scan-checkpoint-clear-required", "scan-checkpoint-advance-unavailable",
// "scan-checkpoint-job-stale", "scan-checkpoint-advance-requires-v2",
// "scan-checkpoint-revision-invalid", "catalog-revision-stale",
// "scan-checkpoint-progress-conflict", the check's.
// A mutation of another kind: "scan-checkpoint-invalid".
Result<boost::json::value> advance_checkpoint(const CheckpointStatus& row,
                                              const scan_commit::Mutation& mutation,
                                              std::int64_t catalog_revision, const CancelCheck& check);

// A new packed job taking the stored job's place; built by storage steps only, never read from
// JSON.
struct ReplaceCheckpoint {
  std::string checkpoint;
  std::optional<std::string> prior_job_id;
  std::optional<std::string> prior_review_digest;
  bool allow_unfinished = false;
};

// The writer, on the apply's transaction; answers the new revision as decimal text. Errors:
// "scan-checkpoint-revision-stale", "scan-checkpoint-revision-exhausted",
// "scan-checkpoint-clear-required", "scan-checkpoint-job-stale", "catalog-revision-stale",
// "scan-checkpoint-progress-stale", "scan-checkpoint-too-large", "scan-checkpoint-invalid", the
// codes of the validation, the advance, the job review, the manifest deletions and the check,
// mapped storage codes.
Result<std::string> store_checkpoint_mutation(database::Connection& connection,
                                              const scan_commit::Mutation& mutation,
                                              const catalog::CheckpointStoreCall& call,
                                              const CancelCheck& check);
Result<std::string> store_checkpoint_replacement(database::Connection& connection,
                                                 const ReplaceCheckpoint& replacement,
                                                 const catalog::CheckpointStoreCall& call,
                                                 const CancelCheck& check);

// The apply's checkpoint step storing `mutation` with the apply's guard as its check.
catalog::CheckpointStore checkpoint_store(scan_commit::Mutation mutation);
catalog::CheckpointStore checkpoint_store(ReplaceCheckpoint replacement);

}  // namespace zorvex::scan

template <>
struct zorvex::record::RecordInfo<zorvex::scan::CheckpointStatus> {
  using R = zorvex::scan::CheckpointStatus;
  static constexpr std::string_view name = "CheckpointStatus";
  static constexpr auto members = std::make_tuple(
      field("checkpoint", &R::checkpoint, Presence::Optional, Absent::Null),
      field("checkpointStatus", &R::checkpoint_status),
      field("jobId", &R::job_id, Presence::Optional, Absent::Null),
      field("checkpointRevision", &R::checkpoint_revision), field("catalogRevision", &R::catalog_revision));
};
