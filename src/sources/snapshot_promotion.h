// Promotion: a complete stage becomes the source's next snapshot revision in one transaction.
// Every staged entry gets its stable id (an entry that was in an earlier revision keeps its id),
// the changes are counted, the retention limit is enforced, the source row and the entries are
// written, entries that left the playlist become unavailable, the transport rows are rebuilt,
// the reconcile counts of the old and new revision are recorded and the stage is deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "sources/snapshot_records.h"
#include "sources/snapshot_staging.h"

namespace zorvex::sources {

// Errors: "source-snapshot-incomplete", "source-snapshot-stage-absent", "source-snapshot-invalid",
// "scan-checkpoint-revision-invalid", "source-snapshot-revision-stale", the permission codes,
// "source-snapshot-retention-limit", "source-cleanup-invalid", the reconcile count codes, the
// interrupt's codes, storage codes.
Result<SourceSnapshotPromoted> promote_source_snapshot_stage(const database::ReadyStorage& storage,
                                                             const SnapshotPromote& request,
                                                             const database::InterruptCheck& check);

// Rewrites the staged ids to their final ids; the number of staged rows.
Result<std::int64_t> stage_identity_counts(database::Connection& connection, const SnapshotStage& stage,
                                           const database::InterruptCheck& check);

// The source's transport rows and state for `revision`, rebuilt from its available entries.
Result<void> rebuild_snapshot_transport(database::Connection& connection, std::string_view source_id,
                                        std::int64_t revision, const database::InterruptCheck& check);

}  // namespace zorvex::sources
