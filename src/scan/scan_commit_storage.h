// The storage steps of the scan commits: a scan batch, or a window of one to four chained
// batches, lands in the catalog in one "BEGIN IMMEDIATE" transaction through the catalog apply.
//
// Both steps, in this order: the request check; the argument checks (the batch shape check or the
// window check, and the incoming health encoded as documents and read back); open "zorv.sqlite3"
// read-write (2-second busy time-out); the check, the verified backup when one is due, the check;
// BEGIN IMMEDIATE; the stored catalog and health revisions against the expected ones
// ("catalog-revision-stale" before "health-revision-stale"); the stored pair captured; every
// patch merged into the stored catalog in order (validate_scan_batch); the merged catalog and the
// next preferences validated as a record pair; the apply with the patched channel ids as its
// scopes; COMMIT; the check once more, whose answer no longer matters. A failure before COMMIT
// leaves the database as it was.
//
// A window commit that succeeds keeps its connection open, with the stored catalog and health as
// it wrote them, until another commit comes or a second passes without one. The next window on
// the same database file whose transaction finds "PRAGMA data_version" unchanged (nothing else
// committed meanwhile) takes them as the stored pair and health instead of capturing them: only
// the channels it puts in and their health are encoded, read back, checked and compared, with the
// same codes, rows and revisions as the whole path. Any other commit, failure or file drops them.
//
// A commit carrying a scan checkpoint is refused, like every other checkpoint write, while the
// checkpoint store is not kept: the answer is "not-implemented" and nothing is written.
//
// The locked_* forms wait for the process-wide storage writer lock ("storage-writer-lock") and
// run the step under it on the storage writer thread, the caller waiting; the caller holds the
// storage read lock. Blocking: never on the event loop.
#pragma once

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan::scan_commit {

// A batch's health records as their document text: {"records":[...],"schemaVersion":1}, the
// records as sent, and the records as that text reads back. Errors: the health document reader's
// codes.
struct IncomingHealth {
  std::string text;
  std::vector<catalog::HealthRecord> records;
};
Result<IncomingHealth> incoming_health_document(const boost::json::array& records);

// Errors, besides those named above: the check's, check_batch_checkpoint's, the health codes,
// the opener's and backup codes, mapped storage codes, the capture's, validate_scan_batch's,
// the record codes, "scan-batch-invalid" (a patched channel without a text id), the apply's.
Result<catalog::CommitRevisions> commit_scan_revisions(const database::ReadyStorage& storage,
                                                       const Batch& batch,
                                                       const database::InterruptCheck& check);

// As commit_scan_revisions, with validate_scan_window in place of the batch shape check, one
// health document and one scope per chunk (a chunk without channels adds no scope).
Result<catalog::CommitRevisions> commit_scan_window_revisions(const database::ReadyStorage& storage,
                                                              const Window& window,
                                                              const database::InterruptCheck& check);

Result<catalog::CommitRevisions> locked_commit_scan_batch(const database::ReadyStorage& storage,
                                                          const Batch& batch,
                                                          const database::InterruptCheck& check);
Result<catalog::CommitRevisions> locked_commit_scan_window(const database::ReadyStorage& storage,
                                                           const Window& window,
                                                           const database::InterruptCheck& check);

}  // namespace zorvex::scan::scan_commit
