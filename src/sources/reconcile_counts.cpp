/*
 * Counts, for a snapshot revision of a source, how many available entries share an identity
 * digest, and answers from those counts whether a candidate's identity is unique or ambiguous.
 * Building scans the snapshot page by page, adds up the counts and writes a coverage row last,
 * which marks the revision as fully counted. Pruning drops coverage first and then the counts left
 * without it, sparing revisions that an active manifest still refers to. The candidate check ties
 * candidates to activated revisions, builds missing counts where the revision is still current and
 * returns the stored numbers.
 */
#include "sources/reconcile_counts.h"

#include <boost/json/array.hpp>

#include <optional>
#include <utility>

#include "catalog/checkpoint_revision.h"
#include "catalog/text_folding.h"
#include "common/record.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Must equal the LIMIT in the query of `count_entries`: a page with fewer rows than this ends the
// scan, so a larger value here would stop it after the first page.
constexpr std::int64_t kPageRows = 64;
// The most candidates one call of `check_snapshot_reconcile_counts` accepts.
constexpr std::size_t kWindowLimit = 64;
// The two kinds share one table, and `kind` is part of its primary key, so a provider digest and a
// metadata digest are counted apart. The schema admits just these two values.
constexpr std::int64_t kProviderKind = 0;
constexpr std::int64_t kMetadataKind = 1;

// Shared by first creation and by the upgrade from schema version 1. A coverage row says that the
// counts of its (source, revision) are complete, which also holds for a snapshot with no available
// entries: it has coverage with entry_count 0 and no count rows. The length check fits the 32
// bytes of a SHA-256 digest.
constexpr std::string_view kCreateCounts =
    "CREATE TABLE source_reconcile_count_namespace(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "schema_version INTEGER NOT NULL CHECK(schema_version=2));\n"
    "INSERT INTO source_reconcile_count_namespace VALUES(1,2);\n"
    "CREATE TABLE source_reconcile_count(source_id TEXT NOT NULL,revision INTEGER NOT NULL CHECK(revision>0),"
    "kind INTEGER NOT NULL CHECK(kind IN(0,1)),key BLOB NOT NULL CHECK(length(key)=32),"
    "n INTEGER NOT NULL CHECK(n IN(1,2)),PRIMARY KEY(source_id,revision,kind,key)) WITHOUT ROWID;\n"
    "CREATE TABLE source_reconcile_count_coverage(source_id TEXT NOT NULL,revision INTEGER NOT NULL "
    "CHECK(revision>0),entry_count INTEGER NOT NULL CHECK(entry_count BETWEEN 0 AND 100000),"
    "key_version INTEGER NOT NULL CHECK(key_version=1),PRIMARY KEY(source_id,revision)) WITHOUT ROWID;";

std::unexpected<Error> ambiguity_invalid() { return fail("source-snapshot-ambiguity-invalid"); }

Result<bool> has_table(Connection& connection, std::string_view name) {
  return map_sqlite_failed(database::table_exists(connection, name));
}

// An empty or non-string `providerId` counts as none.
bool has_provider_id(const bj::value& channel) {
  const bj::value provider = member_or_null(channel, "providerId");
  return provider.is_string() && !provider.get_string().empty();
}

IdentityKey digest_of(const bj::value& value) { return sha256(canonical_text(value)); }

database::Blob blob_of(const IdentityKey& key) { return database::Blob{{key.begin(), key.end()}}; }

// The count rows of one key; the insert saturates at 2 ("two or more").
Result<void> count_key(Connection& connection, std::string_view source_id, std::int64_t revision, std::int64_t kind,
                       const IdentityKey& key) {
  // For one key the stored n runs 1, then min(2,1+1)=2, then min(2,2+1)=2, so the CHECK on n holds
  // however often the key recurs. Since an existing row is raised, rows left from an earlier
  // attempt have to be deleted before a recount.
  return run_statement(connection,
                       "INSERT INTO source_reconcile_count(source_id,revision,kind,key,n) VALUES(?1,?2,?3,?4,1) "
                       "ON CONFLICT(source_id,revision,kind,key) DO UPDATE SET n=min(2,source_reconcile_count.n+1)",
                       {source_id, revision, kind, blob_of(key)});
}

// An empty optional means the revision has no coverage row; a database failure stays an error, so
// the caller can build what is absent without mistaking a failed read for it.
Result<std::optional<std::int64_t>> coverage_key_version(Connection& connection, std::string_view source_id,
                                                         std::int64_t revision) {
  auto version = database::query_value<std::int64_t>(
      connection, "SELECT key_version FROM source_reconcile_count_coverage WHERE source_id=?1 AND revision=?2",
      {source_id, revision});
  if (!version && version.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<std::int64_t>();
  if (!version) return database::storage_failure(version.error());
  return std::optional<std::int64_t>(*version);
}

// The revision the source's snapshot has now, or an empty optional when the source has no snapshot
// row.
Result<std::optional<std::int64_t>> current_revision(Connection& connection, std::string_view source_id) {
  auto revision = database::query_value<std::int64_t>(
      connection, "SELECT revision FROM source_snapshot_source WHERE source_id=?1", {source_id});
  if (!revision && revision.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<std::int64_t>();
  if (!revision) return database::storage_failure(revision.error());
  return std::optional<std::int64_t>(*revision);
}

// Counts every available entry of (source, revision), a page of 64 rows at a time.
Result<std::int64_t> count_entries(Connection& connection, std::string_view source_id, std::int64_t revision,
                                   const database::InterruptCheck& check) {
  // Pages continue after the last ordinal seen instead of using an offset. The query has no
  // revision condition: it reads whatever entries the source holds now, so the counts may be filed
  // under `revision` only if that is the current one, which `update_reconcile_counts` checks
  // first.
  auto page = connection.prepare(
      "SELECT ordinal,channel FROM source_snapshot_entry WHERE source_id=?1 AND available=1 AND ordinal>?2 "
      "ORDER BY ordinal LIMIT 64");
  if (!page) return database::storage_failure(page.error());
  // Below the first possible ordinal, so that `ordinal>?2` lets an entry with ordinal 0 through.
  std::int64_t last = -1;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  while (true) {
    if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
    if (auto bound = page->bind_all({source_id, last}); !bound) return database::storage_failure(bound.error());
    std::int64_t rows = 0;
    while (true) {
      auto row = page->step();
      if (!row) return database::storage_failure(row.error());
      if (!*row) break;
      ++rows;
      // Asked for each row as well as each page, so a long count can be interrupted midway. The
      // counts written up to then have no coverage row and are cleared by the next build.
      if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
      auto ordinal = page->column_int(0);
      auto text = page->column_text(1);
      if (!ordinal || !text) return database::storage_failure(!ordinal ? ordinal.error() : text.error());
      // Checked before the text is parsed: an ordinal has to rise strictly and stay within its
      // maximum, and the channel text within its size limit.
      if (*ordinal > kSnapshotOrdinalMax || *ordinal <= last ||
          text->size() > kChannelTextLimit) {
        return ambiguity_invalid();
      }
      last = *ordinal;
      ++count;
      // Each entry is charged one byte on top of its text: texts of 10 and 20 bytes add up to 32.
      bytes += static_cast<std::int64_t>(text->size()) + 1;
      if (count > kSnapshotEntryLimit || bytes > kSnapshotByteLimit) return fail("source-snapshot-ambiguity-too-large");
      auto channel = record::read_text<bj::value>(*text);
      if (!channel) return ambiguity_invalid();
      const bj::value owner = member_or_null(*channel, "sourceId");
      // The digests include the channel's own `sourceId`, so an entry naming another source would
      // be counted under keys that no candidate of this source can match.
      if (!owner.is_string() || owner.get_string() != source_id) return ambiguity_invalid();
      auto keys = source_identity_digests(*channel);
      if (!keys) return std::unexpected(keys.error());
      // Entries without a provider id get no provider count; otherwise they would all share one
      // key and look like duplicates of each other.
      if (keys->has_provider) {
        if (auto counted = count_key(connection, source_id, revision, kProviderKind, keys->provider); !counted) {
          return std::unexpected(counted.error());
        }
      }
      if (auto counted = count_key(connection, source_id, revision, kMetadataKind, keys->metadata); !counted) {
        return std::unexpected(counted.error());
      }
    }
    // The statement is bound again with the new `last` on the next turn, which SQLite allows only
    // after a reset.
    if (auto reset = page->reset(); !reset) return database::storage_failure(reset.error());
    // A short page is the last one. With 128 entries the pages hold 64, 64 and 0 rows, so a full
    // final page costs one more empty query; a source without available entries returns 0 at once.
    if (rows < kPageRows) return count;
  }
}

}  // namespace

// Has to run before any query on the count tables. It creates them when absent, leaves schema
// version 2 alone, upgrades version 1 and refuses every other version without touching the tables.
Result<void> ensure_reconcile_count_namespace(Connection& connection) {
  auto exists = has_table(connection, "source_reconcile_count_namespace");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return map_sqlite_failed(connection.execute_batch(kCreateCounts));
  auto version = map_sqlite_failed(database::query_value<std::int64_t>(
      connection, "SELECT schema_version FROM source_reconcile_count_namespace WHERE singleton=1"));
  if (!version) return std::unexpected(version.error());
  if (*version == 2) return {};
  if (*version != 1) return fail("source-snapshot-count-version-unsupported");
  // Version 1 kept one coverage row per source and its counts without a revision: only the
  // coverage that still matches the current revision and entry count survives, filed under it.
  for (const std::string_view batch :
       {std::string_view("ALTER TABLE source_reconcile_count RENAME TO source_reconcile_count_v1;"
                         "ALTER TABLE source_reconcile_count_coverage RENAME TO source_reconcile_count_coverage_v1;"
                         "DROP TABLE source_reconcile_count_namespace;"),
        kCreateCounts,
        std::string_view(
            "INSERT INTO source_reconcile_count_coverage SELECT v.source_id,v.revision,v.entry_count,v.key_version "
            "FROM source_reconcile_count_coverage_v1 v JOIN source_snapshot_source s ON s.source_id=v.source_id AND "
            "s.revision=v.revision WHERE v.key_version=1 AND v.entry_count=(SELECT count(*) FROM "
            "source_snapshot_entry e WHERE e.source_id=v.source_id AND e.available=1);"
            "INSERT INTO source_reconcile_count SELECT k.source_id,v.revision,k.kind,k.key,k.n FROM "
            "source_reconcile_count_v1 k JOIN source_reconcile_count_coverage v ON v.source_id=k.source_id;"
            "DROP TABLE source_reconcile_count_v1;DROP TABLE source_reconcile_count_coverage_v1;")}) {
    // The order of the batches matters. Renaming frees the table names for `kCreateCounts`; then
    // coverage is copied before the counts, because the counts take their revision from the new
    // coverage table and those of a source whose coverage was not carried over are left behind.
    // The old tables are dropped last, and the first failing batch ends the upgrade.
    if (auto ran = map_sqlite_failed(connection.execute_batch(batch)); !ran) return ran;
  }
  return {};
}

// Builds the keys for both sides: `count_entries` stores them and
// `check_snapshot_reconcile_counts` looks them up. Any change to what is hashed makes stored
// counts unfindable, so it would need a new key version. Name and category must be strings, or the
// channel is rejected.
Result<IdentityDigests> source_identity_digests(const bj::value& channel) {
  const bj::value name = member_or_null(channel, "name");
  const bj::value category = member_or_null(channel, "category");
  if (!name.is_string() || !category.is_string()) return fail("scan-resume-reconcile-invalid");
  const bj::value source_id = member_or_null(channel, "sourceId");
  const bj::value provider = member_or_null(channel, "providerId");
  IdentityDigests digests;
  // Computed even without a usable provider id; callers must look at `has_provider` before using
  // it.
  digests.provider = digest_of(bj::array{source_id, provider});
  digests.has_provider = has_provider_id(channel);
  // A null provider is hashed as "", so a channel with a null provider and one with an empty one
  // get the same metadata digest if the other parts agree.
  const bj::value provider_text = provider.is_null() ? bj::value("") : provider;
  // NFKC folds compatibility forms: a name in full-width letters and the same name in ASCII
  // letters give one digest. Letter case is left as it is, so "News" and "NEWS" stay different.
  digests.metadata = digest_of(bj::array{source_id, provider_text, catalog::nfkc_normalize(name.get_string()),
                                           catalog::nfkc_normalize(category.get_string())});
  return digests;
}

// Makes sure the current revision of a source is counted, then prunes the older ones. Calling it
// again for a covered revision does not scan the entries a second time.
Result<void> update_reconcile_counts(Connection& connection, std::string_view source_id, std::int64_t revision,
                                     const database::InterruptCheck& check) {
  if (auto checked = database::ask_check(check); !checked) return checked;
  if (auto ensured = ensure_reconcile_count_namespace(connection); !ensured) return ensured;
  auto current = current_revision(connection, source_id);
  if (!current) return std::unexpected(current.error());
  // A source without a snapshot, a revision other than the current one and a revision below 1 are
  // all refused as stale, since the entries at hand belong to the current revision alone.
  if (!*current || **current != revision || revision < 1) return fail("source-snapshot-revision-stale");
  auto covered = map_sqlite_failed(database::query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM source_reconcile_count_coverage WHERE source_id=?1 AND revision=?2 AND "
      "key_version=1)",
      {source_id, revision}));
  if (!covered) return std::unexpected(covered.error());
  if (*covered) return prune_reconcile_coverage(connection, source_id, revision);
  // Without this, rows of an interrupted count would be added to: a key left at n=1 would become 2
  // and a unique entry would look ambiguous.
  if (auto cleared = map_sqlite_failed(database::execute_with_params(
          connection, "DELETE FROM source_reconcile_count WHERE source_id=?1 AND revision=?2", {source_id, revision}));
      !cleared) {
    return std::unexpected(cleared.error());
  }
  auto count = count_entries(connection, source_id, revision, check);
  if (!count) return std::unexpected(count.error());
  if (auto checked = database::ask_check(check); !checked) return checked;
  // Written after all entries are counted, because later calls take this row as proof that the
  // counts are complete and skip the scan.
  if (auto covered_now = map_sqlite_failed(database::execute_with_params(
          connection,
          "INSERT INTO source_reconcile_count_coverage(source_id,revision,entry_count,key_version) "
          "VALUES(?1,?2,?3,1)",
          {source_id, revision, *count}));
      !covered_now) {
    return std::unexpected(covered_now.error());
  }
  // Has to follow the coverage insert: pruning deletes counts that have no coverage row, which
  // would include the ones just made.
  return prune_reconcile_coverage(connection, source_id, revision);
}

// Keeps the coverage of `revision` and of revisions still used by an activation row whose manifest
// is in state 1. If `revision` is 7 and such a row names "5", coverage of 5 and 7 stays while 6
// goes.
Result<void> prune_reconcile_coverage(Connection& connection, std::string_view source_id, std::int64_t revision) {
  auto activation = has_table(connection, "source_activation_row");
  if (!activation) return std::unexpected(activation.error());
  // The longer statement names `source_activation_row`, which SQLite could not prepare if the
  // table were absent; without activations no older revision is in use. The cast is needed because
  // activation rows hold the revision as text.
  const std::string_view prune =
      *activation
          ? "DELETE FROM source_reconcile_count_coverage WHERE source_id=?1 AND revision<>?2 AND NOT EXISTS(SELECT 1 "
            "FROM source_activation_row a JOIN scan_manifest m ON m.id=a.manifest_id WHERE a.source_id=?1 AND "
            "a.source_revision=CAST(source_reconcile_count_coverage.revision AS TEXT) AND m.state=1)"
          : "DELETE FROM source_reconcile_count_coverage WHERE source_id=?1 AND revision<>?2";
  if (auto pruned = map_sqlite_failed(database::execute_with_params(connection, prune, {source_id, revision}));
      !pruned) {
    return std::unexpected(pruned.error());
  }
  // Runs after the coverage delete, since it finds the counts to drop by their missing coverage
  // row.
  return run_statement(connection,
                       "DELETE FROM source_reconcile_count WHERE source_id=?1 AND NOT EXISTS(SELECT 1 FROM "
                       "source_reconcile_count_coverage v WHERE v.source_id=source_reconcile_count.source_id AND "
                       "v.revision=source_reconcile_count.revision)",
                       {source_id});
}

// Returns no list: it prunes the counts of each source in the snapshot table down to its current
// revision and those in use. With no snapshot namespace it ends early and does not create the
// count tables.
Result<void> list_snapshot_revisions(Connection& connection) {
  auto exists = has_table(connection, "source_snapshot_namespace");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  if (auto ensured = ensure_reconcile_count_namespace(connection); !ensured) return ensured;
  auto statement = connection.prepare("SELECT source_id,revision FROM source_snapshot_source ORDER BY source_id");
  if (!statement) return database::storage_failure(statement.error());
  // The pairs are gathered first, so the deletes start only once the select has run to its end.
  std::vector<std::pair<std::string, std::int64_t>> revisions;
  while (true) {
    auto row = statement->step();
    if (!row) return ambiguity_invalid();
    if (!*row) break;
    auto source_id = statement->column_text(0);
    auto revision = statement->column_int(1);
    if (!source_id || !revision) return ambiguity_invalid();
    revisions.emplace_back(std::move(*source_id), *revision);
  }
  for (const auto& [source_id, revision] : revisions) {
    if (auto pruned = prune_reconcile_coverage(connection, source_id, revision); !pruned) return pruned;
  }
  return {};
}

// True when the manifest is in state 1, has an activation row for this source at this revision,
// and the counts of that revision are covered with key version 1. It lets the check rely on a
// revision that is no longer current.
Result<bool> activation_uses_coverage(Connection& connection, std::string_view manifest_id, std::string_view source_id,
                                      std::int64_t revision) {
  if (auto ensured = ensure_reconcile_count_namespace(connection); !ensured) return std::unexpected(ensured.error());
  const std::string revision_text = std::to_string(revision);
  return map_sqlite_failed(database::query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM source_activation_row a JOIN scan_manifest m ON m.id=a.manifest_id JOIN "
      "source_reconcile_count_coverage v ON v.source_id=a.source_id AND CAST(v.revision AS TEXT)=a.source_revision "
      "WHERE a.manifest_id=?1 AND a.source_id=?2 AND a.source_revision=?3 AND m.state=1 AND v.key_version=1)",
      {manifest_id, source_id, std::string_view(revision_text)}));
}

// Returns, for the identity keys of the candidates, 1 for a key found once in the activated
// snapshot and 2 for one found more often. Empty maps mean there is nothing to compare: no
// candidates, no activation table, no matching manifest in state 1, or a manifest without
// activation rows. A missing or stale count is an error and is not passed off as empty maps.
Result<ReconcileCountMaps> check_snapshot_reconcile_counts(Connection& connection, const bj::value& plan,
                                                           const std::vector<ReconcileCandidate>& candidates,
                                                           const database::InterruptCheck& step) {
  if (auto checked = database::ask_check(step); !checked) return std::unexpected(checked.error());
  if (candidates.size() > kWindowLimit) return ambiguity_invalid();
  ReconcileCountMaps maps;
  if (candidates.empty()) return maps;
  auto activation = has_table(connection, "source_activation_row");
  if (!activation) return std::unexpected(activation.error());
  if (!*activation) return maps;
  const bj::value job_id = member_or_null(plan, "jobId");
  const bj::value review_digest = member_or_null(plan, "reviewDigest");
  if (!job_id.is_string() || !review_digest.is_string()) return ambiguity_invalid();
  // Two rows are enough to tell a single match from an ambiguous one, which is refused below.
  auto ids = connection.prepare("SELECT id FROM scan_manifest WHERE job_id=?1 AND review_digest=?2 AND state=1 LIMIT 2");
  if (!ids) return database::storage_failure(ids.error());
  if (auto bound = ids->bind_all({std::string_view(job_id.get_string()), std::string_view(review_digest.get_string())});
      !bound) {
    return ambiguity_invalid();
  }
  std::vector<std::string> manifests;
  while (true) {
    auto row = ids->step();
    if (!row) return ambiguity_invalid();
    if (!*row) break;
    auto id = ids->column_text(0);
    if (!id) return ambiguity_invalid();
    manifests.push_back(std::move(*id));
  }
  if (manifests.size() > 1) return ambiguity_invalid();
  if (manifests.empty()) return maps;
  const std::string& manifest = manifests.front();
  auto activated = map_sqlite_failed(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM source_activation_row WHERE manifest_id=?1)",
      {std::string_view(manifest)}));
  if (!activated) return std::unexpected(activated.error());
  if (!*activated) return maps;

  std::map<std::string, std::string> revisions;  // source id → revision text, in id order
  // First pass: ties each candidate to its activation row through its original index, gathers the
  // revision of each source and enters the keys that need a count.
  for (const auto& candidate : candidates) {
    if (auto checked = database::ask_check(step); !checked) return std::unexpected(checked.error());
    auto row = map_sqlite_failed(database::query_row<std::string, std::string>(
        connection, "SELECT source_id,source_revision FROM source_activation_row WHERE manifest_id=?1 AND ordinal=?2",
        {std::string_view(manifest), static_cast<std::int64_t>(candidate.original_index)}));
    if (!row) return std::unexpected(row.error());
    const auto& [source_id, revision_text] = *row;
    const bj::value metadata = candidate.metadata != nullptr ? *candidate.metadata : bj::value(nullptr);
    const bj::value channel = member_or_null(metadata, "channel");
    const bj::value channel_source = member_or_null(channel, "sourceId");
    const bj::value metadata_source = member_or_null(metadata, "sourceId");
    // The source is named in the activation row, in the metadata and in the channel inside it. All
    // three must agree, because the second pass picks candidates by the metadata's source while
    // the digests use the channel's.
    if (!channel_source.is_string() || channel_source.get_string() != source_id || !metadata_source.is_string() ||
        metadata_source.get_string() != source_id) {
      return ambiguity_invalid();
    }
    auto [seen, inserted] = revisions.emplace(source_id, revision_text);
    // `emplace` keeps the first revision, so candidates of one source activated at "5" and at "6"
    // are refused: a source is counted at one revision per call.
    if (!inserted && seen->second != revision_text) return ambiguity_invalid();
    auto keys = source_identity_digests(channel);
    if (!keys) return std::unexpected(keys.error());
    // 0 stands for "not looked up yet"; stored counts are 1 or 2, so a 0 left at the end shows a
    // key that was missed. Candidates sharing a key share the slot.
    if (keys->has_provider) maps.provider.emplace(keys->provider, 0);
    maps.metadata.emplace(keys->metadata, 0);
  }
  if (auto ensured = ensure_reconcile_count_namespace(connection); !ensured) return std::unexpected(ensured.error());
  // Second pass: settles for each source whether its counts can be used, building them if need be,
  // and then fills in the numbers.
  for (const auto& [source_id, revision_text] : revisions) {
    if (auto checked = database::ask_check(step); !checked) return std::unexpected(checked.error());
    auto current = current_revision(connection, source_id);
    if (!current) return std::unexpected(current.error());
    auto activated_at = catalog::parse_checkpoint_revision(revision_text);
    if (!activated_at) return std::unexpected(activated_at.error());
    auto coverage = coverage_key_version(connection, source_id, *activated_at);
    if (!coverage) return std::unexpected(coverage.error());
    // While the activated revision is still the current one, its entries are there to be counted,
    // so absent coverage is built on the spot.
    if (*current && **current == *activated_at) {
      if (!*coverage) {
        if (auto built = update_reconcile_counts(connection, source_id, *activated_at, step); !built) {
          return std::unexpected(built.error());
        }
      } else if (**coverage != 1) {
        return fail("source-snapshot-count-coverage-stale");
      }
    } else {
      // The snapshot is no longer at the activated revision, so its entries cannot be counted
      // again. Only counts kept from before will do: activated at 5 with 6 now current passes if
      // coverage of 5 was spared by pruning, and fails as stale otherwise.
      bool kept = false;
      if (*coverage && **coverage == 1) {
        auto uses = activation_uses_coverage(connection, manifest, source_id, *activated_at);
        if (!uses) return std::unexpected(uses.error());
        kept = *uses;
      }
      if (!kept) return fail("source-snapshot-revision-stale");
    }
    for (const auto& candidate : candidates) {
      const bj::value metadata = candidate.metadata != nullptr ? *candidate.metadata : bj::value(nullptr);
      const bj::value owner = member_or_null(metadata, "sourceId");
      // Each source goes through the whole candidate list and takes just its own; with at most 64
      // candidates, and so at most 64 sources, that is 4096 turns at worst.
      if (!owner.is_string() || owner.get_string() != source_id) continue;
      if (auto checked = database::ask_check(step); !checked) return std::unexpected(checked.error());
      const bj::value channel = member_or_null(metadata, "channel");
      auto keys = source_identity_digests(channel);
      if (!keys) return std::unexpected(keys.error());
      const auto lookup = [&](std::int64_t kind, const IdentityKey& key, IdentityCounts& into) -> Result<void> {
        auto n = database::query_value<std::int64_t>(
            connection,
            "SELECT n FROM source_reconcile_count WHERE source_id=?1 AND revision=?2 AND kind=?3 AND key=?4",
            {std::string_view(source_id), *activated_at, kind, blob_of(key)});
        // Coverage says every entry was counted, so a key without a row means the candidate's
        // identity is not among the available entries of that revision. That is reported as stale,
        // not as a count of 0.
        if (!n && n.error().kind == database::SqliteFailure::Kind::NoRow) return fail("source-snapshot-revision-stale");
        if (!n) return database::storage_failure(n.error());
        if (*n != 1 && *n != 2) return fail("source-snapshot-revision-stale");
        into[key] = *n;
        return {};
      };
      if (keys->has_provider) {
        if (auto found = lookup(kProviderKind, keys->provider, maps.provider); !found) {
          return std::unexpected(found.error());
        }
      }
      if (auto found = lookup(kMetadataKind, keys->metadata, maps.metadata); !found) {
        return std::unexpected(found.error());
      }
    }
  }
  // Confirms that each key entered in the first pass received its number, so a caller never sees
  // the placeholder 0 as a result.
  for (const auto* map : {&maps.provider, &maps.metadata}) {
    for (const auto& [key, n] : *map) {
      if (n == 0) return fail("source-snapshot-revision-stale");
    }
  }
  if (auto checked = database::ask_check(step); !checked) return std::unexpected(checked.error());
  return maps;
}

}  // namespace zorvex::sources
