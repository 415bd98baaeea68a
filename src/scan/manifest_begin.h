// Beginning a candidate manifest from a packed scan checkpoint (schema version 3): the
// checkpoint's candidate tuples and category strings become rows of their own, the checkpoint
// text is kept as the manifest's seed, a copy without its bulk as the manifest's authority,
// and an empty origin directory is created. Stale open manifests of other jobs go first, an
// unfinished manifest of the same checkpoint is replaced, and at most two manifests ever exist.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "database/sqlite.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {

// Who begins a manifest. The command begins one only for the checkpoint saved at that moment, or
// when none is saved. A source activation begins a new job that takes the stored job's place:
// the stored job must be finished, or, allowing unfinished, an unfinished packed job that still
// validates; a replacement record names the job replaced and the revisions begun under, so the
// final commit can check them and retire that job's sealed manifests.
enum class BeginMode : std::uint8_t { Command, Activation, ActivationAllowingUnfinished };

// Errors: "scan-manifest-invalid", the revision checks', the checkpoint reading's,
// "scan-manifest-format-unsupported", "scan-manifest-version-unsupported",
// "scan-checkpoint-clear-required", "scan-checkpoint-job-stale" (the command: another saved job
// or checkpoint; an activation: the saved job is the new one), the job review's in an activation
// ("scan-checkpoint-continue-required", ...), "scan-manifest-job-exists",
// "scan-manifest-capacity", "scan-manifest-random-failed", the origin directory's, the check's,
// storage codes.
Result<StoredManifest> begin_manifest(database::Connection& connection, const ManifestBegin& request,
                                      const ManifestAuthority& authority, BeginMode mode, const CancelCheck& check);

}  // namespace zorvex::scan
