/*
 * Creates, upgrades and reads the SQLite tables behind source snapshots, and adds a few helpers
 * for checking, binding and digesting their contents. A one-row namespace table carries the schema
 * version. ensure_snapshot_namespace checks that version, creates whatever is missing, adds a
 * column the table text lacks and then lifts version 1 to 2, while the read functions change
 * nothing. SQLite failures come back mapped to storage codes, and a version outside 1 and 2 has a
 * code of its own. No state is kept between calls, so the steps of an upgrade hold together only
 * through the caller's transaction.
 */
#include "sources/snapshot_tables.h"

#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_fingerprint.h"

namespace zorvex::sources {
namespace {

using database::Connection;
using database::map_sqlite_failed;

// The source table's text is compared character for character by the activation's schema
// guard, so it is issued exactly as written here.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS source_snapshot_namespace(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "schema_version INTEGER NOT NULL CHECK(schema_version IN(1,2)));"
    "INSERT OR IGNORE INTO source_snapshot_namespace VALUES(1,2);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_source(source_id TEXT PRIMARY KEY,revision INTEGER NOT NULL,"
    "definition TEXT NOT NULL,permission TEXT NOT NULL,platform TEXT NOT NULL,profile TEXT NOT NULL,"
    "refreshed_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_entry(source_id TEXT NOT NULL REFERENCES "
    "source_snapshot_source(source_id),entry_id TEXT NOT NULL,ordinal INTEGER NOT NULL,content_hash TEXT NOT NULL,"
    "address_hash TEXT NOT NULL,endpoint_hash TEXT NOT NULL,permission TEXT NOT NULL,provider_key TEXT NOT NULL,"
    "metadata_key TEXT NOT NULL,channel TEXT NOT NULL,available INTEGER NOT NULL CHECK(available IN(0,1)),"
    "check_ms INTEGER,check_verdict TEXT,check_permission TEXT,check_address TEXT,evidence TEXT,"
    "PRIMARY KEY(source_id,entry_id));"
    "CREATE INDEX IF NOT EXISTS source_snapshot_provider ON source_snapshot_entry(source_id,provider_key);"
    "CREATE INDEX IF NOT EXISTS source_snapshot_metadata ON source_snapshot_entry(source_id,metadata_key);"
    "CREATE INDEX IF NOT EXISTS source_snapshot_order ON source_snapshot_entry(source_id,available,ordinal);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_stage(id TEXT PRIMARY KEY,source_id TEXT NOT NULL UNIQUE,"
    "expected_revision INTEGER NOT NULL,definition TEXT NOT NULL,permission TEXT NOT NULL,platform TEXT NOT NULL,"
    "profile TEXT NOT NULL,total INTEGER NOT NULL,next_index INTEGER NOT NULL,bytes INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_stage_entry(snapshot_id TEXT NOT NULL REFERENCES "
    "source_snapshot_stage(id) ON DELETE CASCADE,entry_id TEXT NOT NULL,ordinal INTEGER NOT NULL,"
    "content_hash TEXT NOT NULL,address_hash TEXT NOT NULL,endpoint_hash TEXT NOT NULL,provider_key TEXT NOT NULL,"
    "metadata_key TEXT NOT NULL,channel TEXT NOT NULL,PRIMARY KEY(snapshot_id,entry_id),UNIQUE(snapshot_id,ordinal));"
    "CREATE INDEX IF NOT EXISTS source_snapshot_stage_provider ON source_snapshot_stage_entry(snapshot_id,provider_key);"
    "CREATE INDEX IF NOT EXISTS source_snapshot_stage_metadata ON source_snapshot_stage_entry(snapshot_id,metadata_key);";

// The key includes url_ordinal, so one entry can own several address rows. The index leads with
// url_hash, which makes finding the sources that share an address cheap. None of these tables
// references source_snapshot_source, so deleting a source neither cascades into them nor is
// blocked by them.
constexpr std::string_view kCreateTransport =
    "CREATE TABLE IF NOT EXISTS source_cleanup_round(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "id TEXT NOT NULL,state INTEGER NOT NULL CHECK(state IN(0,1)),proof TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_transport(source_id TEXT NOT NULL,entry_id TEXT NOT NULL,"
    "url_ordinal INTEGER NOT NULL,url_hash TEXT NOT NULL,PRIMARY KEY(source_id,entry_id,url_ordinal));"
    "CREATE INDEX IF NOT EXISTS source_snapshot_transport_url ON source_snapshot_transport(url_hash,source_id);"
    "CREATE TABLE IF NOT EXISTS source_snapshot_transport_state(source_id TEXT PRIMARY KEY,revision INTEGER NOT NULL);";

// Asks sqlite_schema instead of the table itself, so a database without the namespace answers
// false rather than failing on an unknown table.
Result<bool> namespace_exists(Connection& connection) {
  return map_sqlite_failed(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='source_snapshot_namespace')"));
}

// The stored version; a database written by a newer program is left untouched.
Result<std::int64_t> namespace_version(Connection& connection) {
  auto version = map_sqlite_failed(database::query_value<std::int64_t>(
      connection, "SELECT schema_version FROM source_snapshot_namespace WHERE singleton=1"));
  if (!version) return version;
  // A stored 3, for example, stops here. ensure_snapshot_namespace relies on this running before
  // its first write.
  if (*version != 1 && *version != 2) return fail("source-snapshot-version-unsupported");
  return version;
}

}  // namespace

Result<void> ensure_snapshot_namespace(Connection& connection) {
  auto exists = namespace_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  // This has to come before the batch below, which would otherwise add tables and indexes to a
  // database whose version is not supported.
  if (*exists) {
    if (auto version = namespace_version(connection); !version) return std::unexpected(version.error());
  }
  // The batch can be repeated: existing tables stay as they are, and INSERT OR IGNORE keeps a
  // namespace row that is already there. A version 1 database therefore still reads 1 afterwards,
  // which the last step depends on.
  if (auto created = map_sqlite_failed(connection.execute_batch(kCreateTables)); !created) return created;
  auto column = checked_content_column_exists(connection);
  if (!column) return std::unexpected(column.error());
  // New tables take this path too, because kCreateTables does not declare the column. It may be
  // NULL, so rows stored before the change stay valid without being rewritten.
  if (!*column) {
    if (auto added = map_sqlite_failed(
            connection.execute_batch("ALTER TABLE source_snapshot_entry ADD COLUMN checked_content_hash TEXT;"));
        !added) {
      return added;
    }
  }
  auto version = namespace_version(connection);
  if (!version) return std::unexpected(version.error());
  // The table is rebuilt rather than updated because SQLite cannot alter a CHECK in place, and a
  // CHECK that did not admit 2 would reject the new value. In an upgrade the 2 is written last,
  // after the column is in place.
  if (*version == 1) {
    return map_sqlite_failed(connection.execute_batch(
        "DROP TABLE source_snapshot_namespace;CREATE TABLE source_snapshot_namespace(singleton INTEGER PRIMARY KEY "
        "CHECK(singleton=1),schema_version INTEGER NOT NULL CHECK(schema_version IN(1,2)));"
        "INSERT INTO source_snapshot_namespace VALUES(1,2);"));
  }
  return {};
}

Result<bool> read_snapshot_namespace(Connection& connection) {
  auto exists = namespace_exists(connection);
  // Passes on both a failure and a plain false, so the version is read only when the table is
  // there to hold it.
  if (!exists || !*exists) return exists;
  if (auto version = namespace_version(connection); !version) return std::unexpected(version.error());
  return true;
}

Result<std::int64_t> read_snapshot_revision(Connection& connection, std::string_view source_id) {
  auto revision = database::query_value<std::int64_t>(
      connection, "SELECT revision FROM source_snapshot_source WHERE source_id=?1", {source_id});
  // Only a missing row turns into 0, so a source that was never promoted compares as revision 0.
  // Other failures keep their storage code and are not mistaken for an unpromoted source.
  if (!revision && revision.error().kind == database::SqliteFailure::Kind::NoRow) return 0;
  return map_sqlite_failed(std::move(revision));
}

Result<bool> checked_content_column_exists(Connection& connection) {
  return map_sqlite_failed(database::query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('source_snapshot_entry') WHERE name='checked_content_hash')"));
}

Result<void> ensure_transport_tables(Connection& connection) {
  return map_sqlite_failed(connection.execute_batch(kCreateTransport));
}

Result<void> check_snapshot_text(std::string_view text, std::size_t max) {
  // The limit counts bytes, not characters, and a text of exactly `max` bytes passes.
  if (text.empty() || text.size() > max || catalog::has_control_character(text)) {
    return fail("source-snapshot-invalid");
  }
  return {};
}

Result<void> run_statement(Connection& connection, std::string_view sql, const std::vector<database::Param>& params) {
  auto ran = database::execute_with_params(connection, sql, params);
  if (!ran) return database::storage_failure(ran.error());
  return {};
}

// Returns a copy, so the result outlives `object`. A missing member and a stored null cannot be
// told apart afterwards.
boost::json::value member_or_null(const boost::json::value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.get_object().if_contains(key) : nullptr;
  return found != nullptr ? *found : boost::json::value(nullptr);
}

std::string snapshot_digest(const boost::json::value& value) { return scan::json_sha256_hex(value); }

std::string canonical_text(const boost::json::value& value) { return json::json_value_to_text(value); }

}  // namespace zorvex::sources
