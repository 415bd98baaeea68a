#include "scan/scan_commit_storage.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Inside BEGIN IMMEDIATE: revisions, capture, merge, records, apply.
Result<CommitRevisions> apply_commit(Connection& connection, const CheckedCommit& commit,
                                     const InterruptCheck& check) {
  auto stored = database::map_sqlite_failed(catalog::read_catalog_health_revisions(connection));
  if (!stored) return std::unexpected(stored.error());
  const auto [catalog_revision, health_revision] = *stored;
  if (catalog_revision != commit.expected.catalog) return fail("catalog-revision-stale");
  if (health_revision != commit.expected.health) return fail("health-revision-stale");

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

void trim_when_idle() {
  static std::atomic<std::uint64_t> commits{0};
  const std::uint64_t mine = ++commits;
  std::thread([mine] {
    set_current_thread_name("zorv-commit-trim");
    std::this_thread::sleep_for(kIdleBeforeTrim);
    if (commits.load() == mine) ::malloc_trim(0);
  }).detach();
}

// Open, gate, one write transaction; the connection is closed when this returns.
Result<CommitRevisions> write_commit(const ReadyStorage& storage, const CheckedCommit& commit,
                                     const InterruptCheck& check) {
  auto connection = database::open_main_database(storage.root.database(), false, database::kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  if (auto gated = database::backup_and_verify_database(storage.root.data_directory, *connection, check); !gated) {
    return std::unexpected(gated.error());
  }
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  return database::run_write_transaction<CommitRevisions>(
      *connection, {}, [&](Connection& c) { return apply_commit(c, commit, check); });
}

Result<CommitRevisions> run_commit(const ReadyStorage& storage, const CheckedCommit& commit,
                                   const InterruptCheck& check) {
  auto outcome = write_commit(storage, commit, check);
  trim_when_idle();
  if (!outcome) return outcome;
  database::note_database_write();
  // Committed is committed: a cancellation arriving now no longer changes the answer.
  (void)ask_check(check);
  return outcome;
}

}  // namespace

Result<std::string> incoming_health_document(const boost::json::array& records) {
  boost::json::object document;
  document["records"] = records;
  document["schemaVersion"] = 1;
  std::string text = json::json_value_to_text(document);
  if (auto parsed = catalog::parse_health_document(text); !parsed) return std::unexpected(parsed.error());
  return text;
}

Result<CommitRevisions> commit_scan_revisions(const ReadyStorage& storage, const Batch& batch,
                                              const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto expected = check_batch_checkpoint(batch);
  if (!expected) return std::unexpected(expected.error());
  auto health = incoming_health_document(batch.incoming_health);
  if (!health) return std::unexpected(health.error());
  const CheckedCommit commit{*expected, {&batch.catalog_patch}, batch.authorized_sources, batch.next_preferences,
                             {std::move(*health)}, checkpoint_step(batch.scan_checkpoint, *expected), false};
  return run_commit(storage, commit, check);
}

Result<CommitRevisions> commit_scan_window_revisions(const ReadyStorage& storage, const Window& window,
                                                     const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  auto expected = validate_scan_window(window);
  if (!expected) return std::unexpected(expected.error());
  std::vector<std::string> documents;
  for (const Chunk& chunk : window.chunks) {
    auto health = incoming_health_document(chunk.incoming_health);
    if (!health) return std::unexpected(health.error());
    documents.push_back(std::move(*health));
  }
  const CheckedCommit commit{*expected, chunk_patches(window), window.authorized_sources, window.next_preferences,
                             std::move(documents), checkpoint_step(window.scan_checkpoint, *expected), true};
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
