// Stamping check results onto snapshot entries. When a resumed scan commits a window of
// candidates that an activated manifest took from a source snapshot, each committed candidate's
// observation is proven to describe the entry its activation row points to and is then recorded
// on that entry (time, verdict, the permission and address it was checked under, the content it
// was checked against, the evidence). Candidates of manifests not built from a snapshot pass
// untouched. Runs inside the resume commit's write transaction: a failure fails the commit.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "scan/resume_snapshot_steps.h"

namespace zorvex::sources {

// Errors: "source-snapshot-invalid", "source-snapshot-evidence-stale",
// "source-snapshot-revision-stale", "scan-checkpoint-revision-invalid", the namespace codes, the
// permission codes, the health codes, storage codes (a missing activation row or entry included).
Result<void> stamp_snapshot_entry_checks(database::Connection& connection, const boost::json::value& plan,
                                         std::uint64_t original_index, const boost::json::value& metadata,
                                         const std::vector<std::string>& urls, const boost::json::value& observation);

// What a resume commit runs on the snapshots: check_snapshot_reconcile_counts and
// stamp_snapshot_entry_checks.
scan::ResumeSnapshotSteps resume_snapshot_steps();

}  // namespace zorvex::sources
