// The record store: the front end's catalog and preferences records kept as rows of the main
// database (source, channel, channel_url, favorite, removed, preference) and read back as compact
// JSON with object members in ascending key order. Writes run under the process-wide storage
// writer lock (the locked_* operations) and inside one "BEGIN IMMEDIATE" transaction that checks
// the expected catalog revision and raises it; a refused write changes nothing.
//
// The caller holds the storage read lock and hands in the ready storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/read_runners.h"
#include "catalog/record_validation.h"
#include "catalog/record_writes.h"
#include "database/storage_writer_lock.h"

namespace zorvex::database {

// The scan checkpoint mutation carried by a pair write, as its JSON value.
using CheckpointMutation = boost::json::value;

// Both stored records as JSON texts (null when not stored). Errors: mapped storage codes.
Result<CatalogRecords> read_stored_records(Connection& connection);

// The record store's actions for the revision-checked write runners of record_writes.h.
const RecordStoreActions<ParsedRecordPair, CheckpointMutation>& record_store_actions();

// read_record: the named text after reading both. Errors: opener and storage codes,
// "invalid-record-name".
Result<std::optional<std::string>> read_named_record(const ReadyStorage& storage,
                                                     std::string_view name);

// read_record_pair's verification: both records, no stored health, both revisions.
// Errors: opener and storage codes, "storage-revision-invalid".
Result<VerifiedStoredPair> verify_stored_pair(const ReadyStorage& storage);

// read_guide_capture's read. Errors: as above.
Result<GuideCapture> read_record_capture(const ReadyStorage& storage);

// write_record: polls the writer lock every 10 ms, giving up when `closing` is set; then the
// named write without an expected revision. Errors: "application-closing",
// "storage-writer-lock", "invalid-record-name", record codes, storage codes.
Result<void> locked_write_record(const ReadyStorage& storage, std::string_view name,
                                 std::string contents, const std::atomic<bool>& closing);

// write_record_receipt: polls the writer lock with `check` before every try.
Result<CommitRevisions> locked_write_record_receipt(
    const ReadyStorage& storage, std::string_view name, std::string contents,
    const std::optional<std::string>& expected_catalog_revision, const InterruptCheck& check);

// write_record_pair: waits for the writer lock without polling.
Result<CommitRevisions> locked_write_record_pair(const ReadyStorage& storage,
                                                 const RecordPairWrite<CheckpointMutation>& request,
                                                 const InterruptCheck& check);

}  // namespace zorvex::database
