/*
 * Carries out the storage side of one guide refresh as four steps, each run as a tracked job
 * against ready storage. The attempt step starts without a generation and returns the one it ran
 * under, which the cache, not-modified and commit steps take as a parameter. Writes go through a
 * helper that holds the process-wide writer lock for just that call, and reads open a connection
 * of their own, so nothing stays locked or open between steps. After the attempt and the cache
 * lookup, a refresh ends in either the confirmation or the commit.
 */
#include "guide/native_guide/guide_refresh_steps.h"

#include <utility>
#include <variant>

#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "guide/builtin_guide.h"
#include "guide/guide_refresh.h"
#include "guide/guide_replacement.h"
#include "guide/native_guide/tracked_jobs.h"

namespace zorvex::guide {
namespace {

using database::InterruptCheck;
using database::ReadyStorage;

// A write step: the writer lock by polling with the check, then the check, a read-write
// connection, the pre-write backup, the check and the write. The lock goes with the step.
template <class T>
Result<T> locked_refresh_write(const ReadyStorage& ready, const InterruptCheck& check,
                               const database::WriteAction<T>& write) {
  // The lock object lives until this function returns, so everything run_admitted_write does, the
  // backup included, happens under it.
  auto lock = database::process_storage_writer_lock().lock_polling(check);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return database::run_admitted_write<T>(ready, check, write);
}

// Opens a connection for this one call and drops it when the callback is done, so the callback
// must return values that own their data. The return type is the callback's own, which has to be a
// Result so that a failed open can be passed on through it.
template <class Reads>
auto on_reader(const ReadyStorage& ready, Reads reads) -> decltype(reads(std::declval<database::Connection&>())) {
  auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return reads(*connection);
}

// Under the writer lock: the due check on a reader; only a due source is backed up and recorded.
Result<RecordedRefreshAttempt> record_attempt(const ReadyStorage& ready, const InterruptCheck& check,
                                              std::string_view source_id, std::int64_t expected_revision,
                                              std::int64_t now_ms) {
  // Held from the due check to the end of the write, so no other holder of this lock can change
  // the source between the two phases.
  auto lock = database::process_storage_writer_lock().lock_polling(check);
  if (!lock) return std::unexpected(std::move(lock.error()));
  using Decision = database::ReadDecision<RecordedRefreshAttempt>;
  return database::run_two_phase_write<RecordedRefreshAttempt>(
      ready, check,
      [&](database::Connection& reader) -> Result<Decision> {
        auto due = check_refresh_due(reader, source_id, expected_revision, now_ms);
        if (!due) return std::unexpected(std::move(due.error()));
        // An empty decision lets the write callback run. A filled one is already the answer: the
        // stored next due time, with false to tell the caller that no attempt was recorded.
        if (due->due) return Decision{};
        return Decision{RecordedRefreshAttempt{std::move(due->source), due->next_due_ms, false}};
      },
      [&](database::Connection& writer) {
        // Gets the same revision and time as the reader, so both phases judge the source at one
        // moment.
        return record_guide_refresh_attempt(writer, source_id, expected_revision, now_ms, check);
      });
}

}  // namespace

// Passes no generation because this is the first job of the refresh. The generation is known only
// once the job has returned, so the job leaves it at zero and it is copied into the result
// afterwards.
Result<RefreshAttempt> refresh_attempt_step(database::RequestAdmission& admission, const InterruptCheck& check,
                                            std::string_view source_id, std::int64_t expected_revision,
                                            std::int64_t now_ms) {
  auto ran = tracked_job<RefreshAttempt>(admission, std::nullopt, [&](const ReadyStorage& ready) -> Result<RefreshAttempt> {
    auto attempt = record_attempt(ready, check, source_id, expected_revision, now_ms);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // record_attempt has returned by now and dropped the writer lock, so another write can come in
    // before this read. That is why the two source records are compared below before the scope is
    // used.
    auto scope = on_reader(ready, [&](database::Connection& reader) {
      return commit_guide_mapping_scope(reader, source_id, now_ms);
    });
    if (!scope) return std::unexpected(std::move(scope.error()));
    // Saved or committed between the two reads: the attempt's source is no longer the scope's.
    if (scope->source != attempt->source) return fail("guide-stale-revision");
    return RefreshAttempt{std::move(attempt->source), attempt->next_due_ms, attempt->attempted, std::move(*scope), 0};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  ran->value.generation = ran->generation;
  return std::move(ran->value);
}

Result<std::optional<GuideHttpCacheEntry>> refresh_cache_step(database::RequestAdmission& admission,
                                                              std::uint64_t generation, const RetentionScope& scope,
                                                              const CrosswalkIdentities* identities) {
  using Entry = std::optional<GuideHttpCacheEntry>;
  return tracked_value<Entry>(admission, generation, [&](const ReadyStorage& ready) {
    return on_reader(ready, [&](database::Connection& reader) -> Result<Entry> {
      // One deferred transaction gives the three reads a single snapshot. Without it, the cache
      // entry could belong to a later schedule than the one whose scope and projection were just
      // checked.
      auto transaction = begin_guide_transaction(reader, "BEGIN DEFERRED");
      if (!transaction) return std::unexpected(std::move(transaction.error()));
      // A scope that no longer holds ends the step with an error, whereas an outdated projection
      // only leaves the entry empty.
      if (auto current = check_retention_scope(reader, scope); !current) return std::unexpected(current.error());
      auto projected = guide_projection_state(reader, scope, identities);
      if (!projected) return std::unexpected(std::move(projected.error()));
      // A schedule that is no longer the current projection is fetched in full.
      Entry entry;
      if (*projected) {
        auto cached = read_guide_http_cache(reader, scope.source);
        if (!cached) return std::unexpected(std::move(cached.error()));
        entry = std::move(*cached);
      }
      // Nothing was written, so this only ends the snapshot; if it fails, the entry is not handed
      // out.
      if (auto done = guide_db_result(transaction->commit()); !done) return std::unexpected(done.error());
      return entry;
    });
  });
}

// The job and lock helpers carry a value type, so monostate stands for success inside them and is
// turned into a plain empty result at the end.
Result<void> refresh_not_modified_step(database::RequestAdmission& admission, const InterruptCheck& check,
                                       std::uint64_t generation, const ImportContext& context,
                                       const GuideHttpCacheEntry& used, const HttpValidators& response,
                                       std::int64_t now_ms, const std::atomic<bool>& cancel) {
  auto confirmed = tracked_value<std::monostate>(admission, generation, [&](const ReadyStorage& ready) {
    return locked_refresh_write<std::monostate>(ready, check, [&](database::Connection& writer) -> Result<std::monostate> {
      // Comes before the cache is touched, so the write is noted even when applying it then fails.
      database::note_database_write();
      auto applied = apply_guide_http_cache(writer, context.scope, context.identities.get(), used, response, now_ms,
                                            cancel);
      if (!applied) return std::unexpected(std::move(applied.error()));
      return std::monostate{};
    });
  });
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  return {};
}

Result<RefreshCommit> refresh_commit_step(database::RequestAdmission& admission, const InterruptCheck& check,
                                          std::uint64_t generation, const ImportContext& context,
                                          const ParsedGuide& guide, const HttpValidators& response,
                                          const std::atomic<bool>& cancel) {
  return tracked_value<RefreshCommit>(admission, generation, [&](const ReadyStorage& ready) {
    return locked_refresh_write<RefreshCommit>(ready, check, [&](database::Connection& writer) -> Result<RefreshCommit> {
      database::note_database_write();
      // Read here and not by the caller, so the time spent waiting for the writer lock and on the
      // backup does not make the commit time too old. The coverage check, the commit and the
      // answer all use this one value.
      auto committed_ms = guide_now_ms();
      if (!committed_ms) return std::unexpected(std::move(committed_ms.error()));
      // Runs before the commit, so a guide whose coverage cannot be assessed returns its error
      // while the stored schedule is still untouched by this step.
      auto next_due = assess_refresh_coverage(writer, context.scope.source, guide, *committed_ms, cancel);
      if (!next_due) return std::unexpected(std::move(next_due.error()));
      auto revision = commit_refreshed_guide(writer, context, guide, *committed_ms, response, cancel);
      if (!revision) return std::unexpected(std::move(revision.error()));
      return RefreshCommit{*revision, *next_due, *committed_ms};
    });
  });
}

}  // namespace zorvex::guide
