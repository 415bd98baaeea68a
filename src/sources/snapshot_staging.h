// Staging a source's playlist: begin announces the source, the snapshot revision the stage
// builds on and the number of entries; append stores the entries in order, at most 64 a call,
// each with its content, address and identity hashes. Also the routines promotion and the
// status commands share: the stage reader, the freshness check and the network permission
// fingerprint that ties a stage to the source's catalog definition and network grant.
//
// Both actions run on the blocking pool with the storage writer lock held, on their own
// connection, inside one "BEGIN IMMEDIATE" transaction: a failure leaves nothing of the call.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "sources/snapshot_records.h"

namespace zorvex::sources {

// One row of source_snapshot_stage with its definition parsed.
struct SnapshotStage {
  std::string id;
  std::string source_id;
  std::int64_t expected_revision = 0;
  boost::json::value definition;
  std::string permission;
  std::string platform;
  std::string profile;
  std::int64_t total = 0;
  std::int64_t next_index = 0;
  std::int64_t bytes = 0;
};

struct EntryIdentity {
  std::string provider_key;  // empty without a provider id
  std::string metadata_key;
};

// Errors: "source-snapshot-invalid" (bad id or a row breaking the stage invariants),
// "source-snapshot-stage-absent", storage codes.
Result<SnapshotStage> read_snapshot_stage(database::Connection& connection, std::string_view snapshot_id);

// The source is still at the stage's revision and its permission is unchanged. Errors:
// "source-snapshot-revision-stale", "source-snapshot-permission-stale", the permission codes.
Result<void> check_stage_freshness(database::Connection& connection, const SnapshotStage& stage);

// The network permission fingerprint of `definition` under the catalog and preferences read on
// `connection`. Errors: the source record codes, "source-snapshot-invalid",
// "source-snapshot-source-refused", the authority read's codes.
Result<std::string> resolve_source_permission(database::Connection& connection, const boost::json::value& definition,
                                              std::string_view platform, std::string_view profile);

// The same against given catalog and preferences documents: the catalog holds a source of the
// same fingerprint, or the preferences list the address as a reviewed channel provider with the
// same HTTP grant. Errors: "source-snapshot-source-refused".
Result<std::string> snapshot_source_definition(const boost::json::value& definition, std::string_view platform,
                                               std::string_view profile, const boost::json::value& preferences,
                                               const boost::json::value& catalog);

// A "url" source that the preferences list as a reviewed channel provider at the same address
// with the same HTTP grant: such a source may be used while it is missing from the catalog.
bool reviewed_provider_permits(const boost::json::value& definition, const boost::json::value& preferences);

// The digest that names the network grant a stream check runs under: the source's id, kind,
// location and HTTP grant, the platform and the observer profile.
std::string network_permission_fingerprint(const boost::json::value& definition, std::string_view platform,
                                           std::string_view profile);

// Errors: "source-snapshot-invalid" (a provider id or name that is not text).
Result<EntryIdentity> parse_snapshot_entry_identity(std::string_view source_id, const boost::json::object& channel);

SourceSnapshotState snapshot_state_from_stage(const SnapshotStage& stage);

// Errors: see the codes above and "source-snapshot-source-limit", "record-invalid-field",
// "scan-checkpoint-revision-invalid", "scan-resume-random-failed", the interrupt's codes.
Result<SourceSnapshotState> begin_source_snapshot_stage(const database::ReadyStorage& storage,
                                                        const SnapshotBegin& request,
                                                        const database::InterruptCheck& check);

// Errors: "source-snapshot-order-stale", "source-snapshot-too-large", "scan-checkpoint-invalid",
// and the stage's and freshness codes.
Result<SourceSnapshotState> append_source_snapshot_entries(const database::ReadyStorage& storage,
                                                           const SnapshotAppend& request,
                                                           const database::InterruptCheck& check);

}  // namespace zorvex::sources
