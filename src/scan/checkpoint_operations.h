// The storage steps of the checkpoint commands, each in its own transaction on a connection of
// its own: a mutation through the catalog apply with no catalog change (behind the verified
// backup, in "BEGIN IMMEDIATE"), the classified row with its document re-checked against the
// stored catalog, and the progress counts. The caller holds the storage read lock, and for a
// mutation the process-wide writer lock.
#pragma once

#include <string_view>

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "database/storage_cell.h"
#include "scan/checkpoint_members.h"
#include "scan/checkpoint_store.h"
#include "scan/checkpoint_summary.h"

namespace zorvex::scan {

// Errors, in order: the check's, "catalog-revision-invalid", "scan-checkpoint-revision-invalid",
// the opener's, the backup's, the apply's ("catalog-revision-stale",
// "scan-checkpoint-preferences-required", ...) and the store's, mapped BEGIN and COMMIT codes.
Result<catalog::CommitRevisions> run_checkpoint_mutation(const database::ReadyStorage& storage,
                                                         std::string_view expected_catalog_revision,
                                                         std::string_view expected_checkpoint_revision,
                                                         scan_commit::Mutation mutation, const CancelCheck& check);

// A stored document that fails its validation against the current catalog reads as "invalid",
// its job id kept. Errors: the opener's, mapped storage codes, the row's, the pair capture's.
Result<CheckpointStatus> run_checkpoint_read(const database::ReadyStorage& storage);

// Errors: the check's, the opener's, the summary read's.
Result<CheckpointSummary> run_checkpoint_summary(const database::ReadyStorage& storage, const CancelCheck& check);

}  // namespace zorvex::scan
