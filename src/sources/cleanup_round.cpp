/*
 * Keeps the single stored cleanup round. Beginning one stores the catalog revision, the plan's
 * hash, its sources with their snapshot revisions and the caller's details as a proof; reading it
 * back compares the proof with the caller and with a freshly made plan. The sources' snapshot
 * revisions are returned as stored and not compared here. As the table has one row, a new round
 * replaces the previous one, whose id then matches nothing.
 */
#include "sources/cleanup_round.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <mutex>
#include <tuple>

#include "catalog/checkpoint_revision.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/manifest_operations.h"
#include "scan/resume_registry.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Reads catalog and preferences on the connection it is given, so the plan sees the same data as
// the caller's other reads there. Beginning and checking a round both go through it, which makes
// their hashes comparable.
Result<CleanupPlan> current_plan(Connection& connection) {
  auto authority = scan::read_manifest_authority(connection);
  if (!authority) return std::unexpected(authority.error());
  return plan_source_cleanup(authority->catalog, authority->preferences);
}

// The definition with its members in byte order of their names, as the proof stores it.
bj::value sorted_definition(const bj::value& definition) { return bj::parse(canonical_text(definition)); }

}  // namespace

// Each table is narrowed to its single row, so the join gives one row. If either is missing the
// join is empty and the read fails, with no partial result.
Result<CatalogViewRevisions> read_catalog_view_revisions(Connection& connection) {
  auto row = map_sqlite_failed(database::query_row<std::int64_t, std::int64_t, std::int64_t>(
      connection,
      "SELECT m.catalog_revision,m.health_revision,p.view_revision FROM metadata m CROSS JOIN catalog_projection_meta p "
      "WHERE m.singleton=1 AND p.singleton=1"));
  if (!row) return std::unexpected(row.error());
  return CatalogViewRevisions{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

bool is_round_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // The ranges leave out 'A' to 'F', which isxdigit would accept.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The same generation gives the same token for as long as the process runs; a restart or another
// generation gives a different one, and rounds holding the old token become stale.
Result<std::string> storage_runtime_token(std::uint64_t generation) {
  // Drawn once per process run; each storage generation derives its own token from it.
  static std::mutex mutex;
  // Empty means not drawn yet. Read and written only under the mutex, so concurrent first calls
  // cannot draw two tokens.
  static std::string process_token;
  std::lock_guard lock(mutex);
  // A failed draw leaves the token empty, so the next call tries again.
  if (process_token.empty()) {
    auto drawn = scan::random_hex_token();
    if (!drawn) return std::unexpected(drawn.error());
    process_token = std::move(*drawn);
  }
  return snapshot_digest(bj::array{"storage-runtime-v1", process_token, generation});
}

Result<std::unordered_map<std::string, bj::value>> index_cleanup_sources_by_id(const std::vector<bj::value>& sources) {
  std::unordered_map<std::string, bj::value> index;
  for (const auto& source : sources) {
    const bj::value id = member_or_null(source, "id");
    if (!id.is_string()) return cleanup_invalid();
    // Assigning through the index lets a later source replace an earlier one with the same id;
    // emplace would keep the first.
    index[std::string(id.get_string())] = source;
  }
  return index;
}

// Checks the request before touching storage, then does the rest on one connection inside the
// gated write: revision check, plan, snapshot revisions and finally the stored proof.
Result<CleanupRoundBegun> begin_source_cleanup_round(const database::ReadyStorage& storage, const CleanupBegin& request,
                                                     const CleanupCaller& caller,
                                                     const database::InterruptCheck& check) {
  if (caller.platform.empty() || request.schema_version != 1) return cleanup_invalid();
  auto expected = catalog::parse_checkpoint_revision(request.expected_catalog_revision);
  if (!expected) return std::unexpected(expected.error());
  return database::run_gated_write<CleanupRoundBegun>(
      storage, check, database::kLongBusySeconds, [&](Connection& connection) -> Result<CleanupRoundBegun> {
        // Both calls come before the statements below that use the snapshot and round tables.
        if (auto ensured = ensure_snapshot_namespace(connection); !ensured) return std::unexpected(ensured.error());
        if (auto ensured = ensure_transport_tables(connection); !ensured) return std::unexpected(ensured.error());
        auto revision = read_catalog_view_revisions(connection);
        if (!revision) return std::unexpected(revision.error());
        // Any difference is refused, not just an older number, so the caller always plans from the
        // catalog it has seen.
        if (revision->catalog != *expected) return fail("catalog-revision-stale");
        auto plan = current_plan(connection);
        if (!plan) return std::unexpected(plan.error());
        // The values follow the field order of Round. The empty braces are its source list, which
        // the loop below fills.
        Round round{caller.runtime, caller.platform, *expected, plan->config_hash, caller.now_ms, {},
                    plan->unknown_coverage};
        for (const auto& source : plan->sources) {
          const bj::value id = member_or_null(source, "id");
          if (!id.is_string()) return cleanup_invalid();
          auto snapshot = read_snapshot_revision(connection, id.get_string());
          if (!snapshot) return std::unexpected(snapshot.error());
          round.sources.push_back({sorted_definition(source), *snapshot});
        }
        // Every round gets a new id, so holders of an earlier one are turned away once the row is
        // replaced.
        auto round_id = scan::random_hex_token();
        if (!round_id) return std::unexpected(round_id.error());
        const std::string proof = record::write_text(round);
        // The row always has singleton 1. On conflict the id, state and proof are all overwritten,
        // so the new round starts in state 0 whatever state the old one had reached.
        if (auto stored = run_statement(connection,
                                        "INSERT INTO source_cleanup_round VALUES(1,?1,0,?2) ON CONFLICT(singleton) DO "
                                        "UPDATE SET id=excluded.id,state=0,proof=excluded.proof",
                                        {std::string_view(*round_id), std::string_view(proof)});
            !stored) {
          return std::unexpected(stored.error());
        }
        return CleanupRoundBegun{1, std::move(*round_id), round.sources.size()};
      });
}

// The caller-bound checks come first and need no further reads; the plan is only made again for a
// round that passes them.
Result<Round> read_cleanup_round_proof(Connection& connection, std::string_view round_id, int state,
                                       const CleanupCaller& caller) {
  auto text = database::query_value<std::string>(
      connection, "SELECT proof FROM source_cleanup_round WHERE singleton=1 AND id=?1 AND state=?2",
      {round_id, static_cast<std::int64_t>(state)});
  // No round at all, a replaced id and a round in another state all end up here and are reported
  // as stale. Other database errors keep their storage code.
  if (!text && text.error().kind == database::SqliteFailure::Kind::NoRow) return fail("source-cleanup-round-stale");
  if (!text) return database::storage_failure(text.error());
  auto round = record::read_text<Round>(*text);
  if (!round) return cleanup_invalid();
  // A clock before the start has to be ruled out first, as the unsigned subtraction would
  // otherwise wrap to a huge age. An age of exactly 7,200,000 ms, two hours, still passes;
  // 7,200,001 is stale.
  if (round->runtime != caller.runtime || round->platform != caller.platform || caller.now_ms < round->started_ms ||
      caller.now_ms - round->started_ms > static_cast<std::uint64_t>(kCleanupRoundLifetimeMs)) {
    return fail("source-cleanup-round-stale");
  }
  auto plan = current_plan(connection);
  if (!plan) return std::unexpected(plan.error());
  auto revision = read_catalog_view_revisions(connection);
  if (!revision) return std::unexpected(revision.error());
  // The hash also covers the reviewed providers, which live in the preferences, so both values are
  // compared.
  if (revision->catalog != round->catalog_revision || plan->config_hash != round->config_hash) {
    return fail("source-cleanup-authority-changed");
  }
  return std::move(*round);
}

Result<CleanupCanceled> cancel_source_cleanup_round(const database::ReadyStorage& storage, const CleanupFinish& request,
                                                    const database::InterruptCheck& check) {
  if (request.schema_version != 1 || !is_round_id(request.round_id)) return cleanup_invalid();
  // Asked directly, because this function opens its own connection and does not go through
  // run_gated_write, which takes the check for begin.
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  auto connection = database::open_main_database(storage.root.database(), false, database::kLongBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  // Done before the delete, so canceling also works on storage where no round was ever begun.
  if (auto ensured = ensure_transport_tables(*connection); !ensured) return std::unexpected(ensured.error());
  // Matching by id leaves a newer round alone when an old one is canceled late. Deleting no row is
  // not an error in SQL.
  if (auto deleted = run_statement(*connection, "DELETE FROM source_cleanup_round WHERE id=?1",
                                   {std::string_view(request.round_id)});
      !deleted) {
    return std::unexpected(deleted.error());
  }
  return CleanupCanceled{};
}

}  // namespace zorvex::sources
