// Revision checks and record writes: the runners that take a write of the front end's stored
// records (catalog and preferences documents, with channel health and the scan checkpoint) from a
// command, check its revision texts and record name, try the preferences fast path, make the
// pre-write verified backup and hand the write to the catalog apply inside "BEGIN IMMEDIATE".
// The record store's parsing, fast path and apply are handed in (RecordStoreActions); replies
// are plain structs whose JSON writers come with the record framework.
//
// Write runners run while the caller holds the storage writer lock and the storage read lock.
#pragma once

#include <optional>
#include <string>

#include "catalog/record_validation.h"
#include "database/runners.h"

namespace zorvex::database {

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

template <class Checkpoint>
struct ApplyInput {
  const RecordPair& pair;
  const std::optional<std::string>& health;
  ExpectedRevisions expected;
  const std::optional<StampedCheckpoint<Checkpoint>>& checkpoint;
};

// `Parsed` is the record store's parsed pair; `Checkpoint` its checkpoint mutation.
template <class Parsed, class Checkpoint>
struct RecordStoreActions {
  std::function<Result<Parsed>(const RecordPair&)> validate_catalog_record;
  std::function<bool(const Parsed&)> has_preferences_document;
  std::function<Result<void>(std::string_view)> parse_health_document;
  // Committed receipt, nullopt when declined (nothing written), or a code.
  std::function<Result<std::optional<CommitRevisions>>(Connection&, const Parsed&,
                                                       const ExpectedRevisions&,
                                                       const InterruptCheck&)>
      apply_record_writes;
  // Runs inside the immediate transaction; never commits.
  std::function<Result<CommitRevisions>(Connection&, const Parsed&, const ApplyInput<Checkpoint>&,
                                        const InterruptCheck&)>
      apply_catalog_transaction;
};

// "BEGIN IMMEDIATE", the apply of the already validated pair, "COMMIT". Errors: mapped
// begin/commit codes, the apply's codes.
template <class P, class C>
Result<CommitRevisions> run_apply_transaction(Connection& connection, const P& parsed,
                                              const ApplyInput<C>& input,
                                              const InterruptCheck& check,
                                              const RecordStoreActions<P, C>& actions) {
  auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return storage_failure(transaction.error());
  auto applied = actions.apply_catalog_transaction(connection, parsed, input, check);
  if (!applied) return applied;
  if (auto committed = transaction->commit(); !committed) return storage_failure(committed.error());
  return applied;
}

// Which revision-text failure a field reports.
Result<std::optional<std::int64_t>> parse_optional_revision(
    const std::optional<std::string>& text, const char* code);

template <class Checkpoint>
struct RecordPairWrite {
  RecordPair pair;
  std::optional<std::string> health;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> expected_health_revision;
  std::optional<Checkpoint> checkpoint;  // only with its revision
  std::string checkpoint_revision;
};

namespace detail {

// What every write runner does once its arguments are checked: open, check, fast path, backup,
// check, apply. The backup comes after the preferences fast path, so a write the fast path takes
// never copies the database.
template <class P, class C>
Result<CommitRevisions> write_after_checks(const ReadyStorage& storage, const InterruptCheck& check,
                                           const P& parsed, bool fast_path,
                                           const ApplyInput<C>& input,
                                           const RecordStoreActions<P, C>& actions) {
  auto connection = open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (fast_path) {
    auto fast = actions.apply_record_writes(*connection, parsed, input.expected, check);
    if (!fast) return std::unexpected(fast.error());
    if (*fast) return std::move(**fast);
  }
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *connection, check);
      !gated) {
    return std::unexpected(gated.error());
  }
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  return run_apply_transaction<P, C>(*connection, parsed, input, check, actions);
}

}  // namespace detail

// write_record_pair and the checkpoint mutations. Errors, in order: the check's codes, record
// codes, "catalog-revision-required", "catalog-revision-invalid", "health-revision-required",
// "health-revision-invalid", health codes, "scan-checkpoint-revision-invalid", then opener,
// fast path, backup and apply codes.
template <class P, class C>
Result<CommitRevisions> run_record_pair_write(const ReadyStorage& storage,
                                              const RecordPairWrite<C>& request,
                                              const InterruptCheck& check,
                                              const RecordStoreActions<P, C>& actions) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto parsed = actions.validate_catalog_record(request.pair);
  if (!parsed) return std::unexpected(parsed.error());
  if (request.health && !request.expected_catalog_revision) {
    return fail("catalog-revision-required");
  }
  auto catalog = parse_optional_revision(request.expected_catalog_revision,
                                         "catalog-revision-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  if (request.health && !request.expected_health_revision) return fail("health-revision-required");
  auto health = parse_optional_revision(request.expected_health_revision, "health-revision-invalid");
  if (!health) return std::unexpected(health.error());
  if (request.health) {
    if (auto valid = actions.parse_health_document(*request.health); !valid) {
      return std::unexpected(valid.error());
    }
  }
  std::optional<StampedCheckpoint<C>> checkpoint;
  if (request.checkpoint) {
    if (!request.expected_catalog_revision) return fail("catalog-revision-required");
    auto stamped = stamp_checkpoint_revision(*request.checkpoint, request.checkpoint_revision);
    if (!stamped) return std::unexpected(stamped.error());
    checkpoint = std::move(*stamped);
  }
  const bool fast_path = !request.pair.catalog && !request.health && !request.checkpoint &&
                         actions.has_preferences_document(*parsed);
  const ApplyInput<C> input{request.pair, request.health, {*catalog, *health}, checkpoint};
  return detail::write_after_checks<P, C>(storage, check, *parsed, fast_path, input, actions);
}

// write_health: all three texts required. Errors: the check's codes, record codes,
// "catalog-revision-invalid", "health-revision-invalid", health codes, then as above.
template <class P, class C>
Result<CommitRevisions> run_health_write(const ReadyStorage& storage, const std::string& health,
                                         const std::string& expected_catalog_revision,
                                         const std::string& expected_health_revision,
                                         const InterruptCheck& check,
                                         const RecordStoreActions<P, C>& actions) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  const RecordPair empty;
  auto parsed = actions.validate_catalog_record(empty);
  if (!parsed) return std::unexpected(parsed.error());
  const auto catalog = parse_revision_text(expected_catalog_revision);
  if (!catalog) return fail("catalog-revision-invalid");
  const auto health_revision = parse_revision_text(expected_health_revision);
  if (!health_revision) return fail("health-revision-invalid");
  if (auto valid = actions.parse_health_document(health); !valid) {
    return std::unexpected(valid.error());
  }
  const std::optional<std::string> health_text = health;
  const std::optional<StampedCheckpoint<C>> none;
  const ApplyInput<C> input{empty, health_text, {catalog, health_revision}, none};
  return detail::write_after_checks<P, C>(storage, check, *parsed, false, input, actions);
}

// "catalog" or "preferences" (byte for byte) as a pair with that one text.
// Errors: "invalid-record-name".
Result<RecordPair> named_record_pair(std::string_view name, std::string contents);

// write_record (interrupt check: the closing flag alone; `expected_catalog_revision` absent)
// and write_record_receipt (closing-or-canceled; optional revision). The name is tested first.
template <class P, class C>
Result<CommitRevisions> run_named_record_write(
    const ReadyStorage& storage, std::string_view name, std::string contents,
    const std::optional<std::string>& expected_catalog_revision, const InterruptCheck& check,
    const RecordStoreActions<P, C>& actions) {
  auto pair = named_record_pair(name, std::move(contents));
  if (!pair) return std::unexpected(pair.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto parsed = actions.validate_catalog_record(*pair);
  if (!parsed) return std::unexpected(parsed.error());
  auto catalog = parse_optional_revision(expected_catalog_revision, "catalog-revision-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  const bool fast_path = name == "preferences" && actions.has_preferences_document(*parsed);
  const std::optional<std::string> no_health;
  const std::optional<StampedCheckpoint<C>> none;
  const ApplyInput<C> input{*pair, no_health, {*catalog, std::nullopt}, none};
  return detail::write_after_checks<P, C>(storage, check, *parsed, fast_path, input, actions);
}

// read_record: reads and encodes the pair first, then answers by name (null when absent).
// Errors: opener and mapped codes, the read's and encoder's codes, "invalid-record-name".
template <class C>
Result<std::optional<std::string>> run_named_record_read(
    const ReadyStorage& storage, std::string_view name,
    const std::function<Result<C>(Connection&)>& read_catalog_pair,
    const std::function<Result<RecordPair>(const C&)>& encode_preferences_record) {
  auto snapshot = run_read_snapshot<C>(storage, kBusySeconds, read_catalog_pair);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto records = encode_preferences_record(*snapshot);
  if (!records) return std::unexpected(records.error());
  if (name == "preferences") return records->preferences;
  if (name == "catalog") return records->catalog;
  return fail("invalid-record-name");
}

}  // namespace zorvex::database
