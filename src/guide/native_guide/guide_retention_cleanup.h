// The guide retention cleanup run on demand: it plans, read-only, which stored programmes every
// guide source keeps, and hands the plan to the storage maintenance, which verifies it, backs up,
// deletes and compacts under the storage writer lock and the database's exclusive lock. All three
// storage steps carry the storage generation of the first, so a relocation or restore meanwhile
// ends the cleanup with "scan-manifest-root-changed" instead of applying a plan to another
// database. A fatal verification found by the maintenance takes storage out of service.
#pragma once

#include <memory>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "guide/builtin_guide.h"
#include "guide/native_guide/native_guides.h"
#include "guide/retention_plan.h"

namespace zorvex::guide {

// The guide owner's source key of the cleanup: a new cleanup supersedes the running one.
inline constexpr std::string_view kRetentionMaintenanceKey = "guide-retention-maintenance";

// The reviewed crosswalk's identities for a plan or import that keeps the built-in default
// source: "guide-retention-identity-unavailable" when the crosswalk is not available, or the
// request's admission code.
Result<std::shared_ptr<const CrosswalkIdentities>> require_crosswalk_identities(
    const database::InterruptCheck& admission);

// Runs on the blocking pool, one storage job after another. Answers the receipt, or the first
// code met: the storage jobs', the crosswalk's, "guide-retention-identity-unavailable",
// "guide-clock-unavailable", plan_guide_retention's, the maintenance's ("storage-writer-lock",
// "canceled", "sqlite-maintenance-..."), the retention verification's and apply's.
Result<GuideRetentionResult> guide_retention_cleanup_work(database::RequestAdmission& admission,
                                                          const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
