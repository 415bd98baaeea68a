/*
 * Stores scan manifests in SQLite and decides whether a stored one may still be used. A request
 * meets the checks in a fixed order: its expected revisions against the caller's authority, for
 * reads and lookups the tie to the saved checkpoint, then the manifest row, then the authority
 * kept in that row. Rows become a StoredManifest in read_manifest_state, which enforces the size
 * limits, and its revision stays text because requests are matched by spelling. Sealing first
 * walks the stored pages and later runs a guarded UPDATE that refuses if the row has moved since
 * it was read. SQLite failures become manifest codes through manifest_storage_failure.
 */
#include "scan/manifest_store.h"

#include <limits>

#include "catalog/checkpoint_revision.h"
#include "common/hex.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::execute_with_params;
using database::query_row;
using database::query_value;

// Equals 4 MiB (4 * 1024 * 1024). The length is tested before parsing, so an oversized authority
// is refused without building a JSON tree.
constexpr std::size_t kAuthorityTextLimit = 4'194'304;

// The child tables refer to scan_manifest with ON DELETE CASCADE, so the deletions below touch the
// parent row alone. SQLite honours that only while foreign key enforcement is on for the
// connection. IF NOT EXISTS lets the batch run again on a database that already has the tables.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS scan_manifest_namespace(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "schema_version INTEGER NOT NULL CHECK(schema_version=1),namespace TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS scan_manifest(id TEXT PRIMARY KEY,job_id TEXT NOT NULL,review_digest TEXT NOT NULL,"
    "revision INTEGER NOT NULL,state INTEGER NOT NULL CHECK(state IN(0,1)),created_at INTEGER NOT NULL,seed TEXT NOT "
    "NULL,authority TEXT NOT NULL,candidate_count INTEGER NOT NULL,next_index INTEGER NOT NULL,url_bytes INTEGER NOT "
    "NULL,cipher_bytes INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS scan_manifest_candidate(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON "
    "DELETE CASCADE,ordinal INTEGER NOT NULL,metadata TEXT NOT NULL,PRIMARY KEY(manifest_id,ordinal));"
    "CREATE TABLE IF NOT EXISTS scan_manifest_page(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON DELETE "
    "CASCADE,start_index INTEGER NOT NULL,item_count INTEGER NOT NULL,binding TEXT NOT NULL,plain_hash TEXT NOT "
    "NULL,ciphertext BLOB NOT NULL,PRIMARY KEY(manifest_id,start_index));"
    "CREATE TABLE IF NOT EXISTS scan_manifest_category(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON "
    "DELETE CASCADE,ordinal INTEGER NOT NULL,contents TEXT NOT NULL,PRIMARY KEY(manifest_id,ordinal));"
    "CREATE TABLE IF NOT EXISTS scan_manifest_replacement(manifest_id TEXT PRIMARY KEY REFERENCES scan_manifest(id) "
    "ON DELETE CASCADE,prior_job_id TEXT,prior_review_digest TEXT,catalog_revision INTEGER NOT NULL,"
    "checkpoint_revision INTEGER NOT NULL,allow_unfinished INTEGER NOT NULL CHECK(allow_unfinished IN(0,1)));";

// Accepts 1 to 128 ASCII letters, digits, '-' or '_'; "a.b" fails on its dot. Explicit ranges keep
// the answer independent of the locale.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Callers probe before querying an optional table, because a SELECT on a missing table would come
// back as a storage failure and could not be told from real trouble.
Result<bool> has_table(Connection& connection, std::string_view name) {
  auto exists = database::table_exists(connection, name);
  if (!exists) return manifest_storage_failure(exists);
  return *exists;
}

// Makes several reads that must describe the same moment, so a transaction has to be open already;
// check_manifest_replacement sees to that. A manifest without a replacement row passes, as it has
// nothing recorded to compare.
Result<void> replacement_in_transaction(Connection& connection, std::string_view id,
                                        const ManifestAuthority& authority) {
  auto exists = has_table(connection, "scan_manifest_replacement");
  // A failed probe is passed on, while a missing table counts as success.
  if (!exists || !*exists) return exists ? Result<void>{} : std::unexpected(exists.error());
  auto row = query_row<std::optional<std::string>, std::optional<std::string>, std::int64_t, std::int64_t>(
      connection,
      "SELECT prior_job_id,prior_review_digest,catalog_revision,checkpoint_revision FROM scan_manifest_replacement "
      "WHERE manifest_id=?1",
      {id});
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return {};
    return manifest_storage_failure(row);
  }
  const auto& [prior_job, prior_review, catalog, checkpoint] = *row;
  // The recorded integers go through the same text check as a request's revisions, so both yield
  // the same codes. A recorded catalog revision of 1 against a current 0 gives
  // "catalog-revision-stale".
  if (auto expected = check_expected_revisions(authority, std::to_string(catalog), std::to_string(checkpoint));
      !expected) {
    return expected;
  }
  // A replacement row presupposes scan_checkpoint with its singleton row, so a missing one is a
  // storage failure here. NULL contents give a NULL digest, which matches a manifest begun when
  // nothing was saved.
  auto current = query_row<std::optional<std::string>, std::optional<std::string>>(
      connection,
      "SELECT job_id,CASE WHEN contents IS NULL THEN NULL ELSE json_extract(contents,'$.reviewDigest') END FROM "
      "scan_checkpoint WHERE singleton=1");
  if (!current) return manifest_storage_failure(current);
  // Two empty optionals are equal and an empty one differs from any value. A manifest begun with
  // no prior job therefore goes stale once the checkpoint belongs to a job.
  if (std::get<0>(*current) != prior_job || std::get<1>(*current) != prior_review) {
    return fail("scan-checkpoint-job-stale");
  }
  auto activations = has_table(connection, "source_activation_row");
  if (!activations) return std::unexpected(activations.error());
  if (*activations) {
    // The LEFT JOIN keeps activation rows whose source has vanished; their NULL revision counts as
    // changed. Both sides are cast to text, so an integer 5 equals a stored '5' whatever the
    // column types, and IS NOT gives a definite answer even when one side is NULL.
    auto changed = query_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM source_activation_row a LEFT JOIN source_snapshot_source s ON "
        "s.source_id=a.source_id WHERE a.manifest_id=?1 AND (s.revision IS NULL OR CAST(s.revision AS TEXT) IS NOT "
        "CAST(a.source_revision AS TEXT)))",
        {id});
    if (!changed) return manifest_storage_failure(changed);
    if (*changed) return fail("source-snapshot-revision-stale");
  }
  return {};
}

}  // namespace

ManifestState StoredManifest::reply() const {
  ManifestState out;
  out.manifest_id = id;
  // std::stoll throws on text that is not a number, so this relies on revision having been written
  // by std::to_string in read_manifest_state. The unsigned casts likewise rely on the negative
  // values refused there.
  out.manifest_revision = {static_cast<std::uint64_t>(std::stoll(revision))};
  out.job_id = job_id;
  out.review_digest = review_digest;
  out.candidate_count = static_cast<std::uint64_t>(candidate_count);
  out.next_index = static_cast<std::uint64_t>(next_index);
  return out;
}

Error manifest_storage_error(const database::SqliteFailure& failure) {
  return database::map_storage_error(failure, "scan-manifest-storage-failed");
}

// Three outcomes matter to callers: false for a database without the table, true for version 1,
// and an error otherwise. A table without its singleton row is an error and not false, so the
// table and its row must be committed together.
Result<bool> check_manifest_schema_version(Connection& connection) {
  auto exists = has_table(connection, "scan_manifest_namespace");
  if (!exists || !*exists) return exists;
  auto version = query_value<std::int64_t>(connection, "SELECT schema_version FROM scan_manifest_namespace WHERE singleton=1");
  if (!version) return manifest_storage_failure(version);
  if (*version != 1) return fail("scan-manifest-version-unsupported");
  return true;
}

Result<void> ensure_manifest_schema(Connection& connection) {
  // Runs before the batch so that a database of another schema version is refused before anything
  // is created in it.
  if (auto version = check_manifest_schema_version(connection); !version) return std::unexpected(version.error());
  if (auto created = connection.execute_batch(kSchema); !created) return manifest_storage_failure(created);
  auto present = query_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM scan_manifest_namespace)");
  if (!present) return manifest_storage_failure(present);
  // An existing namespace is kept; the random token is drawn only when the table is empty.
  if (*present) return {};
  auto token = random_manifest_token();
  if (!token) return std::unexpected(token.error());
  auto inserted = execute_with_params(connection, "INSERT INTO scan_manifest_namespace VALUES(1,1,?1)",
                                      {std::string_view(*token)});
  if (!inserted) return manifest_storage_failure(inserted);
  return {};
}

Result<StoredManifest> read_manifest_state(Connection& connection, std::string_view id) {
  auto exists = check_manifest_schema_version(connection);
  if (!exists) return std::unexpected(exists.error());
  // Absence is reported before the id is examined, so without the tables even a malformed id
  // yields "scan-manifest-absent".
  if (!*exists) return fail("scan-manifest-absent");
  if (!valid_id(id)) return fail("scan-manifest-invalid");
  auto row = query_row<std::string, std::string, std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t>(
      connection,
      "SELECT job_id,review_digest,revision,state,authority,candidate_count,next_index,url_bytes,cipher_bytes FROM "
      "scan_manifest WHERE id=?1",
      {id});
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("scan-manifest-absent");
    return manifest_storage_failure(row);
  }
  auto& [job_id, review_digest, revision, state, authority, count, next, url_bytes, cipher_bytes] = *row;
  // The schema puts no CHECK on these columns, so their bounds are enforced at reading. next may
  // equal count: with 3 candidates, a next of 3 means that the last page has been stored.
  if (revision < 0 || count < 0 || next < 0 || url_bytes < 0 || cipher_bytes < 0 || count > kManifestCandidateLimit ||
      next > count || authority.size() > kAuthorityTextLimit || url_bytes > kManifestUrlBytesLimit ||
      cipher_bytes > kManifestCipherBytesLimit) {
    return fail("scan-manifest-invalid");
  }
  auto parsed = record::read_text<bj::value>(authority);
  if (!parsed) return fail("scan-manifest-invalid");
  // The values fill the struct in the order its fields are declared. Several neighbours are plain
  // 64-bit integers, so a swapped pair would still compile.
  return StoredManifest{std::string(id), std::to_string(revision), std::move(job_id), std::move(review_digest),
                        count, next, std::move(*parsed), state, url_bytes, cipher_bytes};
}

Result<void> check_expected_revisions(const ManifestAuthority& authority, std::string_view catalog,
                                      std::string_view checkpoint) {
  // The catalog is settled before the checkpoint text is even parsed, so when both are out of date
  // the catalog's code is the one returned.
  auto expected_catalog = catalog::parse_checkpoint_revision(catalog);
  if (!expected_catalog) return std::unexpected(expected_catalog.error());
  if (*expected_catalog != authority.catalog_revision) return fail("catalog-revision-stale");
  auto expected_checkpoint = catalog::parse_checkpoint_revision(checkpoint);
  if (!expected_checkpoint) return std::unexpected(expected_checkpoint.error());
  if (*expected_checkpoint != authority.checkpoint_revision) return fail("scan-checkpoint-revision-stale");
  return {};
}

Result<void> check_manifest_replacement(Connection& connection, std::string_view id,
                                        const ManifestAuthority& authority) {
  // SQLite refuses a BEGIN inside an open transaction, so a caller's transaction is used as it is.
  // In autocommit mode one is opened here, because otherwise each SELECT could see a different
  // state of the database.
  if (!connection.autocommit()) return replacement_in_transaction(connection, id, authority);
  auto transaction = database::Transaction::begin(connection, "BEGIN");
  if (!transaction) return manifest_storage_failure(transaction);
  auto checked = replacement_in_transaction(connection, id, authority);
  if (!checked) return checked;
  if (auto committed = transaction->commit(); !committed) return manifest_storage_failure(committed);
  return {};
}

Result<void> check_manifest_authority(Connection& connection, const StoredManifest& manifest,
                                      const ManifestAuthority& authority) {
  // The replacement row records the checkpoint revision from before the seal, and sealing moves
  // that revision on. Applying the check to a sealed manifest would therefore refuse it for its
  // own seal.
  if (!manifest.sealed()) {
    if (auto replacement = check_manifest_replacement(connection, manifest.id, authority); !replacement) {
      return replacement;
    }
  }
  // The cast turns the -1 of a failed clock into 18446744073709551615, a time later than any real
  // one.
  return check_checkpoint_header_at_revision(manifest.authority, authority.preferences, authority.catalog,
                                             authority.catalog_revision, static_cast<std::uint64_t>(authority.now_ms));
}

Result<void> check_job_binding(Connection& connection, std::string_view job_id, std::string_view review_digest) {
  auto exists = has_table(connection, "scan_checkpoint");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("scan-manifest-storage-failed");
  // typeof tells whether contents is SQL NULL without fetching the saved text, which can be large.
  // A NULL job_id arrives as an empty optional and so equals no requested job.
  auto row = query_row<std::optional<std::string>, bool>(
      connection, "SELECT job_id,typeof(contents)!='null' FROM scan_checkpoint WHERE singleton=1");
  if (!row) return manifest_storage_failure(row);
  const auto& [stored_job, has_contents] = *row;
  if (!has_contents || stored_job != job_id || review_digest.size() != 64) return fail("scan-manifest-job-stale");
  return {};
}

Result<StoredManifest> read_authorized_manifest(Connection& connection, const ManifestRead& request,
                                                const ManifestAuthority& authority) {
  // This check needs no query and comes first. A request stale in several ways thus reports its
  // revisions before its job, and its job before anything about the manifest.
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  if (auto bound = check_job_binding(connection, request.job_id, request.review_digest); !bound) {
    return std::unexpected(bound.error());
  }
  auto manifest = read_manifest_state(connection, request.manifest_id);
  if (!manifest) return manifest;
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  return manifest;
}

Result<void> load_bound_manifest(Connection& connection, const ManifestRead& request,
                                 const ManifestAuthority& authority, std::string_view manifest_id,
                                 std::string_view revision) {
  auto manifest = read_authorized_manifest(connection, request, authority);
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest is read through request.manifest_id but compared with the separate manifest_id
  // argument, so both must name the same row. An open manifest fails even when id and revision
  // agree.
  if (!manifest->sealed() || manifest->id != manifest_id || manifest->revision != revision) {
    return fail("scan-manifest-revision-stale");
  }
  return {};
}

Result<std::optional<StoredManifest>> find_sealed_manifest(Connection& connection, const ManifestFind& request,
                                                           const ManifestAuthority& authority) {
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  if (auto bound = check_job_binding(connection, request.job_id, request.review_digest); !bound) {
    return std::unexpected(bound.error());
  }
  auto exists = check_manifest_schema_version(connection);
  if (!exists) return std::unexpected(exists.error());
  // No tables and no matching sealed row both mean "none" and give an empty optional, not an
  // error. An open manifest of the same job is not found, because the query asks for state=1.
  if (!*exists) return std::optional<StoredManifest>{};
  auto id = query_value<std::string>(
      connection, "SELECT id FROM scan_manifest WHERE job_id=?1 AND review_digest=?2 AND state=1",
      {std::string_view(request.job_id), std::string_view(request.review_digest)});
  if (!id) {
    if (id.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<StoredManifest>{};
    return manifest_storage_failure(id);
  }
  // The row is read again by id so that the limits and the JSON parsing of read_manifest_state
  // apply to a looked-up manifest too.
  auto manifest = read_manifest_state(connection, *id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  return std::optional<StoredManifest>(std::move(*manifest));
}

Result<void> delete_job_manifests(Connection& connection, const std::optional<std::string>& job_id) {
  auto exists = check_manifest_schema_version(connection);
  if (!exists) return std::unexpected(exists.error());
  // Without a job there is nothing to match, and nothing is deleted. With one, both its open and
  // its sealed manifests go.
  if (!*exists || !job_id) return {};
  auto deleted = execute_with_params(connection, "DELETE FROM scan_manifest WHERE job_id=?1", {std::string_view(*job_id)});
  if (!deleted) return manifest_storage_failure(deleted);
  return {};
}

Result<void> delete_foreign_sealed_manifests(Connection& connection, const std::optional<std::string>& job_id,
                                             const std::optional<std::string>& review_digest) {
  auto exists = check_manifest_schema_version(connection);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  // With both values given, the one kept is the sealed manifest matching job and digest together;
  // a mismatch in either deletes it. If either value is missing, no sealed manifest can belong to
  // the saved checkpoint, and all of them go. Open manifests stay in both cases. The columns are
  // NOT NULL, so <> cannot evaluate to NULL and skip a row.
  auto deleted =
      job_id && review_digest
          ? execute_with_params(connection, "DELETE FROM scan_manifest WHERE state=1 AND (job_id<>?1 OR review_digest<>?2)",
                                {std::string_view(*job_id), std::string_view(*review_digest)})
          : execute_with_params(connection, "DELETE FROM scan_manifest WHERE state=1", {});
  if (!deleted) return manifest_storage_failure(deleted);
  return {};
}

Result<std::string> random_manifest_token() {
  // The 32 counts bytes, and each byte gives two digits, hence 64 characters.
  auto token = random_lower_hex(32);
  if (!token) return fail("scan-manifest-random-failed");
  return std::move(*token);
}

// Leaves out the job binding that reads and lookups require, since the first seal of a database
// can come before scan_checkpoint exists.
Result<StoredManifest> check_pages_complete(Connection& connection, const ManifestSeal& request,
                                            const ManifestAuthority& authority) {
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  auto manifest = read_manifest_state(connection, request.manifest_id);
  if (!manifest) return manifest;
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  if (manifest->sealed() || manifest->revision != request.expected_manifest_revision) {
    return fail("scan-manifest-revision-stale");
  }
  // Compares the row's own counters first; the walk below then confirms them against the pages
  // really present.
  if (manifest->next_index != manifest->candidate_count) return fail("scan-manifest-incomplete");
  auto statement =
      connection.prepare("SELECT start_index,item_count FROM scan_manifest_page WHERE manifest_id=?1 ORDER BY start_index");
  if (!statement) return manifest_storage_failure(statement);
  if (auto bound = statement->bind_all({std::string_view(manifest->id)}); !bound) return manifest_storage_failure(bound);
  // sum is the index at which the next page has to start. Pages (0,2) and (2,1) take it from 0 to
  // 2 to 3; a first page starting at 1, or a second one starting at 3, breaks the chain and is
  // refused.
  std::int64_t sum = 0;
  while (true) {
    auto row = statement->step();
    if (!row) return manifest_storage_failure(row);
    if (!*row) break;
    auto start = statement->column_int(0);
    // count takes over start's error when the first column could not be read, so the single test
    // below covers both.
    auto count = start ? statement->column_int(1) : start;
    if (!count) return manifest_storage_failure(count);
    if (*start != sum || *count < 1 || *count > 64) return fail("scan-manifest-incomplete");
    sum += *count;
  }
  // Catches a missing tail, which the loop cannot see: with 3 candidates and just the page (0,2)
  // it ends without complaint at 2.
  if (sum != manifest->candidate_count) return fail("scan-manifest-incomplete");
  return manifest;
}

Result<std::string> read_manifest_seed(Connection& connection, const ManifestSeal& request,
                                       const ManifestAuthority& authority) {
  // Repeats the whole completeness check, so the seed is not handed out for a manifest that could
  // not be sealed.
  auto manifest = check_pages_complete(connection, request, authority);
  if (!manifest) return std::unexpected(manifest.error());
  auto seed = query_value<std::string>(connection, "SELECT seed FROM scan_manifest WHERE id=?1",
                                       {std::string_view(manifest->id)});
  if (!seed) return manifest_storage_failure(seed);
  if (seed->size() > kCheckpointTextLimit) return fail("scan-manifest-invalid");
  return std::move(*seed);
}

Result<void> seal_manifest_row(Connection& connection, const StoredManifest& manifest) {
  auto revision = catalog::parse_checkpoint_revision(manifest.revision);
  if (!revision) return std::unexpected(revision.error());
  // The largest signed 64-bit value cannot grow by one; SQLite would turn the sum into a
  // floating-point number.
  if (*revision == std::numeric_limits<std::int64_t>::max()) return fail("scan-manifest-revision-stale");
  // The WHERE clause repeats the state and revision that were read. If either has changed since,
  // no row matches, the count is 0 and the seal is refused as stale.
  auto changed = execute_with_params(
      connection, "UPDATE scan_manifest SET state=1,revision=revision+1 WHERE id=?1 AND state=0 AND revision=?2",
      {std::string_view(manifest.id), *revision});
  if (!changed) return manifest_storage_failure(changed);
  if (*changed != 1) return fail("scan-manifest-revision-stale");
  return {};
}

Result<std::string> read_manifest_namespace(Connection& connection) {
  // Makes no probe for the table, so a database without it gives a storage failure and not an
  // empty name.
  auto ns = query_value<std::string>(connection, "SELECT namespace FROM scan_manifest_namespace WHERE singleton=1");
  if (!ns) return manifest_storage_failure(ns);
  return std::move(*ns);
}

}  // namespace zorvex::scan
