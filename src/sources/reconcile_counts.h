// Identity counts per source snapshot revision. A resumed scan matches channels by provider key
// or by metadata key only when exactly one available entry of the snapshot carries that key, so
// each (source, revision) keeps, per key, whether one entry has it (1) or several do (2). A
// coverage row marks the counts of one revision complete. Counts are built at promotion (for the
// outgoing and the new revision) or on demand, and kept for older revisions only while a live
// activated manifest still refers to them.
//
// Every operation runs on the caller's connection inside its write transaction; a failure rolls
// back with it, so an interrupted build leaves nothing.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "scan/resume_snapshot_steps.h"

namespace zorvex::sources {

using IdentityKey = Sha256Digest;
using IdentityCounts = std::map<IdentityKey, std::int64_t>;

struct IdentityDigests {
  IdentityKey provider;  // counted only when the channel has a non-empty provider id
  IdentityKey metadata;
  bool has_provider = false;
};

// Errors: "source-snapshot-count-version-unsupported", storage codes.
Result<void> ensure_reconcile_count_namespace(database::Connection& connection);

// The keys of one channel object. Errors: "scan-resume-reconcile-invalid" (name or category not
// text).
Result<IdentityDigests> source_identity_digests(const boost::json::value& channel);

// Builds the counts of (source, revision) unless complete, then prunes. Errors:
// "source-snapshot-revision-stale", "source-snapshot-ambiguity-invalid",
// "source-snapshot-ambiguity-too-large", the key and check codes, storage codes.
Result<void> update_reconcile_counts(database::Connection& connection, std::string_view source_id,
                                     std::int64_t revision, const database::InterruptCheck& check);

// Drops the coverage (and counts) of the source's other revisions that no sealed activated
// manifest refers to.
Result<void> prune_reconcile_coverage(database::Connection& connection, std::string_view source_id,
                                      std::int64_t revision);

// prune_reconcile_coverage for every promoted source, as manifests are retired.
Result<void> list_snapshot_revisions(database::Connection& connection);

// Whether a sealed manifest's activation rows of the source at `revision` are still covered.
Result<bool> activation_uses_coverage(database::Connection& connection, std::string_view manifest_id,
                                      std::string_view source_id, std::int64_t revision);

using scan::ReconcileCandidate;
using scan::ReconcileCountMaps;

// The counts of the window's candidate keys (at most 64 candidates) under the snapshot revision
// each was activated from; two empty maps when the job's manifest was not built by activation.
// Errors: "source-snapshot-ambiguity-invalid", "source-snapshot-revision-stale",
// "source-snapshot-count-coverage-stale", "scan-checkpoint-revision-invalid", the step check's.
Result<ReconcileCountMaps> check_snapshot_reconcile_counts(database::Connection& connection,
                                                           const boost::json::value& plan,
                                                           const std::vector<ReconcileCandidate>& candidates,
                                                           const database::InterruptCheck& step);

}  // namespace zorvex::sources
