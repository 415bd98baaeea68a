// The record writes: a write of the front end's stored records (the catalog and preferences
// documents, with channel health and the scan checkpoint) from its request to the rows. Each
// write checks its request first (record name, records, revision texts, health, checkpoint
// revision), then opens "zorv.sqlite3" read-write, tries the preferences fast path, makes the
// pre-write verified backup and applies the records in the engine's write transaction
// ("BEGIN IMMEDIATE" … "COMMIT"). Nothing is written when a step before COMMIT fails. The
// receipt, CommitRevisions, is a record: its member table ends this header.
//
// The locked_* writes take the process-wide storage writer lock themselves; the others run while
// the caller holds it. Every write runs while the caller holds the storage read lock.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "catalog/catalog_apply.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/record_validation.h"
#include "database/runners.h"

namespace zorvex::catalog {

// The scan checkpoint mutation carried by a pair write, as its JSON value.
using CheckpointMutation = boost::json::value;

template <class Checkpoint>
struct RecordPairWrite {
  database::RecordPair pair;
  std::optional<std::string> health;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> expected_health_revision;
  std::optional<Checkpoint> checkpoint;  // only with its revision
  std::string checkpoint_revision;
};

// A write whose request passed its checks, as the storage steps take it.
struct CheckedWrite {
  ParsedRecordPair parsed;
  ExpectedRevisions expected;
  std::optional<StampedCheckpoint<CheckpointMutation>> checkpoint;
  bool fast_path = false;  // the preferences fast path may take it
  std::optional<std::string> health;  // one health document, merged by the apply
  bool whole_health = false;          // the document replaces the stored one (write_health)
};

// The preferences record brought into the form in which the stored record carries it: volume
// and panel width as real numbers, the canonical cadence with its automatic flag, the attempt
// time as a saturated integer, removedChannels present, no empty category override list, no
// false HTTP grant on a source. Errors: "record-invalid-preferences",
// "record-invalid-source-refresh".
Result<boost::json::value> stored_form_of_preferences(const boost::json::value& preferences);

// The record writes' shortcut for a preferences record equal to the stored one: in its own
// "BEGIN IMMEDIATE" transaction, from schema version 19, checks the revisions, captures the
// stored pair and compares; when equal it runs the check and commits the empty transaction,
// answering the stored revisions. Declines (nothing, rolled back) when the version is older,
// nothing is stored or the records differ. Errors: mapped storage codes,
// "storage-revision-exhausted", "catalog-revision-stale", "health-revision-stale", the capture's,
// those of stored_form_of_preferences, the check's.
Result<std::optional<CommitRevisions>> commit_unchanged_preferences(database::Connection& connection,
                                                                    const boost::json::value& preferences,
                                                                    const ExpectedRevisions& expected,
                                                                    const database::InterruptCheck& check);

// Which revision-text failure a field reports; absent text is no expectation.
Result<std::optional<std::int64_t>> parse_optional_revision(
    const std::optional<std::string>& text, const char* code);

// "catalog" or "preferences" (byte for byte) as a pair with that one text.
// Errors: "invalid-record-name".
Result<database::RecordPair> named_record_pair(std::string_view name, std::string contents);

// The request checks of write_record_pair, in order: record codes, "catalog-revision-required",
// "catalog-revision-invalid", "health-revision-required", "health-revision-invalid", health
// codes, "catalog-revision-required" (a checkpoint without it), "scan-checkpoint-revision-invalid".
// Touches no storage.
Result<CheckedWrite> check_record_pair_write(const RecordPairWrite<CheckpointMutation>& request);

// write_record_pair and the checkpoint mutations. A carried checkpoint is stored by `store` (the
// scan's checkpoint store for it) as the apply's last write, in the same transaction; without a
// store such a write answers "not-implemented" after the backup and changes nothing. Errors, in
// order: the check's codes, the request checks' codes, then opener, fast path, backup, apply and
// store codes.
Result<CommitRevisions> write_record_pair(const database::ReadyStorage& storage,
                                          const RecordPairWrite<CheckpointMutation>& request,
                                          const database::InterruptCheck& check,
                                          const CheckpointStore& store = {});

// write_health: all three texts required; the document, checked against the stored catalog,
// becomes the stored health whole (stored observations it lacks are dropped). The health
// revision rises by one when the stored text changed. Errors: the check's codes, record codes,
// "catalog-revision-invalid", "health-revision-invalid", health codes, then as above.
Result<CommitRevisions> write_health(const database::ReadyStorage& storage,
                                     const std::string& health,
                                     const std::string& expected_catalog_revision,
                                     const std::string& expected_health_revision,
                                     const database::InterruptCheck& check);

// write_record (interrupt check: the closing flag alone; `expected_catalog_revision` absent)
// and write_record_receipt (closing-or-canceled; optional revision). The name is tested first.
// Errors: "invalid-record-name", the check's codes, record codes, "catalog-revision-invalid",
// then as above.
Result<CommitRevisions> write_named_record(const database::ReadyStorage& storage,
                                           std::string_view name, std::string contents,
                                           const std::optional<std::string>& expected_catalog_revision,
                                           const database::InterruptCheck& check);

// write_record: polls the writer lock every 10 ms, giving up when `closing` is set; then the
// named write without an expected revision. Errors: "application-closing",
// "storage-writer-lock", "invalid-record-name", record codes, storage codes.
Result<void> locked_write_record(const database::ReadyStorage& storage, std::string_view name,
                                 std::string contents, const std::atomic<bool>& closing);

// write_record_receipt: polls the writer lock with `check` before every try.
Result<CommitRevisions> locked_write_record_receipt(
    const database::ReadyStorage& storage, std::string_view name, std::string contents,
    const std::optional<std::string>& expected_catalog_revision,
    const database::InterruptCheck& check);

// write_health under the writer lock, waiting without polling.
Result<CommitRevisions> locked_write_health(const database::ReadyStorage& storage, const std::string& health,
                                            const std::string& expected_catalog_revision,
                                            const std::string& expected_health_revision,
                                            const database::InterruptCheck& check);

// write_record_pair: waits for the writer lock without polling.
Result<CommitRevisions> locked_write_record_pair(const database::ReadyStorage& storage,
                                                 const RecordPairWrite<CheckpointMutation>& request,
                                                 const database::InterruptCheck& check,
                                                 const CheckpointStore& store = {});

}  // namespace zorvex::catalog
