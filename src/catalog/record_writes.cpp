/*
 * Turns a request to store catalog, preferences, health or checkpoint data into one database write
 * guarded by expected revisions. Each write validates its input before storage is opened, gathers
 * the result in a CheckedWrite and hands it to write_checked, which tries the shortcut for
 * unchanged preferences, then makes the backup and runs the transaction. Interrupts are asked for
 * between these stages, and the first failure ends the write. The locked forms hold the
 * process-wide writer lock for the whole call; the other forms do not take it themselves.
 */
#include "catalog/record_writes.h"

#include <algorithm>
#include <limits>

#include "catalog/catalog_apply_phases.h"
#include "catalog/health_document.h"
#include "catalog/pair_capture.h"
#include "catalog/source_refresh_cadence.h"
#include "database/backup_gate.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "database/storage_writer_lock.h"

namespace zorvex::catalog {

using database::ask_check;
using database::Connection;
using database::InterruptCheck;
using database::ReadyStorage;
using database::RecordPair;

namespace {

// A health text is read in full before any storage is touched, so a malformed one is refused
// without a backup or a transaction.
Result<void> accept_health_document(std::string_view text) {
  // The parsed records are dropped again: this is a check alone, and the write carries the
  // original text onwards.
  auto records = parse_health_document(text);
  if (!records) return std::unexpected(records.error());
  return {};
}

// What every write does once its request is checked: open, check, the unchanged-preferences
// shortcut, backup, check, apply. The backup comes after the shortcut, so a write the shortcut
// takes never copies the database.
Result<CommitRevisions> write_checked(const ReadyStorage& storage, const InterruptCheck& check,
                                      CheckedWrite write, const CheckpointStore& store = {}) {
  auto connection =
      database::open_main_database(storage.root.database(), false, database::kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  // Both places that set fast_path also require parsed preferences, so the dereference below
  // holds. Keep that condition if another caller sets the flag.
  if (write.fast_path) {
    auto unchanged = commit_unchanged_preferences(*connection, *write.parsed.preferences, write.expected, check);
    // A stale revision or a storage error ends the write here; it does not fall through to the
    // full path.
    if (!unchanged) return std::unexpected(unchanged.error());
    // The outer layer is the result and the inner one the answer: an empty answer means the
    // preferences differ or cannot be compared, and the full write follows. Taking the shortcut
    // skips note_database_write, as no record was changed.
    if (*unchanged) return std::move(**unchanged);
  }
  if (auto gated =
          database::backup_and_verify_database(storage.root.data_directory, *connection, check);
      !gated) {
    return std::unexpected(gated.error());
  }
  // Asked again because a stop may have been requested while the backup ran, and the transaction
  // has not begun yet.
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  // The catalog cannot store a checkpoint by itself: without the store that applies it, a write
  // carrying one changes nothing.
  if (write.checkpoint && !store) return fail("not-implemented");
  CheckpointStep step;
  if (write.checkpoint) {
    // A negative time is raised to 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    step = {store, write.checkpoint->revision, static_cast<std::uint64_t>(std::max<std::int64_t>(write.checkpoint->now_ms, 0))};
  }
  // Records which slots the request filled, and is built before the parsed pair is moved into the
  // call below.
  const SubmittedPair submitted{write.parsed.catalog.has_value(), write.parsed.preferences.has_value(),
                                write.whole_health};
  auto outcome = run_record_transaction(*connection, submitted, std::move(write.parsed), write.health,
                                        write.expected, step, check);
  // Noted on success alone, so a refused or interrupted transaction does not count as a write.
  if (outcome) database::note_database_write();
  return outcome;
}

Result<void> require_number(boost::json::object& record, std::string_view key) {
  auto* member = record.if_contains(key);
  if (member == nullptr || !member->is_number()) return fail("record-invalid-preferences");
  *member = member->to_number<double>();
  return {};
}

}  // namespace

// Brings submitted preferences into one fixed form, so that commit_unchanged_preferences can
// compare them with the stored ones by plain equality. It works on a copy and expects an object,
// which validation has ensured for the callers here.
Result<boost::json::value> stored_form_of_preferences(const boost::json::value& preferences) {
  boost::json::value copy = preferences;
  auto& p = copy.as_object();
  for (const char* key : {"volume", "panelWidth"}) {
    if (auto widened = require_number(p, key); !widened) return std::unexpected(widened.error());
  }
  auto cadence = read_source_refresh_cadence(preferences);
  if (!cadence) return std::unexpected(cadence.error());
  p["sourceRefreshCadence"] = source_refresh_cadence_word(*cadence);
  // The flag is derived from the cadence, so the two keys agree afterwards. Preferences with just
  // the flag set to true become "daily" and true; the word "off" gives false even beside a flag
  // that said true.
  p["automaticSourceRefresh"] = *cadence != SourceRefreshCadence::Off;
  const auto* attempt = p.if_contains("sourceRefreshAttemptAt");
  // A missing time, or one that is no number, becomes 0, so leaving the key out equals sending 0.
  p["sourceRefreshAttemptAt"] =
      attempt != nullptr && attempt->is_number() ? saturated_integer(attempt->to_number<double>()) : std::int64_t{0};
  // Validation reads an absent list as empty, and the comparison has to do the same.
  if (!p.contains("removedChannels")) p["removedChannels"] = boost::json::array();
  // Here the fixed form is the absent key: an empty override list is removed and not added.
  if (const auto* overrides = p.if_contains("channelCategoryOverrides");
      overrides != nullptr && overrides->is_array() && overrides->get_array().empty()) {
    p.erase("channelCategoryOverrides");
  }
  // Looked up after the inserts and the erase above, since either can move the object's members
  // and leave an earlier pointer dangling.
  auto* sources = p.if_contains("sources");
  if (sources == nullptr || !sources->is_array()) return fail("record-invalid-preferences");
  for (auto& source : sources->get_array()) {
    if (!source.is_object()) continue;
    const auto* grant = source.get_object().if_contains("allowHttp");
    // An explicit false grants nothing, the same as no key, so it is dropped and the two spellings
    // compare equal.
    if (grant != nullptr && grant->is_bool() && !grant->get_bool()) source.get_object().erase("allowHttp");
  }
  return copy;
}

// Answers revisions when the stored preferences already equal the submitted ones, and an empty
// value when the full write must decide. Errors are kept for cases where the full write should not
// be tried.
Result<std::optional<CommitRevisions>> commit_unchanged_preferences(Connection& connection,
                                                                    const boost::json::value& preferences,
                                                                    const ExpectedRevisions& expected,
                                                                    const InterruptCheck& check) {
  using Outcome = std::optional<CommitRevisions>;
  // IMMEDIATE claims SQLite's write lock at the start, so no other connection can change the
  // record between the comparison and the commit.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return database::storage_failure(transaction.error());
  auto version = database::map_sqlite_failed(database::read_user_version(connection));
  if (!version) return std::unexpected(version.error());
  // Databases with a lower schema version take the full path, decided before the revision columns
  // are read.
  if (*version < 19) return Outcome();
  auto revisions = database::map_sqlite_failed(database::query_row<std::int64_t, std::int64_t, std::int64_t>(
      connection, "SELECT revision,catalog_revision,health_revision FROM metadata WHERE singleton=1"));
  if (!revisions) return std::unexpected(revisions.error());
  const auto [revision, catalog_revision, health_revision] = *revisions;
  for (const std::int64_t value : {revision, catalog_revision, health_revision}) {
    // The largest 64-bit value leaves no room for a next revision and a negative one is out of
    // range. Both end the write, although this path would not raise them.
    if (value < 0 || value == std::numeric_limits<std::int64_t>::max()) return fail("storage-revision-exhausted");
  }
  // An expectation that was not given is not compared. With 7 expected and 8 stored, the write is
  // refused even if the preferences are equal.
  if (expected.catalog && *expected.catalog != catalog_revision) return fail("catalog-revision-stale");
  if (expected.health && *expected.health != health_revision) return fail("health-revision-stale");
  auto stored = capture_record_pair(connection);
  if (!stored) return std::unexpected(stored.error());
  auto incoming = stored_form_of_preferences(preferences);
  if (!incoming) return std::unexpected(incoming.error());
  // Object equality ignores the order of members but not the order of array elements, so reordered
  // favourites count as a change.
  if (!stored->preferences_value || *stored->preferences_value != *incoming) return Outcome();
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (auto committed = transaction->commit(); !committed) return database::storage_failure(committed.error());
  // Hands back the revisions just read: a write that changes nothing leaves them as they were.
  return Outcome(CommitRevisions{true, std::to_string(catalog_revision), std::to_string(health_revision),
                                 std::nullopt});
}

// Keeps three cases apart: no text is a success holding nothing, a valid text gives its number,
// and a malformed one fails with the caller's code.
Result<std::optional<std::int64_t>> parse_optional_revision(
    const std::optional<std::string>& text, const char* code) {
  if (!text) return std::optional<std::int64_t>{};
  const auto value = database::parse_revision_text(*text);
  if (!value) return fail(code);
  return value;
}

// Fills one slot and leaves the other absent, which tells the later steps that this record was not
// submitted.
Result<RecordPair> named_record_pair(std::string_view name, std::string contents) {
  if (name == "catalog") return RecordPair{std::move(contents), std::nullopt};
  if (name == "preferences") return RecordPair{std::nullopt, std::move(contents)};
  return fail("invalid-record-name");
}

// The order of checks decides the code when a request has several faults: the pair first, then the
// revisions, the health text and last the checkpoint.
Result<CheckedWrite> check_record_pair_write(const RecordPairWrite<CheckpointMutation>& request) {
  auto parsed = validate_catalog_record(request.pair);
  if (!parsed) return std::unexpected(parsed.error());
  // Health is accepted only against a stated catalog revision and a stated health revision.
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
    if (auto valid = accept_health_document(*request.health); !valid) {
      return std::unexpected(valid.error());
    }
  }
  CheckedWrite write{std::move(*parsed), {*catalog, *health}, std::nullopt, false, request.health};
  if (request.checkpoint) {
    // Still needed here, because a request without health reaches this point with no catalog
    // revision.
    if (!request.expected_catalog_revision) return fail("catalog-revision-required");
    auto stamped =
        stamp_checkpoint_revision(*request.checkpoint, request.checkpoint_revision);
    if (!stamped) return std::unexpected(stamped.error());
    write.checkpoint = std::move(*stamped);
  }
  // The shortcut compares preferences and nothing else, so a request that also carries a catalog,
  // health or a checkpoint must not take it.
  write.fast_path = !request.pair.catalog && !request.health && !request.checkpoint &&
                    write.parsed.preferences.has_value();
  return write;
}

Result<CommitRevisions> write_record_pair(const ReadyStorage& storage,
                                          const RecordPairWrite<CheckpointMutation>& request,
                                          const InterruptCheck& check, const CheckpointStore& store) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto write = check_record_pair_write(request);
  if (!write) return std::unexpected(write.error());
  return write_checked(storage, check, std::move(*write), store);
}

Result<CommitRevisions> write_health(const ReadyStorage& storage, const std::string& health,
                                     const std::string& expected_catalog_revision,
                                     const std::string& expected_health_revision,
                                     const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  // An empty pair passes and yields a parsed pair with both slots absent, so the transaction is
  // told that neither record was submitted.
  auto parsed = validate_catalog_record(RecordPair{});
  if (!parsed) return std::unexpected(parsed.error());
  const auto catalog = database::parse_revision_text(expected_catalog_revision);
  if (!catalog) return fail("catalog-revision-invalid");
  const auto health_revision = database::parse_revision_text(expected_health_revision);
  if (!health_revision) return fail("health-revision-invalid");
  if (auto valid = accept_health_document(health); !valid) return std::unexpected(valid.error());
  // Both revisions are required here, unlike in the pair write. The closing true sets
  // whole_health, which reaches the transaction through SubmittedPair.
  return write_checked(storage, check,
                       {std::move(*parsed), {catalog, health_revision}, std::nullopt, false, health, true});
}

Result<CommitRevisions> write_named_record(const ReadyStorage& storage, std::string_view name,
                                           std::string contents,
                                           const std::optional<std::string>& expected_catalog_revision,
                                           const InterruptCheck& check) {
  // An unknown name is refused before anything else is asked or parsed.
  auto pair = named_record_pair(name, std::move(contents));
  if (!pair) return std::unexpected(pair.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto parsed = validate_catalog_record(*pair);
  if (!parsed) return std::unexpected(parsed.error());
  auto catalog = parse_optional_revision(expected_catalog_revision, "catalog-revision-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  const bool fast_path = name == "preferences" && parsed->preferences.has_value();
  // No health revision is expected, so a health change made in the meantime does not make this
  // write stale.
  return write_checked(storage, check,
                       {std::move(*parsed), {*catalog, std::nullopt}, std::nullopt, fast_path, std::nullopt});
}

Result<void> locked_write_record(const ReadyStorage& storage, std::string_view name,
                                 std::string contents, const std::atomic<bool>& closing) {
  // Holds the flag by reference, and the same check serves the wait for the lock and the write, so
  // closing can end either.
  const InterruptCheck check = [&closing] { return database::ensure_not_closing(closing); };
  auto guard = database::process_storage_writer_lock().lock_polling(check);
  if (!guard) return std::unexpected(guard.error());
  // Without an expected revision the record replaces whatever is stored, however recent.
  auto written = write_named_record(storage, name, std::move(contents), std::nullopt, check);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<CommitRevisions> locked_write_record_receipt(
    const ReadyStorage& storage, std::string_view name, std::string contents,
    const std::optional<std::string>& expected_catalog_revision, const InterruptCheck& check) {
  // The guard lives until the return, so validation, backup and transaction all run under the
  // lock.
  auto guard = database::process_storage_writer_lock().lock_polling(check);
  if (!guard) return std::unexpected(guard.error());
  return write_named_record(storage, name, std::move(contents), expected_catalog_revision, check);
}

Result<CommitRevisions> locked_write_health(const ReadyStorage& storage, const std::string& health,
                                            const std::string& expected_catalog_revision,
                                            const std::string& expected_health_revision, const InterruptCheck& check) {
  // This wait does not ask the check; an interrupt is first noticed inside write_health, once the
  // lock is held.
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return write_health(storage, health, expected_catalog_revision, expected_health_revision, check);
}

Result<CommitRevisions> locked_write_record_pair(const ReadyStorage& storage,
                                                 const RecordPairWrite<CheckpointMutation>& request,
                                                 const InterruptCheck& check, const CheckpointStore& store) {
  // Waits as locked_write_health does, without asking the check until the lock is held.
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return write_record_pair(storage, request, check, store);
}

}  // namespace zorvex::catalog
