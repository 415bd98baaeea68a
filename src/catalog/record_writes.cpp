#include "catalog/record_writes.h"

#include "catalog/record_store.h"
#include "database/backup_gate.h"
#include "database/storage_writer_lock.h"

namespace zorvex::catalog {

using database::ask_check;
using database::Connection;
using database::InterruptCheck;
using database::ReadyStorage;
using database::RecordPair;

namespace {

// The channel health document and the scan checkpoint are kept by the catalog read side and the
// scan checkpoint store, which this store does not hold yet: a write carrying either is refused
// and nothing is written.
Result<void> accept_health_document(std::string_view) { return fail("not-implemented"); }

// The preferences fast path writes a preferences change in place when nothing but the fields
// kept in place differs. It declines every change for now (nothing read, nothing written), so
// every write takes the backup and the revision-checked apply.
Result<std::optional<CommitRevisions>> apply_record_writes(Connection&, const CheckedWrite&,
                                                           const InterruptCheck&) {
  return std::optional<CommitRevisions>();
}

// What every write does once its request is checked: open, check, fast path, backup, check,
// apply. The backup comes after the fast path, so a write the fast path takes never copies the
// database.
Result<CommitRevisions> write_checked(const ReadyStorage& storage, const InterruptCheck& check,
                                      const CheckedWrite& write) {
  auto connection =
      database::open_main_database(storage.root.database(), false, database::kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (write.fast_path) {
    auto fast = apply_record_writes(*connection, write, check);
    if (!fast) return std::unexpected(fast.error());
    if (*fast) return std::move(**fast);
  }
  if (auto gated =
          database::backup_and_verify_database(storage.root.data_directory, *connection, check);
      !gated) {
    return std::unexpected(gated.error());
  }
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  return database::run_write_transaction<CommitRevisions>(
      *connection, check, [&](Connection& c) -> Result<CommitRevisions> {
        if (write.checkpoint) return fail("not-implemented");
        return apply_records(c, write.parsed, write.expected);
      });
}

}  // namespace

Result<std::optional<std::int64_t>> parse_optional_revision(
    const std::optional<std::string>& text, const char* code) {
  if (!text) return std::optional<std::int64_t>{};
  const auto value = database::parse_revision_text(*text);
  if (!value) return fail(code);
  return value;
}

Result<RecordPair> named_record_pair(std::string_view name, std::string contents) {
  if (name == "catalog") return RecordPair{std::move(contents), std::nullopt};
  if (name == "preferences") return RecordPair{std::nullopt, std::move(contents)};
  return fail("invalid-record-name");
}

Result<CheckedWrite> check_record_pair_write(const RecordPairWrite<CheckpointMutation>& request) {
  auto parsed = validate_catalog_record(request.pair);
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
    if (auto valid = accept_health_document(*request.health); !valid) {
      return std::unexpected(valid.error());
    }
  }
  CheckedWrite write{std::move(*parsed), {*catalog, *health}, std::nullopt, false};
  if (request.checkpoint) {
    if (!request.expected_catalog_revision) return fail("catalog-revision-required");
    auto stamped =
        stamp_checkpoint_revision(*request.checkpoint, request.checkpoint_revision);
    if (!stamped) return std::unexpected(stamped.error());
    write.checkpoint = std::move(*stamped);
  }
  write.fast_path = !request.pair.catalog && !request.health && !request.checkpoint &&
                    write.parsed.preferences.has_value();
  return write;
}

Result<CommitRevisions> write_record_pair(const ReadyStorage& storage,
                                          const RecordPairWrite<CheckpointMutation>& request,
                                          const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto write = check_record_pair_write(request);
  if (!write) return std::unexpected(write.error());
  return write_checked(storage, check, *write);
}

Result<CommitRevisions> write_health(const ReadyStorage& storage, const std::string& health,
                                     const std::string& expected_catalog_revision,
                                     const std::string& expected_health_revision,
                                     const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto parsed = validate_catalog_record(RecordPair{});
  if (!parsed) return std::unexpected(parsed.error());
  const auto catalog = database::parse_revision_text(expected_catalog_revision);
  if (!catalog) return fail("catalog-revision-invalid");
  const auto health_revision = database::parse_revision_text(expected_health_revision);
  if (!health_revision) return fail("health-revision-invalid");
  if (auto valid = accept_health_document(health); !valid) return std::unexpected(valid.error());
  return write_checked(storage, check,
                       {std::move(*parsed), {catalog, health_revision}, std::nullopt, false});
}

Result<CommitRevisions> write_named_record(const ReadyStorage& storage, std::string_view name,
                                           std::string contents,
                                           const std::optional<std::string>& expected_catalog_revision,
                                           const InterruptCheck& check) {
  auto pair = named_record_pair(name, std::move(contents));
  if (!pair) return std::unexpected(pair.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto parsed = validate_catalog_record(*pair);
  if (!parsed) return std::unexpected(parsed.error());
  auto catalog = parse_optional_revision(expected_catalog_revision, "catalog-revision-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  const bool fast_path = name == "preferences" && parsed->preferences.has_value();
  return write_checked(storage, check,
                       {std::move(*parsed), {*catalog, std::nullopt}, std::nullopt, fast_path});
}

Result<void> locked_write_record(const ReadyStorage& storage, std::string_view name,
                                 std::string contents, const std::atomic<bool>& closing) {
  const InterruptCheck check = [&closing] { return database::ensure_not_closing(closing); };
  auto guard = database::process_storage_writer_lock().lock_polling(check);
  if (!guard) return std::unexpected(guard.error());
  auto written = write_named_record(storage, name, std::move(contents), std::nullopt, check);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<CommitRevisions> locked_write_record_receipt(
    const ReadyStorage& storage, std::string_view name, std::string contents,
    const std::optional<std::string>& expected_catalog_revision, const InterruptCheck& check) {
  auto guard = database::process_storage_writer_lock().lock_polling(check);
  if (!guard) return std::unexpected(guard.error());
  return write_named_record(storage, name, std::move(contents), expected_catalog_revision, check);
}

Result<CommitRevisions> locked_write_record_pair(const ReadyStorage& storage,
                                                 const RecordPairWrite<CheckpointMutation>& request,
                                                 const InterruptCheck& check) {
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return write_record_pair(storage, request, check);
}

}  // namespace zorvex::catalog
