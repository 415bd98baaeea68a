// What a resume commit asks of the channel sources' stored snapshots inside its write
// transaction: the identity counts its reconcile matches channels against, and the stamping of
// each committed observation onto the snapshot entry it was taken from. The sources module owns
// those tables and hands its steps in (sources/snapshot_stamping.h); the commit
// (scan/resume_commit_storage.h) sees only this.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"

namespace zorvex::scan {

// One candidate of a resume commit window: its index in the manifest and its metadata object
// (`sourceId`, `channel`).
struct ReconcileCandidate {
  std::uint64_t original_index = 0;
  const boost::json::value* metadata = nullptr;
};

// Per identity key, whether one available snapshot entry carries it (1) or several do (2).
struct ReconcileCountMaps {
  std::map<Sha256Digest, std::int64_t> provider;
  std::map<Sha256Digest, std::int64_t> metadata;
};

struct ResumeSnapshotSteps {
  // The counts of the window's candidate keys (at most 64 candidates) under the snapshot
  // revision each was activated from; two empty maps when the job's manifest was not built by
  // activation. `plan` is the plan's checkpoint header.
  std::function<Result<ReconcileCountMaps>(database::Connection& connection, const boost::json::value& plan,
                                           const std::vector<ReconcileCandidate>& candidates,
                                           const database::InterruptCheck& step)>
      counts;
  // Records one committed observation on its snapshot entry; candidates of manifests not built
  // from a snapshot pass untouched.
  std::function<Result<void>(database::Connection& connection, const boost::json::value& plan,
                             std::uint64_t original_index, const boost::json::value& metadata,
                             const std::vector<std::string>& urls, const boost::json::value& observation)>
      stamp;
};

}  // namespace zorvex::scan
