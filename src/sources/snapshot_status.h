// The two read-only views of a source's snapshot: its status (revision, entry counts and any
// stage being built) and the page of available entries due for a stream check, in ordinal
// order. Both read on their own read-only connection inside one deferred transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "sources/snapshot_records.h"

namespace zorvex::sources {

// One of the three reachability observer profiles (budgets 20000, 45000 and 60000 ms).
bool is_reachability_profile(std::string_view profile);

// The platform and the observer profiles this runtime checks streams under. Errors:
// "source-snapshot-runtime-profile-invalid".
Result<void> check_runtime_profile(std::string_view platform, std::string_view observer_profile);

// The lifetimes of check results: a positive verdict and a definite failure stay fresh for
// 7 days, any other verdict is retried after a day.
inline constexpr std::uint64_t kPositiveTtlMs = 604'800'000;
inline constexpr std::uint64_t kRetryAfterMs = 86'400'000;
inline constexpr std::uint64_t kDefiniteFailureTtlMs = 604'800'000;

// Errors: "source-snapshot-invalid", "source-snapshot-version-unsupported", the stage's codes,
// the interrupt's, storage codes.
Result<SourceSnapshotStatus> read_source_snapshot_status(const database::ReadyStorage& storage,
                                                         std::string_view source_id,
                                                         const database::InterruptCheck& check);

Result<SourceSnapshotState> read_staging_state(database::Connection& connection, std::string_view stage_id);

// Errors: "source-snapshot-invalid", "scan-checkpoint-revision-invalid",
// "source-snapshot-revision-stale", the permission codes, the interrupt's, storage codes.
Result<SnapshotCheckPage> list_unchecked_snapshot_entries(const database::ReadyStorage& storage,
                                                          const SnapshotChecksRequest& request,
                                                          const database::InterruptCheck& check);

}  // namespace zorvex::sources
