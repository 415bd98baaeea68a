/*
 * Stores what a discover step found for each provider and answers with a receipt. A write first
 * asks, without writing, whether the batch would change anything; only if it might does a
 * transaction check the revision again, store items and checkpoints, raise the revision once and
 * commit. Checkpoints are compared as encoded text in both phases, so the two agree on what counts
 * as a change. The read side hands out the checkpoints from which the next step starts, under the
 * same revision check.
 */
#include "archives/archive_library_store/archive_discovery_commit.h"

#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_provider_catalog/provider_catalog_integrity.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_discovery/provider_search.h"

namespace zorvex::archives {
namespace {

using database::Connection;

// Replaces the SQLite error code with this module's own and keeps the message.
std::unexpected<Error> storage_failed(const database::SqliteFailure& failure) {
  return std::unexpected(Error{"public-archive-storage-failed", failure.message});
}

// The stored checkpoint's text: the one a fresh cursor has when none is stored.
Result<std::string> stored_checkpoint_text(Connection& connection, std::string_view scope, ProviderId provider) {
  auto stored = read_provider_checkpoint(connection, scope, provider, false);
  if (!stored) return std::unexpected(stored.error());
  return encode_provider_progress(*stored);
}

// Stores one entry's items and checkpoint; answers whether anything was written.
Result<bool> store_entry(Connection& connection, std::string_view scope, const ProviderCatalogEntry& entry,
                         ProviderDiscoveryEntry& summary) {
  // Taken before any item is written, as the state the new checkpoint is compared with further
  // down.
  auto stored_text = stored_checkpoint_text(connection, scope, entry.provider);
  if (!stored_text) return std::unexpected(stored_text.error());
  bool changed = false;
  // The count from the caller is discarded. Only items the upsert reports as written are counted,
  // so three items of which one is already stored unchanged give 2.
  summary.admitted = 0;
  for (const auto& item : entry.items) {
    auto now = archive_catalog_clock_ms();
    if (!now) return std::unexpected(now.error());
    auto written = upsert_provider_item(connection, item, *now);
    if (!written) return std::unexpected(written.error());
    if (*written) {
      ++summary.admitted;
      changed = true;
    }
  }
  auto new_text = encode_provider_progress(entry.checkpoint);
  if (!new_text) return std::unexpected(new_text.error());
  // Both texts come from the same encoder, so equal text means an equal checkpoint and the save is
  // skipped. The entry may still count as changed through its items.
  if (*new_text != *stored_text) {
    if (auto saved = save_provider_checkpoint(connection, scope, entry.provider, entry.checkpoint); !saved) {
      return std::unexpected(saved.error());
    }
    changed = true;
  }
  return changed;
}

Result<PublicArchiveDiscoverResult> receipt_of(std::int64_t revision, const std::vector<ProviderDiscoveryEntry>& entries) {
  return validate_discovery_receipt(revision, entries);
}

Result<PublicArchiveDiscoverResult> batch_in_transaction(Connection& connection, const ProviderCatalogBatch& batch,
                                                         const LibraryCheck& check) {
  // IMMEDIATE takes the write lock before the revision is read, so no other writer can move it
  // between the check and the raise. Every early return below leaves without a commit.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return storage_failed(transaction.error());
  auto current = check_archive_revision(connection, batch.expected_revision);
  if (!current) return std::unexpected(current.error());
  bool changed = false;
  std::vector<ProviderDiscoveryEntry> summaries;
  for (const auto& entry : batch.entries) {
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    // The batch is const, so the summary is copied first and store_entry sets `admitted` in the
    // copy that goes into the receipt.
    summaries.push_back(entry.summary);
    auto stored = store_entry(connection, batch.scope, entry, summaries.back());
    if (!stored) return std::unexpected(stored.error());
    changed = changed || *stored;
  }
  // However many entries changed, the revision rises once: from 41 to 42 when two providers stored
  // something, and it stays 41 when none did.
  std::int64_t revision = *current;
  if (changed) {
    // Checked first because adding one to the largest 64-bit value would overflow.
    if (revision == kLastArchiveRevision) return fail("archive-revision-exhausted");
    auto raised = set_archive_catalog_revision(connection, revision + 1);
    if (!raised) return storage_failed(raised.error());
    ++revision;
  }
  // The receipt is validated before the commit, so a batch whose receipt is refused is not stored.
  auto receipt = receipt_of(revision, summaries);
  if (!receipt) return std::unexpected(receipt.error());
  // Runs in the same transaction as the catalog changes, also when `changed` is false, so both are
  // committed together or not at all.
  if (auto advanced = advance_archive_namespace(connection, false, check); !advanced) {
    return std::unexpected(advanced.error());
  }
  // The last point at which the check can stop the batch; after the commit the changes stand.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto committed = transaction->commit(); !committed) return storage_failed(committed.error());
  return receipt;
}

// The answer of a batch that would write nothing, or none when it would write.
Result<ReadPhaseOutcome<PublicArchiveDiscoverResult>> unchanged_receipt(Connection& connection,
                                                                       const ProviderCatalogBatch& batch) {
  // The transaction makes this comparison again, because the revision can move between the two
  // phases.
  auto current = check_archive_revision(connection, batch.expected_revision);
  if (!current) return std::unexpected(current.error());
  std::vector<ProviderDiscoveryEntry> summaries;
  for (const auto& entry : batch.entries) {
    // Whether an item would be written is known only from the upsert's answer, so a single item is
    // enough to go on to the write.
    if (!entry.items.empty()) return Proceed{};
    auto stored_text = stored_checkpoint_text(connection, batch.scope, entry.provider);
    if (!stored_text) return std::unexpected(stored_text.error());
    auto new_text = encode_provider_progress(entry.checkpoint);
    if (!new_text) return std::unexpected(new_text.error());
    if (*new_text != *stored_text) return Proceed{};
    summaries.push_back(entry.summary);
    // No entry that gets this far has items, so nothing was admitted, whatever the caller's
    // summary says.
    summaries.back().admitted = 0;
  }
  auto receipt = receipt_of(*current, summaries);
  if (!receipt) return std::unexpected(receipt.error());
  return std::move(*receipt);
}

}  // namespace

Result<PublicArchiveDiscoverResult> commit_provider_catalog_batch(Connection& connection,
                                                                  const ProviderCatalogBatch& batch,
                                                                  const LibraryCheck& check) {
  return batch_in_transaction(connection, batch, check);
}

Result<std::array<Cursor, 3>> read_discovery_checkpoints(Connection& connection, std::string_view expected_revision,
                                                         std::string_view scope, bool restart) {
  // A stale revision is reported before the tables are looked at or any checkpoint is read.
  if (auto current = check_archive_revision(connection, expected_revision); !current) {
    return std::unexpected(current.error());
  }
  auto exists = provider_catalog_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("public-archive-schema-incomplete");
  std::array<Cursor, 3> cursors;
  for (auto provider : kProviders) {
    auto cursor = read_provider_checkpoint(connection, scope, provider, restart);
    if (!cursor) return std::unexpected(cursor.error());
    // The provider's enum value is its place in the array, so the values must stay within 0 to 2
    // and keep the order callers rely on.
    cursors[static_cast<std::size_t>(provider)] = std::move(*cursor);
  }
  return cursors;
}

Result<std::array<Cursor, 3>> read_provider_discovery_start(const ArchiveLibraryHandle& handle,
                                                            const std::string& expected_revision,
                                                            const std::string& scope, bool restart) {
  return archive_library_read<std::array<Cursor, 3>>(handle, [&](Connection& connection) {
    return read_discovery_checkpoints(connection, expected_revision, scope, restart);
  });
}

Result<PublicArchiveDiscoverResult> commit_provider_discovery(const ArchiveLibraryHandle& handle,
                                                              const ProviderCatalogBatch& batch,
                                                              const LibraryCheck& check) {
  return archive_library_write<PublicArchiveDiscoverResult>(
      handle, check, [&](Connection& connection) { return unchanged_receipt(connection, batch); },
      [&](Connection& connection, const LibraryCheck& inner) {
        return commit_provider_catalog_batch(connection, batch, inner);
      });
}

}  // namespace zorvex::archives
