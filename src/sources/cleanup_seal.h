// The end of a cleanup round. The seal re-reads the snapshot state of every source of a begun
// round, sorts the catalog's channels into backed ones, ended live events and cleanup candidates
// (with the addresses that need a network probe) and marks the round sealed. The membership
// check proves before each probe that those snapshot states still hold. The apply takes the
// sealed round back with the probe results and, in one transaction, removes the ended events,
// archives the channels whose addresses are all confirmed gone, stores the probe results as
// channel health and deletes the round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "sources/cleanup_evidence.h"
#include "sources/cleanup_round.h"

namespace zorvex::sources {

inline constexpr std::size_t kCleanupCandidateCap = 256;
inline constexpr std::size_t kCleanupProbeLimit = 256;

struct CleanupTargetCheck {
  std::string target_key;
  std::string target_fingerprint;
  std::optional<CleanupProbeResult> prior;  // a cleanup probe already confirmed the address gone
  std::uint64_t ordinal = 0;
};

struct CleanupCandidate {
  std::string channel_id;
  std::string source_id;
  std::vector<CleanupTargetCheck> checks;
};

struct CleanupProbeTarget {
  std::string target_key;
  std::string url;
  bool allow_http = false;
};

struct SealedCleanupRound {
  std::string round_id;
  Round round;
  std::vector<std::optional<std::int64_t>> snapshot_states;  // the fresh revision, or none
  std::vector<CleanupCandidate> candidates;
  std::vector<std::string> expired_event_ids;
  std::vector<CleanupProbeTarget> probe_targets;
  std::uint64_t deferred_count = 0;
  bool all_fresh = false;
};

struct CleanupFinished {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string status;  // "completed", "budget-exhausted" or "coverage-incomplete"
  std::uint64_t archived_count = 0;
  std::vector<std::string> expired_event_ids;
  std::uint64_t checked_targets = 0;
  std::uint64_t deferred_count = 0;
  std::string catalog_revision;
  std::string health_revision;
  std::string view_revision;
};

// A source's allowHttp: true only when it is the boolean true.
bool http_grant(const boost::json::value& source);
// The catalog taken when none is stored.
const boost::json::value& empty_cleanup_catalog();

// One state per source of the round: its snapshot revision when the snapshot was refreshed after
// the round began under the same definition, platform and permission. Errors:
// "source-cleanup-invalid", storage codes.
Result<std::vector<std::optional<std::int64_t>>> read_snapshot_state(database::Connection& connection,
                                                                     const Round& round);

// Errors: "source-cleanup-invalid", "source-cleanup-round-stale", "source-cleanup-authority-changed",
// the record, checkpoint, health target and storage codes, the check's.
Result<SealedCleanupRound> seal_source_cleanup_round(const database::ReadyStorage& storage,
                                                     const CleanupFinish& request, const CleanupCaller& caller,
                                                     const database::InterruptCheck& check);

// Errors: "source-cleanup-membership-changed", the proof read's codes (state 1), storage codes,
// the check's.
Result<void> check_cleanup_membership(const database::ReadyStorage& storage, const SealedCleanupRound& sealed,
                                      const CleanupCaller& caller, const database::InterruptCheck& check);

struct CleanupApply {
  std::vector<CleanupProbeResult> results;
  std::uint64_t checked_targets = 0;
  bool budget_exhausted = false;
};

// Errors: "source-cleanup-invalid", "source-cleanup-authority-changed",
// "source-cleanup-membership-changed", "source-cleanup-target-changed",
// "source-cleanup-preference-limit", the proof read's, record, health, apply and storage codes,
// the check's. A failure writes nothing.
Result<CleanupFinished> finish_source_cleanup_round(const database::ReadyStorage& storage,
                                                    const SealedCleanupRound& sealed, const CleanupApply& apply,
                                                    const CleanupCaller& caller,
                                                    const database::InterruptCheck& check);

}  // namespace zorvex::sources

namespace zorvex::record {

template <>
struct RecordInfo<sources::CleanupFinished> {
  using R = sources::CleanupFinished;
  static constexpr std::string_view name = "CleanupFinished";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("status", &R::status),
      field("archivedCount", &R::archived_count), field("expiredEventIds", &R::expired_event_ids),
      field("checkedTargets", &R::checked_targets), field("deferredCount", &R::deferred_count),
      field("catalogRevision", &R::catalog_revision), field("healthRevision", &R::health_revision),
      field("viewRevision", &R::view_revision));
};

}  // namespace zorvex::record
