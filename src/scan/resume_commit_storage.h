// The storage step of a resume commit. In one "BEGIN IMMEDIATE" transaction on "zorv.sqlite3"
// (behind the verified backup when one is due) it proves the plan still describes the stored
// revisions, turns the committed observations into catalog patches, health records and the
// checkpoint advance (the assembly), applies them through the catalog apply and stamps each
// observation onto the source snapshot entry it was taken from. Either everything changes or
// nothing does: every failure before COMMIT rolls the transaction back.
//
// The published rows are reconciled 64 at a time, each batch checked as a scan batch against
// the catalog the batches before it left; two to four batches are checked together once more as
// a scan window from the stored catalog.
//
// The snapshot steps it runs (identity counts, stamping) are handed in by their owner
// (scan/resume_snapshot_steps.h); the plan side of the commit is scan/resume_commit_owner.h.
// Blocking: runs on the storage pool under the storage read lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "catalog/pair_capture.h"
#include "common/error.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "scan/checkpoint_members.h"
#include "scan/resume_commit_owner.h"
#include "scan/resume_snapshot_steps.h"

namespace zorvex::scan {

inline constexpr std::size_t kResumeCommitBytes = 20971520;

enum class ResumeCommitForm { Batch, Window };  // at most 64 items, or 240

std::size_t resume_commit_bound(ResumeCommitForm form);

// What the apply needs of a resume commit. The texts, records and health are absent when no item
// is published.
struct ResumeAssembly {
  std::optional<std::string> catalog_text;
  std::optional<std::string> preferences_text;
  std::optional<boost::json::value> catalog;
  std::optional<boost::json::value> preferences;
  boost::json::array touched_sources;
  boost::json::array touched_channels;
  std::vector<std::vector<std::string>> channel_ids_by_batch;
  std::optional<std::string> health_text;
  std::string job_id;
  std::string review_digest;
  boost::json::array observations;
  std::vector<std::string> published_keys;
  std::vector<boost::json::array> observation_tuples;
  std::vector<std::uint64_t> published_indices;
};

// Inside the commit's transaction; writes nothing. Errors: "scan-checkpoint-preferences-required",
// "scan-resume-commit-invalid", "canceled", the codes of the header check, the candidate check,
// the snapshot counts, the reconcile, the batch and window checks, the record validation and the
// health document reader.
Result<ResumeAssembly> assemble_resume_patch(database::Connection& connection, const ResumePlan& plan,
                                             std::span<const ResumeCommitItem> items,
                                             const catalog::CapturedPair& captured, std::int64_t catalog_revision,
                                             std::int64_t health_revision, std::uint64_t now_ms,
                                             const CancelCheck& hook, std::size_t bound,
                                             const ResumeSnapshotSteps& snapshots);

// The whole step; the caller holds the storage writer lock. `hook` is the admission check with
// the plan's cancel flag. Errors: "scan-resume-commit-invalid", "scan-resume-commit-too-large",
// the hook's, the opener's, the backup's, mapped storage codes, the plan age codes, the capture's,
// the assembly's, the apply's and the checkpoint store's, the stamping's,
// "scan-checkpoint-revision-invalid".
Result<ResumeCommitOutcome> commit_resume_batch(const database::ReadyStorage& storage, const ResumePlan& plan,
                                                std::uint64_t generation, std::span<const ResumeCommitItem> items,
                                                const CancelCheck& hook, ResumeCommitForm form,
                                                const ResumeSnapshotSteps& snapshots);

// The batch form after waiting for the storage writer lock. Errors: "storage-writer-lock", the
// step's.
Result<ResumeCommitOutcome> locked_commit_scan_resume(const database::ReadyStorage& storage, const ResumePlan& plan,
                                                      std::uint64_t generation,
                                                      std::span<const ResumeCommitItem> items,
                                                      const CancelCheck& hook, const ResumeSnapshotSteps& snapshots);

// The window form; the writer lock is tried every 10 ms with the hook asked before each try and
// once more after it is taken, so a cancelled plan does not wait behind another writer.
Result<ResumeCommitOutcome> locked_commit_scan_resume_alt(const database::ReadyStorage& storage,
                                                          const ResumePlan& plan, std::uint64_t generation,
                                                          std::span<const ResumeCommitItem> items,
                                                          const CancelCheck& hook,
                                                          const ResumeSnapshotSteps& snapshots);

}  // namespace zorvex::scan
