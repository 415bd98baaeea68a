// The automatic guide updates setting (the `automatic_guide_updates` column of the one-row
// `metadata` table), read by every automatic guide step: the guide's own refreshes and the
// account guide's. Storage failures answer "sqlite-busy", "sqlite-storage-full" or
// "guide-database-operation-failed".
#pragma once

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// On or off. A NULL stored value, or a database older than the setting, is on.
// Errors: "guide-refresh-invalid-policy".
Result<bool> read_automatic_guide_updates(database::Connection& connection);
// Errors: "guide-refresh-disabled", and the policy's.
Result<void> require_automatic_guide_updates(database::Connection& connection);

}  // namespace zorvex::catalog
