#include "scan/scan_commit_storage.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdint>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "catalog/catalog_reads.h"
#include "catalog/health_document.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "common/thread_name.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "scan/checkpoint_store.h"
#include "scan/scan_batch_validation.h"
#include "scan/scan_commit_checks.h"
#include "scan/scan_window_validation.h"

namespace zorvex::scan::scan_commit {

namespace {

using catalog::CommitRevisions;
using database::ask_check;
using database::Connection;
using database::InterruptCheck;
using database::ReadyStorage;

// What the transaction needs of a batch or a window once its own checks have passed.
struct CheckedCommit {
  ExpectedBatchRevisions expected;
  std::vector<const Patch*> patches;
  const boost::json::array& authorized_sources;
  const boost::json::value& next_preferences;
  std::vector<std::string> health_documents;  // one per batch or chunk
  // Their records as the documents read back, in document order: read once, when checked, and
  // moved into the kept health when the window takes the kept path.
  std::vector<catalog::HealthRecord> health_records;
  catalog::CheckpointStep checkpoint;          // empty store: no checkpoint comes along
  bool window = false;
};

// The checkpoint a commit carries, stored by the apply in the same transaction.
catalog::CheckpointStep checkpoint_step(const std::optional<Mutation>& mutation,
                                        const ExpectedBatchRevisions& expected) {
  if (!mutation || !expected.checkpoint) return {};
  return {checkpoint_store(*mutation), *expected.checkpoint,
          static_cast<std::uint64_t>(std::max<std::int64_t>(unix_time_ms(), 0))};
}

// A batch names one scope, its patch's channels; a window one per chunk that has channels.
Result<std::vector<std::vector<std::string>>> commit_scopes(const CheckedCommit& commit) {
  std::vector<std::vector<std::string>> scopes;
  const std::string_view failure = commit.window ? "scan-window-invalid" : "scan-batch-invalid";
  for (const Patch* patch : commit.patches) {
    auto ids = collect_patch_channel_ids(patch->channels, failure);
    if (!ids) return std::unexpected(ids.error());
    if (!commit.window || !ids->empty()) scopes.push_back(std::move(*ids));
  }
  return scopes;
}

// The next catalog (the stored one with the patches merged in) and the next preferences, encoded
// and read back by the record validation. The merged catalog and its text are gone when this
// returns: a whole catalog fewer held through the apply, which captures its own.
Result<catalog::ParsedRecordPair> next_records(const CheckedCommit& commit,
                                               const std::optional<boost::json::value>& stored,
                                               const InterruptCheck& check) {
  static const boost::json::value kEmptyCatalog = {
      {"schemaVersion", 1}, {"sources", boost::json::array()}, {"channels", boost::json::array()}};
  auto merged = validate_scan_batch(commit.patches, commit.authorized_sources, commit.next_preferences,
                                    stored ? *stored : kEmptyCatalog, check);
  if (!merged) return std::unexpected(merged.error());
  database::RecordPair texts{json::json_value_to_text(*merged), json::json_value_to_text(commit.next_preferences)};
  merged = boost::json::value();
  return catalog::validate_catalog_record(texts);
}

// The window against the stored records the last window commit on this connection kept, with
// nothing committed since: the same checks, codes and writes as the whole path below, while the
// stored catalog and health are neither read back nor checked again where the window leaves
// them alone.
Result<CommitRevisions> apply_kept_window(Connection& connection, CheckedCommit& commit,
                                          const InterruptCheck& check, catalog::KeptRecords& kept) {
  auto merged = merge_scan_patches(commit.patches, commit.authorized_sources, commit.next_preferences, kept.catalog,
                                   check, &kept.channel_positions);
  if (!merged) return std::unexpected(merged.error());
  // The size of the merged document validate_scan_batch measures, from the kept channel sizes.
  json::SizeCounter counter(kSizeBudget);
  json::write_value(counter, boost::json::value{{"schemaVersion", 1},
                                                {"sources", *merged->sources},
                                                {"channels", boost::json::array()}});
  std::size_t size = counter.size() + (merged->channel_count > 0 ? merged->channel_count - 1 : 0);
  std::size_t put = 0;
  for (std::size_t position = 0; position < kept.channel_sizes.size(); ++position) {
    if (put < merged->channels.size() && merged->channels[put].first == position) {
      ++put;
      continue;
    }
    size += kept.channel_sizes[position];
  }
  for (const auto& [position, record] : merged->channels) size += catalog::encoded_size(*record);
  if (size > kSizeBudget) return fail("scan-batch-too-large");

  catalog::CatalogChange change;
  for (const auto& source : *merged->sources) {
    auto back = catalog::read_back_record_element(source);
    if (!back) return std::unexpected(back.error());
    change.sources.push_back(std::move(*back));
  }
  change.channel_count = merged->channel_count;
  for (const auto& [position, record] : merged->channels) {
    auto back = catalog::read_back_record_element(*record);
    if (!back) return std::unexpected(back.error());
    change.channels.emplace_back(position, std::move(*back));
  }
  auto records = catalog::validate_catalog_change(change, json::json_value_to_text(commit.next_preferences));
  if (!records) return std::unexpected(records.error());
  auto scopes = commit_scopes(commit);
  if (!scopes) return std::unexpected(scopes.error());
  return catalog::apply_kept_catalog_change(connection, kept, change, *records->preferences, *scopes,
                                            commit.health_records, {commit.expected.catalog, commit.expected.health},
                                            check);
}

// Inside BEGIN IMMEDIATE: revisions, capture, merge, records, apply. With `kept` (the records
// the last window commit on this connection left, nothing committed since) a window takes the
// kept path; a window's apply leaves in `keep` what the next one may take.
Result<CommitRevisions> apply_commit(Connection& connection, CheckedCommit& commit,
                                     const InterruptCheck& check, catalog::KeptRecords* kept,
                                     std::optional<catalog::KeptRecords>& keep) {
  auto stored = database::map_sqlite_failed(catalog::read_catalog_health_revisions(connection));
  if (!stored) return std::unexpected(stored.error());
  const auto [catalog_revision, health_revision] = *stored;
  if (catalog_revision != commit.expected.catalog) return fail("catalog-revision-stale");
  if (health_revision != commit.expected.health) return fail("health-revision-stale");

  const bool keeps = commit.window && !commit.checkpoint.mutation;
  if (keeps && kept != nullptr) {
    auto version = database::map_sqlite_failed(database::read_user_version(connection));
    if (!version) return std::unexpected(version.error());
    if (*version == kept->schema_version) {
      auto outcome = apply_kept_window(connection, commit, check, *kept);
      if (outcome) keep = std::move(*kept);
      return outcome;
    }
  }

  auto prior = catalog::capture_record_pair(connection);
  if (!prior) return std::unexpected(prior.error());
  // Only the stored catalog is compared from here on, its text by digest: neither the text nor
  // the preferences are held while the next catalog is built.
  std::optional<Sha256Digest> prior_digest;
  if (prior->catalog_text) prior_digest = sha256(*prior->catalog_text);
  prior->catalog_text.reset();
  prior->preferences_text.reset();
  prior->preferences_value.reset();
  auto records = next_records(commit, prior->catalog_value, check);
  if (!records) return std::unexpected(records.error());
  auto scopes = commit_scopes(commit);
  if (!scopes) return std::unexpected(scopes.error());

  catalog::ApplyRequest request;
  request.scopes = std::move(*scopes);
  request.prior_pair = std::move(*prior);
  request.prior_catalog_digest = prior_digest;
  request.catalog_record = std::move(records->catalog);
  request.preferences_record = std::move(records->preferences);
  if (keeps) request.keep = &keep;
  std::optional<std::string> incoming_health;
  if (commit.window) {
    request.health_documents = commit.health_documents;
  } else {
    incoming_health = commit.health_documents.front();
  }
  return catalog::apply_catalog_transaction(connection, {true, true}, incoming_health,
                                            {commit.expected.catalog, commit.expected.health}, commit.checkpoint,
                                            std::move(request), check);
}

// A commit builds and drops several copies of the whole catalog (the captured pairs, the merged
// record, their texts) and the connection's page cache. Freed, they stay with the allocator's
// arenas, among live blocks, so that the heap top never falls: the process kept each commit's
// peak for good. The free pages go back to the system once no commit has followed for a while;
// trimming after every window made the next one fault its whole working set in again, which
// doubled the time of a publication.
constexpr auto kIdleBeforeTrim = std::chrono::seconds(1);

// The connection of the last window commit and the records it left, kept for the next window of
// the same publication. Its "PRAGMA data_version", read inside the commit's transaction, changes
// exactly when another connection commits, and the file at the path stays the one the connection
// has open (device and inode stay unique while it is open): together they say that the kept
// records are still what is stored. Dropped once no commit has followed for kIdleBeforeTrim.
struct KeptWindow {
  std::filesystem::path database;
  std::pair<dev_t, ino_t> file;
  Connection connection;
  std::int64_t data_version = 0;
  std::optional<catalog::KeptRecords> records;
};

struct KeptWindowSlot {
  std::mutex mutex;
  std::optional<KeptWindow> window;
  std::uint64_t generation = 0;  // raised by every commit
};

// Never destroyed: the idle trim may still wake as the process exits.
KeptWindowSlot& kept_window_slot() {
  static auto* slot = new KeptWindowSlot;
  return *slot;
}

Result<std::int64_t> read_data_version(Connection& connection) {
  return database::map_sqlite_failed(database::query_value<std::int64_t>(connection, "PRAGMA data_version"));
}

void trim_when_idle(std::uint64_t generation) {
  std::thread([generation] {
    set_current_thread_name("zorv-commit-trim");
    std::this_thread::sleep_for(kIdleBeforeTrim);
    auto& slot = kept_window_slot();
    std::optional<KeptWindow> dropped;
    {
      const std::lock_guard lock(slot.mutex);
      if (slot.generation != generation) return;
      dropped = std::move(slot.window);
      slot.window.reset();
    }
    dropped.reset();
    ::malloc_trim(0);
  }).detach();
}

// Open (or take the kept connection of the same file), gate, one write transaction. A window
// commit that succeeds keeps its connection and records for the next; any other outcome drops
// them.
Result<CommitRevisions> write_commit(const ReadyStorage& storage, CheckedCommit& commit,
                                     const InterruptCheck& check, std::optional<KeptWindow>& kept) {
  const auto path = storage.root.database();
  const auto file = database::file_identity(path);
  if (kept && (!file || kept->database != path || kept->file != *file)) kept.reset();
  if (kept) {
    if (auto links = database::check_sidecar_files(path); !links) {
      kept.reset();
      return std::unexpected(links.error());
    }
  } else {
    auto opened = database::open_main_database(path, false, database::kBusySeconds);
    if (!opened) return std::unexpected(opened.error());
    // A file moved over the path while it was opened is not kept: which one is open is unknown.
    const auto opened_file = database::file_identity(path);
    kept.emplace(KeptWindow{path, opened_file.value_or(std::pair<dev_t, ino_t>{}), std::move(*opened), -1, {}});
    if (!opened_file || opened_file != file) kept->database.clear();
  }
  Connection& connection = kept->connection;
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (auto gated = database::backup_and_verify_database(storage.root.data_directory, connection, check); !gated) {
    return std::unexpected(gated.error());
  }
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  std::optional<catalog::KeptRecords> keep;
  std::int64_t data_version = -1;
  auto outcome = database::run_write_transaction<CommitRevisions>(connection, {}, [&](Connection& c) -> Result<CommitRevisions> {
    auto version = read_data_version(c);
    if (!version) return std::unexpected(version.error());
    data_version = *version;
    catalog::KeptRecords* records = kept->records && kept->data_version == data_version ? &*kept->records : nullptr;
    return apply_commit(c, commit, check, records, keep);
  });
  kept->records = std::move(keep);
  kept->data_version = data_version;
  if (!outcome || !kept->records || kept->database.empty()) kept.reset();
  return outcome;
}

Result<CommitRevisions> run_commit(const ReadyStorage& storage, CheckedCommit& commit,
                                   const InterruptCheck& check) {
  auto& slot = kept_window_slot();
  Result<CommitRevisions> outcome;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(slot.mutex);
    generation = ++slot.generation;
    outcome = write_commit(storage, commit, check, slot.window);
  }
  trim_when_idle(generation);
  if (!outcome) return outcome;
  database::note_database_write();
  // Committed is committed: a cancellation arriving now no longer changes the answer.
  (void)ask_check(check);
  return outcome;
}

}  // namespace

Result<IncomingHealth> incoming_health_document(const boost::json::array& records) {
  boost::json::object document;
  document["records"] = records;
  document["schemaVersion"] = 1;
  std::string text = json::json_value_to_text(document);
  auto parsed = catalog::parse_health_document(text);
  if (!parsed) return std::unexpected(parsed.error());
  return IncomingHealth{std::move(text), std::move(*parsed)};
}

Result<CommitRevisions> commit_scan_revisions(const ReadyStorage& storage, const Batch& batch,
                                              const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto expected = check_batch_checkpoint(batch);
  if (!expected) return std::unexpected(expected.error());
  auto health = incoming_health_document(batch.incoming_health);
  if (!health) return std::unexpected(health.error());
  CheckedCommit commit{*expected, {&batch.catalog_patch}, batch.authorized_sources, batch.next_preferences,
                             {std::move(health->text)}, std::move(health->records),
                             checkpoint_step(batch.scan_checkpoint, *expected), false};
  return run_commit(storage, commit, check);
}

Result<CommitRevisions> commit_scan_window_revisions(const ReadyStorage& storage, const Window& window,
                                                     const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto expected = validate_scan_window(window);
  if (!expected) return std::unexpected(expected.error());
  std::vector<std::string> documents;
  std::vector<catalog::HealthRecord> records;
  for (const Chunk& chunk : window.chunks) {
    auto health = incoming_health_document(chunk.incoming_health);
    if (!health) return std::unexpected(health.error());
    documents.push_back(std::move(health->text));
    std::ranges::move(health->records, std::back_inserter(records));
  }
  CheckedCommit commit{*expected, chunk_patches(window), window.authorized_sources, window.next_preferences,
                             std::move(documents), std::move(records), checkpoint_step(window.scan_checkpoint, *expected),
                             true};
  return run_commit(storage, commit, check);
}

Result<CommitRevisions> locked_commit_scan_batch(const ReadyStorage& storage, const Batch& batch,
                                                 const InterruptCheck& check) {
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return database::on_storage_writer_thread<CommitRevisions>([&] { return commit_scan_revisions(storage, batch, check); });
}

Result<CommitRevisions> locked_commit_scan_window(const ReadyStorage& storage, const Window& window,
                                                  const InterruptCheck& check) {
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return database::on_storage_writer_thread<CommitRevisions>(
      [&] { return commit_scan_window_revisions(storage, window, check); });
}

}  // namespace zorvex::scan::scan_commit
