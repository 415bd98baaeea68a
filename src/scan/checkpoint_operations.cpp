/*
 * Connects the checkpoint store to the database's transaction runners: arguments are checked
 * first, then a lambda does the work on the connection the runner supplies. A mutation is stamped,
 * wrapped as a store callback and handed to the catalog transaction, so the catalog revision check
 * and the checkpoint write share one commit. The status read takes the catalog revision, the row
 * and the record pair from one snapshot, so the document is judged against the state it was stored
 * beside.
 */
#include "scan/checkpoint_operations.h"

#include "catalog/catalog_reads.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/pair_capture.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "database/writer_runners.h"
#include "scan/checkpoint_document.h"

namespace zorvex::scan {

using database::Connection;

Result<catalog::CommitRevisions> run_checkpoint_mutation(const database::ReadyStorage& storage,
                                                         std::string_view expected_catalog_revision,
                                                         std::string_view expected_checkpoint_revision,
                                                         scan_commit::Mutation mutation, const CancelCheck& check) {
  if (auto checked = poll(check); !checked) return std::unexpected(checked.error());
  const auto catalog_revision = database::parse_revision_text(expected_catalog_revision);
  if (!catalog_revision) return fail("catalog-revision-invalid");
  auto stamped = catalog::stamp_checkpoint_revision(std::move(mutation), expected_checkpoint_revision);
  if (!stamped) return std::unexpected(stamped.error());
  // A time before the epoch is raised to 0 first; cast directly, -1 would become
  // 18446744073709551615 and count as far in the future.
  const catalog::CheckpointStep step{checkpoint_store(std::move(stamped->value)), stamped->revision,
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(stamped->now_ms, 0))};
  return database::run_gated_write<catalog::CommitRevisions>(
      storage, check, database::kBusySeconds, [&](Connection& connection) {
        return catalog::apply_catalog_transaction(connection, {}, std::nullopt, {*catalog_revision, std::nullopt},
                                                  step, {}, check);
      });
}

Result<CheckpointStatus> run_checkpoint_read(const database::ReadyStorage& storage) {
  return database::run_read_snapshot<CheckpointStatus>(
      storage, database::kBusySeconds, [](Connection& connection) -> Result<CheckpointStatus> {
        auto catalog_revision = database::map_sqlite_failed(catalog::read_catalog_revision(connection));
        if (!catalog_revision) return std::unexpected(catalog_revision.error());
        auto row = read_checkpoint_row(connection);
        if (!row) return std::unexpected(row.error());
        auto status = parse_checkpoint_row(*row, *catalog_revision);
        // An error, an absent checkpoint and an invalid one all leave here, as there is no
        // document to validate against the catalog.
        if (!status || !status->checkpoint) return status;
        auto pair = catalog::capture_record_pair(connection);
        if (!pair) return std::unexpected(pair.error());
        // The context holds pointers into pair, which must stay alive while it is used. A null
        // pointer stands for a value that is not stored.
        const CheckpointContext context{pair->preferences_value ? &*pair->preferences_value : nullptr,
                                        pair->catalog_value ? &*pair->catalog_value : nullptr, *catalog_revision};
        const auto now = catalog::stamp_time_ms();
        // Whatever the error code, a failed validation becomes a status and not an error of the
        // read. The text is dropped with it, keeping the rule that a document comes only with the
        // status "valid".
        if (!parse_and_validate_checkpoint(*status->checkpoint, context,
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)), {})) {
          status->checkpoint_status = "invalid";
          status->checkpoint.reset();
        }
        return status;
      });
}

Result<CheckpointSummary> run_checkpoint_summary(const database::ReadyStorage& storage, const CancelCheck& check) {
  if (auto checked = poll(check); !checked) return std::unexpected(checked.error());
  return database::run_read_snapshot<CheckpointSummary>(
      storage, database::kBusySeconds, [&](Connection& connection) -> Result<CheckpointSummary> {
        auto rows = read_checkpoint_summary_rows(connection);
        if (!rows) return std::unexpected(rows.error());
        return evaluate_checkpoint_summary(*rows, check);
      });
}

}  // namespace zorvex::scan
