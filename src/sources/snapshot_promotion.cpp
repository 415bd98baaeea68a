/*
 * Turns a completely staged snapshot into the current snapshot of its source, within one gated
 * write. The stage is checked first, then its rows get their final entry ids, since the change
 * counts, the retention limits and the merge all compare entries by id. Only then are the stored
 * tables changed: the outgoing revision's identity counts are secured, the source row moves to the
 * next revision, missing entries are retired and staged ones merged. Transport hashes and identity
 * counts are derived from the merged entries, and the stage is deleted last, as the steps before
 * it read from it.
 */
#include "sources/snapshot_promotion.h"

#include <boost/json/array.hpp>

#include <limits>
#include <optional>
#include <string>

#include "catalog/checkpoint_revision.h"
#include "common/clock.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "sources/reconcile_counts.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Scratch tables for choosing ids: the "new" ones and the variant count rows of the stage, the
// "old" ones count stored rows and keep one id per key. They are created without IF NOT EXISTS, so
// the connection must not still hold them from an earlier promotion.
constexpr std::string_view kCreateIdentityTables =
    "CREATE TEMP TABLE source_identity_new_provider(k TEXT PRIMARY KEY,n INTEGER);"
    "CREATE TEMP TABLE source_identity_new_metadata(k TEXT PRIMARY KEY,n INTEGER);"
    "CREATE TEMP TABLE source_identity_variant(m TEXT,a TEXT,n INTEGER,PRIMARY KEY(m,a));"
    "CREATE TEMP TABLE source_identity_old_provider(k TEXT PRIMARY KEY,n INTEGER,id TEXT);"
    "CREATE TEMP TABLE source_identity_old_metadata(k TEXT PRIMARY KEY,n INTEGER,id TEXT);";

// Must name the same tables as the batch above; one left behind would make the next promotion on
// this connection fail at its create. An early error return does not reach this and leaves the
// tables to the rollback.
constexpr std::string_view kDropIdentityTables =
    "DROP TABLE source_identity_new_provider;DROP TABLE source_identity_new_metadata;"
    "DROP TABLE source_identity_variant;DROP TABLE source_identity_old_provider;"
    "DROP TABLE source_identity_old_metadata;";

// The entry upsert rewrites only rows that really change; a check result survives only while
// the address and the permission it was made under are unchanged.
constexpr std::string_view kWriteEntries =
    "INSERT INTO source_snapshot_entry(source_id,entry_id,ordinal,content_hash,address_hash,endpoint_hash,"
    "permission,provider_key,metadata_key,channel,available) SELECT ?2,entry_id,ordinal,content_hash,address_hash,"
    "endpoint_hash,?3,provider_key,metadata_key,channel,1 FROM source_snapshot_stage_entry WHERE snapshot_id=?1 "
    "ON CONFLICT(source_id,entry_id) DO UPDATE SET ordinal=excluded.ordinal,content_hash=excluded.content_hash,"
    "address_hash=excluded.address_hash,endpoint_hash=excluded.endpoint_hash,permission=excluded.permission,"
    "provider_key=excluded.provider_key,metadata_key=excluded.metadata_key,channel=excluded.channel,available=1,"
    "check_ms=CASE WHEN source_snapshot_entry.address_hash=excluded.address_hash AND "
    "source_snapshot_entry.permission=excluded.permission THEN source_snapshot_entry.check_ms ELSE NULL END,"
    "check_verdict=CASE WHEN source_snapshot_entry.address_hash=excluded.address_hash AND "
    "source_snapshot_entry.permission=excluded.permission THEN source_snapshot_entry.check_verdict ELSE NULL END,"
    "check_permission=CASE WHEN source_snapshot_entry.address_hash=excluded.address_hash AND "
    "source_snapshot_entry.permission=excluded.permission THEN source_snapshot_entry.check_permission ELSE NULL END,"
    "check_address=CASE WHEN source_snapshot_entry.address_hash=excluded.address_hash AND "
    "source_snapshot_entry.permission=excluded.permission THEN source_snapshot_entry.check_address ELSE NULL END,"
    "evidence=CASE WHEN source_snapshot_entry.address_hash=excluded.address_hash AND "
    "source_snapshot_entry.permission=excluded.permission THEN source_snapshot_entry.evidence ELSE NULL END "
    "WHERE source_snapshot_entry.content_hash<>excluded.content_hash OR "
    "source_snapshot_entry.permission<>excluded.permission OR source_snapshot_entry.ordinal<>excluded.ordinal OR "
    "source_snapshot_entry.available<>1";

// The first element of the array names the rule that made the id, so two rules fed with the same
// parts still give different ids. Equal input gives an equal id, which keeps ids stable from one
// promotion to the next.
std::string entry_id_of(const bj::array& identity) { return "source-entry-" + snapshot_digest(identity); }

// One staged row with the counts its final id is chosen by.
struct StagedIdentity {
  // The id the row was staged under. It stays the key for finding the row until the final id
  // replaces it.
  std::string staged_id;
  std::string provider_key;
  std::string metadata_key;
  std::string address_hash;
  std::string content_hash;
  // The channel as JSON text; the final id is written into it as well.
  std::string channel;
  // Stage rows with this provider key, or 0 when the key is empty.
  std::int64_t new_provider = 0;
  // Stage rows with this metadata key, the row itself included, so at least 1.
  std::int64_t new_metadata = 0;
  // Stage rows that share both the metadata key and the address hash, again at least 1.
  std::int64_t variant = 0;
  // Stored rows of the source with this provider key, retired ones included. Empty when there are
  // none.
  std::optional<std::int64_t> old_provider;
  // The smallest id among those stored rows, which identifies the entry only when their count is
  // 1.
  std::optional<std::string> old_provider_id;
  std::optional<std::int64_t> old_metadata;
  std::optional<std::string> old_metadata_id;
};

// The first rule that applies: a provider key unique in the stage, a metadata key unique in the
// stage (each keeping the stored id when exactly one stored row shares it), else the variant.
std::string final_entry_id(const StagedIdentity& row, std::string_view source_id) {
  // A provider id that is unique in the stage outranks name and address. If one stored entry has
  // "p1" and one staged row has it, the staged row takes over the stored id even when its other
  // fields changed. If two staged rows have "p1", the count is 2 and both fall through to the
  // metadata rule.
  if (!row.provider_key.empty() && row.new_provider == 1) {
    // With two stored rows under the key it is unclear which one the staged row continues, so
    // neither id is reused and one is derived from the key.
    if (row.old_provider == 1 && row.old_provider_id) return *row.old_provider_id;
    return entry_id_of(bj::array{"source-entry-provider-v1", source_id, row.provider_key});
  }
  // Reached with an empty or a repeated provider key. The same test is applied to the metadata
  // key.
  if (row.new_metadata == 1) {
    if (row.old_metadata == 1 && row.old_metadata_id) return *row.old_metadata_id;
    return entry_id_of(bj::array{"source-entry-metadata-v1", source_id, row.metadata_key});
  }
  // Two rows with one metadata key but different addresses have a variant of 1 each, and the
  // address hash is enough to part them. If they share the address too, the variant is 2 and the
  // content hash joins in. It is left out otherwise so that a mere change of content does not
  // change the id.
  const bj::value content = row.variant >= 2 ? bj::value(row.content_hash) : bj::value(nullptr);
  return entry_id_of(bj::array{"source-entry-variant-v1", source_id, row.provider_key, row.metadata_key,
                                 row.address_hash, content});
}

// Collects the whole stage before anything is updated, so that rewriting entry ids cannot disturb
// the query that is reading them. The metadata and variant joins match for each row because those
// tables were filled from the same stage. The provider and "old" joins may find nothing and are
// therefore left joins.
Result<std::vector<StagedIdentity>> read_staged_identities(Connection& connection, std::string_view stage_id) {
  auto statement = connection.prepare(
      "SELECT e.entry_id,e.provider_key,e.metadata_key,e.address_hash,e.content_hash,e.channel,coalesce(p.n,0),m.n,v.n,"
      "op.n,op.id,om.n,om.id FROM source_snapshot_stage_entry e LEFT JOIN source_identity_new_provider p ON "
      "p.k=e.provider_key JOIN source_identity_new_metadata m ON m.k=e.metadata_key JOIN source_identity_variant v ON "
      "v.m=e.metadata_key AND v.a=e.address_hash LEFT JOIN source_identity_old_provider op ON op.k=e.provider_key "
      "LEFT JOIN source_identity_old_metadata om ON om.k=e.metadata_key WHERE e.snapshot_id=?1 ORDER BY e.ordinal");
  if (!statement) return database::storage_failure(statement.error());
  if (auto bound = statement->bind_all({stage_id}); !bound) return database::storage_failure(bound.error());
  std::vector<StagedIdentity> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return database::storage_failure(step.error());
    // The end of the rows is the normal way out; an empty stage gives an empty vector.
    if (!*step) return rows;
    StagedIdentity row;
    // The readers below note a failure here instead of returning, and it is tested once after the
    // last column, before the row is kept.
    std::optional<database::SqliteFailure> failure;
    const auto text = [&](int index, std::string& out) {
      auto value = statement->column_text(index);
      if (!value) failure = value.error(); else out = std::move(*value);
    };
    const auto integer = [&](int index, std::int64_t& out) {
      auto value = statement->column_int(index);
      if (!value) failure = value.error(); else out = *value;
    };
    // A null leaves the field empty, which is how "no stored row has this key" reaches
    // final_entry_id.
    const auto optional_integer = [&](int index, std::optional<std::int64_t>& out) {
      if (statement->column_is_null(index)) return;
      std::int64_t value = 0;
      integer(index, value);
      out = value;
    };
    const auto optional_text = [&](int index, std::optional<std::string>& out) {
      if (statement->column_is_null(index)) return;
      std::string value;
      text(index, value);
      out = std::move(value);
    };
    // The indexes follow the column order of the SELECT above; a change to one needs the same
    // change to the other.
    text(0, row.staged_id);
    text(1, row.provider_key);
    text(2, row.metadata_key);
    text(3, row.address_hash);
    text(4, row.content_hash);
    text(5, row.channel);
    integer(6, row.new_provider);
    integer(7, row.new_metadata);
    integer(8, row.variant);
    optional_integer(9, row.old_provider);
    optional_text(10, row.old_provider_id);
    optional_integer(11, row.old_metadata);
    optional_text(12, row.old_metadata_id);
    if (failure) return database::storage_failure(*failure);
    rows.push_back(std::move(row));
  }
}

// Needs the tables to be absent beforehand and leaves them filled for read_staged_identities.
Result<void> fill_identity_tables(Connection& connection, std::string_view stage_id, std::string_view source_id) {
  if (auto created = map_sqlite_failed(connection.execute_batch(kCreateIdentityTables)); !created) return created;
  // Each statement takes one parameter: the stage id for the three stage counts, the source id for
  // the two stored ones. The stored counts do not filter on availability, so an entry that was
  // retired and now returns finds its old id. It also means that a retired and an available entry
  // with the same key count as 2. Empty provider keys are skipped, or entries without a provider
  // id would all look like one identity.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"INSERT INTO source_identity_new_provider SELECT provider_key,count(*) FROM source_snapshot_stage_entry "
       "WHERE snapshot_id=?1 AND provider_key<>'' GROUP BY provider_key",
       stage_id},
      {"INSERT INTO source_identity_new_metadata SELECT metadata_key,count(*) FROM source_snapshot_stage_entry "
       "WHERE snapshot_id=?1 GROUP BY metadata_key",
       stage_id},
      {"INSERT INTO source_identity_variant SELECT metadata_key,address_hash,count(*) FROM "
       "source_snapshot_stage_entry WHERE snapshot_id=?1 GROUP BY metadata_key,address_hash",
       stage_id},
      {"INSERT INTO source_identity_old_provider SELECT provider_key,count(*),min(entry_id) FROM "
       "source_snapshot_entry WHERE source_id=?1 AND provider_key<>'' GROUP BY provider_key",
       source_id},
      {"INSERT INTO source_identity_old_metadata SELECT metadata_key,count(*),min(entry_id) FROM "
       "source_snapshot_entry WHERE source_id=?1 GROUP BY metadata_key",
       source_id},
  };
  for (const auto& [sql, key] : fills) {
    if (auto filled = run_statement(connection, sql, {key}); !filled) return filled;
  }
  return {};
}

}  // namespace

// Gives the staged rows their final ids in place and answers how many rows the stage holds. The
// counting is done up front by the temporary tables, so the ids do not depend on the order in
// which rows are rewritten.
Result<std::int64_t> stage_identity_counts(Connection& connection, const SnapshotStage& stage,
                                           const database::InterruptCheck& check) {
  if (auto filled = fill_identity_tables(connection, stage.id, stage.source_id); !filled) {
    return std::unexpected(filled.error());
  }
  auto rows = read_staged_identities(connection, stage.id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Asked once per row, so a large stage can be interrupted midway.
    if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
    const std::string final_id = final_entry_id(row, stage.source_id);
    auto channel = record::read_text<bj::value>(row.channel);
    // A staged text that is not a JSON object ends the promotion, as there is nowhere to put the
    // id.
    if (!channel || !channel->is_object()) return fail("source-snapshot-invalid");
    // The id inside the channel has to equal the entry_id column. The content hash is not
    // recomputed, so taking a final id does not by itself make an entry look changed.
    channel->get_object()["id"] = final_id;
    const std::string text = canonical_text(*channel);
    if (auto updated = run_statement(connection,
                           "UPDATE source_snapshot_stage_entry SET entry_id=?3,channel=?4 WHERE snapshot_id=?1 AND "
                           "entry_id=?2",
                           {std::string_view(stage.id), std::string_view(row.staged_id), std::string_view(final_id),
                            std::string_view(text)});
        !updated) {
      return std::unexpected(updated.error());
    }
  }
  // Dropped on success so that the next promotion on this connection can create them anew.
  if (auto dropped = map_sqlite_failed(connection.execute_batch(kDropIdentityTables)); !dropped) {
    return std::unexpected(dropped.error());
  }
  return static_cast<std::int64_t>(rows->size());
}

// Replaces the source's address hashes with those of its available entries. It reads the stored
// entries, not the stage, so it has to run after the merge.
Result<void> rebuild_snapshot_transport(Connection& connection, std::string_view source_id, std::int64_t revision,
                                        const database::InterruptCheck& check) {
  if (auto created = ensure_transport_tables(connection); !created) return created;
  // Cleared as a whole, since rows of retired entries or of addresses that a channel no longer
  // lists would otherwise remain.
  if (auto cleared = run_statement(connection, "DELETE FROM source_snapshot_transport WHERE source_id=?1", {source_id});
      !cleared) {
    return cleared;
  }
  auto entries = connection.prepare(
      "SELECT entry_id,channel FROM source_snapshot_entry WHERE source_id=?1 AND available=1 ORDER BY ordinal");
  if (!entries) return database::storage_failure(entries.error());
  if (auto bound = entries->bind_all({source_id}); !bound) return database::storage_failure(bound.error());
  // Prepared once and run again for each address.
  auto insert = connection.prepare("INSERT INTO source_snapshot_transport VALUES(?1,?2,?3,?4)");
  if (!insert) return database::storage_failure(insert.error());
  while (true) {
    auto row = entries->step();
    if (!row) return database::storage_failure(row.error());
    if (!*row) break;
    if (auto checked = database::ask_check(check); !checked) return checked;
    auto entry_id = entries->column_text(0);
    auto text = entries->column_text(1);
    if (!entry_id || !text) return database::storage_failure(!entry_id ? entry_id.error() : text.error());
    auto channel = record::read_text<bj::value>(*text);
    // A channel whose urls are missing or not an array fails the rebuild. An empty array is
    // accepted and adds no rows.
    const auto* urls = channel && channel->is_object() ? channel->get_object().if_contains("urls") : nullptr;
    if (urls == nullptr || !urls->is_array()) return fail("source-cleanup-invalid");
    // Starts again at 0 for each entry, so a channel with two addresses gets ordinals 0 and 1 in
    // the order they are listed.
    std::int64_t ordinal = 0;
    for (const auto& url : urls->get_array()) {
      const std::string hash = snapshot_digest(url);
      if (auto inserted = map_sqlite_failed(database::run_prepared(
              *insert, {source_id, std::string_view(*entry_id), ordinal++, std::string_view(hash)}));
          !inserted) {
        return inserted;
      }
    }
  }
  // Written after the rows, it records which revision they belong to. The upsert keeps one state
  // row per source.
  return run_statement(connection,
             "INSERT INTO source_snapshot_transport_state VALUES(?1,?2) ON CONFLICT(source_id) DO UPDATE SET "
             "revision=excluded.revision",
             {source_id, revision});
}

Result<SourceSnapshotPromoted> promote_source_snapshot_stage(const database::ReadyStorage& storage,
                                                             const SnapshotPromote& request,
                                                             const database::InterruptCheck& check) {
  // Refused before a write is opened: retiring entries that are absent from the stage makes sense
  // only when the listing was complete.
  if (!request.completed) return fail("source-snapshot-incomplete");
  return database::run_gated_write<SourceSnapshotPromoted>(
      storage, check, database::kLongBusySeconds, [&](Connection& c) -> Result<SourceSnapshotPromoted> {
        auto stage = read_snapshot_stage(c, request.snapshot_id);
        if (!stage) return std::unexpected(stage.error());
        if (auto fresh = check_stage_freshness(c, *stage); !fresh) return std::unexpected(fresh.error());
        auto expected = catalog::parse_checkpoint_revision(request.expected_source_revision);
        if (!expected) return std::unexpected(expected.error());
        // The caller must expect the same revision as the stage was opened against, or it would
        // promote over a snapshot it has not seen.
        if (*expected != stage->expected_revision) return fail("source-snapshot-revision-stale");
        // The caller's word is not enough; the stage itself must have received its whole total.
        if (stage->next_index != stage->total) return fail("source-snapshot-incomplete");
        // These views point into the stage object, which has to stay alive until the end of the
        // lambda.
        const std::string_view stage_id = stage->id;
        const std::string_view source_id = stage->source_id;
        const std::string_view permission = stage->permission;
        // Must come before the counts below. They match staged to stored entries by id, and with
        // the provisional ids a known entry could pass for a new one.
        auto distinct = stage_identity_counts(c, *stage, check);
        if (!distinct) return std::unexpected(distinct.error());
        auto changes = map_sqlite_failed(database::count_stage_changes(c, stage_id, source_id, permission));
        if (!changes) return std::unexpected(changes.error());
        const auto [added, changed, unchanged] = *changes;
        auto removed = map_sqlite_failed(database::count_snapshot_entries_dropped(c, source_id, stage_id));
        if (!removed) return std::unexpected(removed.error());
        // Retired entries stay stored (they keep their ids for a return), so they count too.
        auto kept = map_sqlite_failed(database::read_snapshot_carry_totals(c, source_id, stage_id));
        if (!kept) return std::unexpected(kept.error());
        auto new_bytes = map_sqlite_failed(database::read_stage_new_entry_bytes(c, stage_id, source_id));
        if (!new_bytes) return std::unexpected(new_bytes.error());
        const auto [stored_rows, kept_bytes] = *kept;
        // With 100 stored rows and 7 added ones, 107 is held against the limit, no matter how many
        // of the 100 are retired. Reaching a limit exactly is allowed. The check comes before the
        // stored entries are changed.
        if (stored_rows + added > kSnapshotEntryLimit || kept_bytes + *new_bytes > kSnapshotByteLimit) {
          return fail("source-snapshot-retention-limit");
        }
        const std::int64_t current = stage->expected_revision;
        // Revision 0 means that no snapshot was promoted before, so there is nothing to count.
        if (current > 0) {
          // The last chance to count the outgoing revision: its entries are overwritten below, and
          // counts are built only for the revision that is current. A manifest activated from it
          // may still need them. If they are complete already, this does no more than prune.
          if (auto counted = update_reconcile_counts(c, source_id, current, check); !counted) {
            return std::unexpected(counted.error());
          }
        }
        // Tested before the addition, because overflowing a signed integer is undefined behaviour.
        if (current == std::numeric_limits<std::int64_t>::max()) return fail("source-snapshot-invalid");
        const std::int64_t next = current + 1;
        const std::string definition = canonical_text(stage->definition);
        // The revision has to move before the second update_reconcile_counts call, which refuses a
        // revision other than the stored one.
        if (auto written = run_statement(c,
                               "INSERT INTO source_snapshot_source VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(source_id) "
                               "DO UPDATE SET revision=excluded.revision,definition=excluded.definition,"
                               "permission=excluded.permission,platform=excluded.platform,profile=excluded.profile,"
                               "refreshed_ms=excluded.refreshed_ms",
                               {source_id, next, std::string_view(definition), permission,
                                std::string_view(stage->platform), std::string_view(stage->profile), unix_time_ms()});
            !written) {
          return std::unexpected(written.error());
        }
        // Entries whose id is not in the stage are marked and not deleted, so they keep their ids.
        // One that returns later is written again by the merge even if its content is the same,
        // because the merge also selects rows that are not available.
        if (auto retired = run_statement(c,
                               "UPDATE source_snapshot_entry SET available=0 WHERE source_id=?1 AND available=1 AND NOT "
                               "EXISTS(SELECT 1 FROM source_snapshot_stage_entry n WHERE n.snapshot_id=?2 AND "
                               "n.entry_id=source_snapshot_entry.entry_id)",
                               {source_id, stage_id});
            !retired) {
          return std::unexpected(retired.error());
        }
        // The order of the arguments follows ?1, ?2 and ?3 in the statement: stage, source,
        // permission.
        if (auto written = run_statement(c, kWriteEntries, {stage_id, source_id, permission}); !written) {
          return std::unexpected(written.error());
        }
        if (auto rebuilt = rebuild_snapshot_transport(c, source_id, next, check); !rebuilt) {
          return std::unexpected(rebuilt.error());
        }
        // Counts the merged entries as the new revision. The prune that follows drops the outgoing
        // coverage unless a sealed activated manifest still refers to it.
        if (auto counted = update_reconcile_counts(c, source_id, next, check); !counted) {
          return std::unexpected(counted.error());
        }
        // Kept until here because the change counts, the retirement and the merge read the staged
        // rows.
        if (auto deleted = run_statement(c, "DELETE FROM source_snapshot_stage WHERE id=?1", {stage_id}); !deleted) {
          return std::unexpected(deleted.error());
        }
        const auto count = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
        // Filled by position, so the order must match the struct. The last two values split the
        // stage's total: with a total of 10 and 8 rows in the stage they are 2 and 8.
        return SourceSnapshotPromoted{1,
                                      true,
                                      stage->source_id,
                                      std::to_string(next),
                                      count(added),
                                      count(changed),
                                      count(unchanged),
                                      count(*removed),
                                      count(stage->total - *distinct),
                                      count(*distinct)};
      });
}

}  // namespace zorvex::sources
