// The scan's own reads: the scan checkpoint's row, and both stored revisions for a scan commit.
// The checkpoint reads, like the engine's query helpers, own their statement text and the
// declared types of their values, run on the caller's connection and map no error.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"

namespace zorvex::scan {

database::SqlResult<bool> scan_checkpoint_table_exists(database::Connection& c);
database::SqlResult<std::int64_t> read_scan_checkpoint_revision(database::Connection& c);
database::SqlResult<std::int64_t> read_checkpoint_budget_ms(database::Connection& c);

// Both stored revisions as decimal text, for read_scan_commit_revisions.
struct CommitRevisionsRead {
  std::string catalog_revision;
  std::string health_revision;
};
// Errors: the opener's codes, mapped storage codes, "storage-revision-invalid".
Result<CommitRevisionsRead> run_commit_revisions_read(const database::ReadyStorage& storage);

}  // namespace zorvex::scan
