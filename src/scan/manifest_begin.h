// Beginning a candidate manifest from a packed scan checkpoint (schema version 3): the
// checkpoint's candidate tuples and category strings become rows of their own, the checkpoint
// text is kept as the manifest's seed, a copy without its bulk as the manifest's authority,
// and an empty origin directory is created. Stale open manifests of other jobs go first, an
// unfinished manifest of the same checkpoint is replaced, and at most two manifests ever exist.
#pragma once

#include "common/error.h"
#include "database/sqlite.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {

// The command's beginning: only for the checkpoint saved at that moment, or when none is saved.
// Errors: "scan-manifest-invalid", the revision checks', the checkpoint reading's,
// "scan-manifest-format-unsupported", "scan-manifest-version-unsupported",
// "scan-checkpoint-clear-required", "scan-checkpoint-job-stale", "scan-manifest-job-exists",
// "scan-manifest-capacity", "scan-manifest-random-failed", the origin directory's, the check's,
// storage codes.
Result<StoredManifest> begin_manifest(database::Connection& connection, const ManifestBegin& request,
                                      const ManifestAuthority& authority, const CancelCheck& check);

}  // namespace zorvex::scan
