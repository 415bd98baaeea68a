// The catalog apply: the one transaction body through which every change of the catalog, the
// preferences, the channel health and the scan checkpoint lands in "zorv.sqlite3". Each writer
// opens its own connection, starts "BEGIN IMMEDIATE", calls apply_catalog_transaction once and
// commits after success; after a failure it ends the transaction without committing, which
// undoes every write the apply made. The apply itself never begins, commits or rolls back.
//
// Within the caller's transaction the apply reads the schema version and gates every step on
// it, reads what it compares against later (the stored pair, health, overrides and personal
// lists, the revisions), refuses exhausted or stale revisions, writes the catalog rows, the
// preferences, the health and the projection, raises each revision only by what changed
// (compared as canonical texts, byte for byte), optionally stores a scan checkpoint mutation as
// its last write, and answers the new revisions.
//
// run_record_transaction is the shared runner of the record writes and the legacy import: the
// transaction around one apply with nothing but the records. Not thread-safe: one connection,
// one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/health_storage.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/error.h"
#include "common/sha256.h"
#include "database/backup_gate.h"
#include "database/bootstrap.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

struct ExpectedRevisions {
  std::optional<std::int64_t> catalog;
  std::optional<std::int64_t> health;
};

// The receipt of catalog, health, record and checkpoint writes.
struct CommitRevisions {
  bool committed = false;
  std::string catalog_revision;
  std::string health_revision;
  std::optional<std::string> checkpoint_revision;
};

// Which texts the caller submitted; only their presence matters to the apply.
struct SubmittedPair {
  bool catalog = false;
  bool preferences = false;
  // The incoming health is the whole document to keep: checked against the catalog like any
  // incoming health, it replaces the stored document instead of merging into it.
  bool whole_health = false;
};

// What the checkpoint store is handed for the mutation it stores.
struct CheckpointStoreCall {
  const boost::json::value& preferences;  // the stored preferences after the writes
  const boost::json::value& catalog;      // the stored catalog after the writes, or the empty one
  std::int64_t expected_revision;
  std::int64_t catalog_revision_before;   // 0 below schema version 5
  std::int64_t catalog_revision_after;    // likewise
  std::uint64_t now_ms;
};

// The scan checkpoint store applying one mutation; answers the new checkpoint revision as
// decimal text. It runs on the apply's transaction and may consult the guard.
using CheckpointStore = std::function<Result<std::string>(
    database::Connection&, const CheckpointStoreCall&, const database::InterruptCheck& guard)>;

struct CheckpointStep {
  CheckpointStore mutation;  // empty: no checkpoint work at all
  std::int64_t expected_revision = 0;
  std::uint64_t now_ms = 0;
};

// What an apply knows of the stored records once it has written them, for a writer that applies
// again on the same connection with nothing else committed in between (the writer checks that,
// by "PRAGMA data_version" on that connection): its next apply takes the stored catalog and
// health from here instead of reading, encoding and checking all of them again.
struct KeptRecords {
  std::int64_t schema_version = 0;
  boost::json::value catalog;  // the stored catalog as capture_record_pair reads it back
  std::vector<std::size_t> channel_sizes;  // the compact JSON size of each of its channels
  std::unordered_map<std::string, std::size_t> channel_positions;  // its channels by id
  KeptHealth health;
};

// The stored catalog of `catalog` (as captured) and the stored health as kept records.
KeptRecords keep_records(std::int64_t schema_version, boost::json::value catalog, KeptHealth health);

struct ApplyRequest {
  // Absent: the catalog record stands for the whole catalog. Present: only these channels changed.
  std::optional<std::vector<std::vector<std::string>>> scopes;
  std::optional<CapturedPair> prior_pair;  // captured by the caller in the same transaction
  // The digest of the prior catalog text, for a caller that let the text go early; used instead
  // of the prior pair's text when given.
  std::optional<Sha256Digest> prior_catalog_digest;
  std::optional<boost::json::value> catalog_record;      // validated
  std::optional<boost::json::value> preferences_record;  // validated
  std::optional<std::vector<std::string>> health_documents;  // used instead of incoming_health
  std::function<void(std::uint8_t)> progress;
  // Given: after a successful apply at schema version 10 or later that stored a catalog, what it
  // wrote, to be kept by a caller that commits the transaction.
  std::optional<KeptRecords>* keep = nullptr;
};

// Progress stages, in the order they can be reported.
inline constexpr std::uint8_t kStagePriorCaptured = 0;
inline constexpr std::uint8_t kStageAfterCaptured = 1;
inline constexpr std::uint8_t kStageCatalogRows = 3;
inline constexpr std::uint8_t kStageHealthMerge = 4;
inline constexpr std::uint8_t kStageCheckpoint = 5;

// Errors, in the order they can arise: mapped storage codes, the codes of
// load_category_override_map and capture_record_pair, the stored health codes,
// "storage-revision-exhausted", "catalog-revision-stale", "health-revision-stale", the catalog
// rows codes, the guard's, the preferences codes ("sqlite-unsupported-automatic-guide-updates",
// "sqlite-unsupported-content-library", "sqlite-unsupported-category-overrides", ...), the
// health and projection codes, "scan-checkpoint-preferences-required", the store's.
Result<CommitRevisions> apply_catalog_transaction(database::Connection& transaction,
                                                  SubmittedPair submitted,
                                                  const std::optional<std::string>& incoming_health,
                                                  const ExpectedRevisions& expected,
                                                  const CheckpointStep& checkpoint, ApplyRequest request,
                                                  const database::InterruptCheck& guard);

// apply_catalog_transaction for a scoped catalog change against the kept records of the last
// apply on this connection, with nothing committed since: submitted catalog and preferences,
// the health records of the scopes' documents (as their texts read back) merged (not whole), no
// checkpoint. The same checks in the
// same order, the same codes, rows and revisions, while what the change leaves alone is neither
// read nor checked again. `kept` must have the transaction's schema version; after a success it
// holds the records as written, after a failure it is unusable.
Result<CommitRevisions> apply_kept_catalog_change(database::Connection& transaction, KeptRecords& kept,
                                                  const CatalogChange& change,
                                                  const boost::json::value& preferences_record,
                                                  std::span<const std::vector<std::string>> scopes,
                                                  std::span<HealthRecord> incoming_health,
                                                  const ExpectedRevisions& expected,
                                                  const database::InterruptCheck& guard);

// "BEGIN IMMEDIATE", the apply with the validated records and no scopes, "COMMIT"; after a
// failure the transaction is rolled back. Errors: the mapped BEGIN and COMMIT codes, the apply's.
Result<CommitRevisions> run_record_transaction(database::Connection& connection, SubmittedPair submitted,
                                               ParsedRecordPair records,
                                               const std::optional<std::string>& incoming_health,
                                               const ExpectedRevisions& expected,
                                               const CheckpointStep& checkpoint,
                                               const database::InterruptCheck& guard);

// The start-up import of a legacy record pair into the new database: validated, then applied
// through run_record_transaction with a guard that always passes. A pair without records
// writes nothing. Errors: the validation's and the runner's.
Result<void> seed_legacy_record_pair(database::Connection& connection, const database::RecordPair& pair);

// What storage start-up takes from the catalog: the legacy record checks, the seeding above, and
// the projection's current check and start-up repair (catalog_projection.h).
database::BootstrapHooks record_bootstrap_hooks();

}  // namespace zorvex::catalog

// The reply form of CommitRevisions (write_record_pair, write_record_receipt): the checkpoint
// revision only when a checkpoint was written.
#include "common/record.h"

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::CommitRevisions> {
  using Type = zorvex::catalog::CommitRevisions;
  static constexpr std::string_view name = "CommitRevisions";
  static constexpr auto members = std::make_tuple(
      field("committed", &Type::committed), field("catalogRevision", &Type::catalog_revision),
      field("healthRevision", &Type::health_revision),
      field("checkpointRevision", &Type::checkpoint_revision, Presence::Optional, Absent::Omit));
};
