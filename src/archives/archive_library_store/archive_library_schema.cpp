#include "archives/archive_library_store/archive_library_schema.h"

#include <algorithm>

#include "archives/archive_library_store/archive_library_files.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

using database::Connection;

// The singleton CHECK with its primary key limits the meta table to one row, and the INSERT starts
// its revision at 0. Sizes are taken after CAST AS BLOB, so they count bytes: a title of 300
// two-byte characters is 600 bytes and is refused. Deleting a title removes its files and item
// progress through the foreign keys, but its row in archive_preferences_v1 stays because that
// table references nothing. The item_id reference relies on the UNIQUE in archive_title_v1. The
// observed_ms ceiling is 2^53-1, below which a double holds every whole number exactly.
constexpr std::string_view kCatalogTables =
    "CREATE TABLE archive_catalog_meta_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),revision INTEGER NOT NULL "
    "CHECK(revision>=0));"
    "INSERT INTO archive_catalog_meta_v1 VALUES(1,0);"
    "CREATE TABLE archive_title_v1(title_ref TEXT PRIMARY KEY,item_id TEXT UNIQUE NOT NULL,title TEXT NOT NULL "
    "CHECK(length(CAST(title AS BLOB)) BETWEEN 1 AND 512),kind TEXT NOT NULL CHECK(kind IN('tv','movie')),"
    "release_year INTEGER CHECK(release_year IS NULL OR release_year BETWEEN 1888 AND 2100),curated INTEGER NOT NULL "
    "CHECK(curated IN(0,1)),searched INTEGER NOT NULL CHECK(searched IN(0,1)),rights TEXT CHECK(rights IS NULL OR "
    "length(CAST(rights AS BLOB))<=2048),downloads INTEGER NOT NULL CHECK(downloads>=0),observed_ms INTEGER NOT NULL "
    "CHECK(observed_ms BETWEEN 0 AND 9007199254740991),search_text TEXT NOT NULL);"
    "CREATE INDEX archive_title_year_v1 ON archive_title_v1(release_year,downloads DESC,item_id);"
    "CREATE TABLE archive_preferences_v1(title_ref TEXT PRIMARY KEY CHECK(length(title_ref)=64),item_id TEXT NOT "
    "NULL,title TEXT NOT NULL CHECK(length(CAST(title AS BLOB)) BETWEEN 1 AND 512),release_year INTEGER "
    "CHECK(release_year IS NULL OR release_year BETWEEN 1888 AND 2100),favorite INTEGER NOT NULL CHECK(favorite "
    "IN(0,1)));"
    "CREATE TABLE archive_file_v1(file_ref TEXT PRIMARY KEY,title_ref TEXT NOT NULL REFERENCES "
    "archive_title_v1(title_ref) ON DELETE CASCADE,item_id TEXT NOT NULL,file_name TEXT NOT NULL "
    "CHECK(length(CAST(file_name AS BLOB)) BETWEEN 1 AND 1024),format TEXT NOT NULL CHECK(format='h.264'),size_bytes "
    "TEXT NOT NULL,duration_seconds REAL CHECK(duration_seconds IS NULL OR (duration_seconds>0 AND "
    "duration_seconds<=604800)),sha1 TEXT,servers TEXT NOT NULL CHECK(length(CAST(servers AS BLOB))<=1024),"
    "observed_ms INTEGER NOT NULL CHECK(observed_ms BETWEEN 0 AND 9007199254740991),eligible INTEGER NOT NULL "
    "CHECK(eligible IN(0,1)),provider_index INTEGER CHECK(provider_index IS NULL OR provider_index BETWEEN 0 AND "
    "99999),original_identity TEXT CHECK(original_identity IS NULL OR length(CAST(original_identity AS "
    "BLOB))<=1024),file_title TEXT CHECK(file_title IS NULL OR length(CAST(file_title AS BLOB))<=512),"
    "UNIQUE(item_id,file_name));"
    "CREATE INDEX archive_file_title_v1 ON archive_file_v1(title_ref,file_name);"
    "CREATE TABLE archive_item_progress_v1(item_id TEXT PRIMARY KEY REFERENCES archive_title_v1(item_id) ON DELETE "
    "CASCADE,provider_count INTEGER NOT NULL CHECK(provider_count BETWEEN 1 AND 100000),next_offset INTEGER NOT NULL "
    "CHECK(next_offset BETWEEN 0 AND provider_count),fingerprint TEXT NOT NULL CHECK(length(fingerprint)=64),"
    "scanned_bytes INTEGER NOT NULL CHECK(scanned_bytes BETWEEN 0 AND 20971520),curation_year INTEGER "
    "CHECK(curation_year IS NULL OR curation_year BETWEEN 1960 AND 1999),capacity INTEGER NOT NULL CHECK(capacity "
    "IN(0,1)));"
    "CREATE TABLE archive_progress_v1(year INTEGER PRIMARY KEY CHECK(year=0 OR year BETWEEN 1960 AND 1999),"
    "query_hash TEXT NOT NULL,next_page INTEGER NOT NULL CHECK(next_page BETWEEN 1 AND 21),complete INTEGER NOT NULL "
    "CHECK(complete IN(0,1)),retry_after_ms INTEGER);";

// The key pairs scope with reference, so one reference can be recorded once as a title and once as
// a file. There is no foreign key, so a removal outlasts the title row it names.
constexpr std::string_view kRemovalTable =
    "CREATE TABLE archive_removal_v1(scope TEXT NOT NULL CHECK(scope IN('title','file')),reference TEXT NOT NULL "
    "CHECK(length(reference)=64),item_id TEXT NOT NULL CHECK(length(CAST(item_id AS BLOB)) BETWEEN 1 AND 100),"
    "title_ref TEXT NOT NULL CHECK(length(title_ref)=64),display_name TEXT NOT NULL CHECK(length(CAST(display_name "
    "AS BLOB)) BETWEEN 1 AND 512),file_name TEXT CHECK(file_name IS NULL OR length(CAST(file_name AS BLOB)) BETWEEN "
    "1 AND 1024),created_revision INTEGER NOT NULL CHECK(created_revision>=0),PRIMARY KEY(scope,reference));"
    "CREATE INDEX archive_removal_title_v1 ON archive_removal_v1(title_ref,scope);";

// A position is held to the duration only when the duration is known: with duration_ms 5000 a
// position of 5001 is refused, with NULL it may go up to 604800000, which is seven days. No
// foreign key ties a bookmark to archive_file_v1, so deleting the file row leaves it in place.
constexpr std::string_view kBookmarkTables =
    "CREATE TABLE archive_bookmark_meta_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),revision INTEGER NOT "
    "NULL CHECK(revision>=0));"
    "INSERT INTO archive_bookmark_meta_v1 VALUES(1,0);"
    "CREATE TABLE archive_bookmark_v1(file_ref TEXT PRIMARY KEY CHECK(length(file_ref)=64),item_id TEXT NOT NULL "
    "CHECK(length(CAST(item_id AS BLOB)) BETWEEN 1 AND 100),file_name TEXT NOT NULL CHECK(length(CAST(file_name AS "
    "BLOB)) BETWEEN 1 AND 1024),size_bytes TEXT NOT NULL,provider_sha1 TEXT NOT NULL CHECK(length(provider_sha1)=40),"
    "position_ms INTEGER NOT NULL CHECK(position_ms BETWEEN 0 AND 604800000),duration_ms INTEGER CHECK(duration_ms "
    "IS NULL OR duration_ms BETWEEN 1 AND 604800000),completed INTEGER NOT NULL CHECK(completed IN(0,1)),observed_ms "
    "INTEGER NOT NULL CHECK(observed_ms BETWEEN 0 AND 9007199254740991),CHECK(duration_ms IS NULL OR "
    "position_ms<=duration_ms));";

// Only variants hang on their item and go with it. Preferences, removals and checkpoints hold
// plain 64-character keys without a reference, so they may exist before the item does and remain
// after it.
constexpr std::string_view kProviderCatalogTables =
    "CREATE TABLE public_archive_item_v1(title_ref TEXT PRIMARY KEY CHECK(length(title_ref)=64),provider TEXT NOT "
    "NULL CHECK(provider IN('loc','nasa','commons')),item_id TEXT NOT NULL,document TEXT NOT NULL "
    "CHECK(length(CAST(document AS BLOB))<=524288),observed_ms INTEGER NOT NULL,UNIQUE(provider,item_id));"
    "CREATE TABLE public_archive_variant_v1(file_ref TEXT PRIMARY KEY CHECK(length(file_ref)=64),title_ref TEXT NOT "
    "NULL REFERENCES public_archive_item_v1(title_ref) ON DELETE CASCADE,variant_id TEXT NOT NULL,document TEXT NOT "
    "NULL CHECK(length(CAST(document AS BLOB))<=16384),observed_ms INTEGER NOT NULL CHECK(observed_ms BETWEEN 0 AND "
    "9007199254740991),UNIQUE(title_ref,variant_id));"
    "CREATE INDEX public_archive_variant_title_v1 ON public_archive_variant_v1(title_ref);"
    "CREATE TABLE public_archive_preference_v1(title_ref TEXT PRIMARY KEY CHECK(length(title_ref)=64),favorite "
    "INTEGER NOT NULL CHECK(favorite IN(0,1)));"
    "CREATE TABLE public_archive_removal_v1(scope TEXT NOT NULL CHECK(scope IN('title','file')),reference TEXT NOT "
    "NULL CHECK(length(reference)=64),title_ref TEXT NOT NULL CHECK(length(title_ref)=64),PRIMARY "
    "KEY(scope,reference));"
    "CREATE TABLE public_archive_checkpoint_v1(scope TEXT NOT NULL CHECK(length(scope)=64),provider TEXT NOT NULL "
    "CHECK(provider IN('loc','nasa','commons')),document TEXT NOT NULL CHECK(length(CAST(document AS "
    "BLOB))<=524288),PRIMARY KEY(scope,provider));";

// Unlike the two revision tables, this one is created without its row. Whoever creates the library
// has to insert it, because the binding and digest depend on the content.
constexpr std::string_view kNamespaceTable =
    "CREATE TABLE archive_namespace_meta_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),binding TEXT NOT NULL "
    "CHECK(length(CAST(binding AS BLOB))<=2048),sequence INTEGER NOT NULL CHECK(sequence>=0),epoch INTEGER NOT NULL "
    "CHECK(epoch>=0),digest TEXT NOT NULL CHECK(length(digest)=64));";

// Gives a failed batch the code of its own area. A busy or full database gets a separate code, as
// the header lists, so callers can tell those cases apart.
Result<void> area_batch(Connection& connection, std::string_view sql, const std::string& code) {
  return database::map_sqlite_failed(connection.execute_batch(sql), code);
}

// Serves the statements that belong to no single area and so answer with the library-wide mapping.
Result<void> library_batch(Connection& connection, std::string_view sql) {
  if (auto ran = connection.execute_batch(sql); !ran) return library_failure(ran.error());
  return {};
}

// Expects an open transaction and leaves it open on failure, with the tables made so far still in
// it; the caller must roll back.
Result<void> schema_steps(Connection& connection) {
  if (auto made = create_archive_catalog_tables(connection); !made) return made;
  if (auto made = area_batch(connection, kBookmarkTables, "archive-bookmark-storage-failed"); !made) {
    // The bookmark area answers with its own code for every failure of its tables.
    return fail("archive-bookmark-storage-failed", made.error().context);
  }
  // Here the mapped error goes out unchanged, so the busy and full forms survive, which the
  // bookmark step above folds into one code.
  if (auto made = area_batch(connection, kProviderCatalogTables, "public-archive-storage-failed"); !made) return made;
  if (auto made = library_batch(connection, kNamespaceTable); !made) return made;
  // The version number is part of the transaction, so a file that reads 1 also holds every table
  // created before it.
  return library_batch(connection, "PRAGMA user_version=1;");
}

}  // namespace

// Compares exact, case-sensitive names. The namespace table is not in the list and gives false,
// although the schema creates it.
bool is_archive_domain_table(std::string_view name) {
  return std::find(kArchiveDomainTables.begin(), kArchiveDomainTables.end(), name) != kArchiveDomainTables.end();
}

// Opens no transaction itself. If the second batch fails, the tables of the first are undone only
// by the caller's rollback.
Result<void> create_archive_catalog_tables(Connection& connection) {
  if (auto made = area_batch(connection, kCatalogTables, "archive-database-failed"); !made) return made;
  return area_batch(connection, kRemovalTable, "archive-database-failed");
}

Result<void> create_archive_library_schema(Connection& connection) {
  if (auto set = library_batch(connection, "PRAGMA page_size=4096;PRAGMA journal_mode=DELETE;"); !set) return set;
  // DEFERRED takes no lock yet, so a busy database shows up in a later schema step and not here.
  if (auto begun = library_batch(connection, "BEGIN DEFERRED"); !begun) return begun;
  if (auto made = schema_steps(connection); !made) {
    // SQLite ends the transaction by itself on some errors, such as a full disk, so the rollback
    // depends on whether one is still open.
    connection.rollback_if_open();
    return made;
  }
  // A COMMIT refused as busy leaves the transaction open. Without the rollback the connection
  // would keep its lock and its unsaved tables.
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    connection.rollback_if_open();
    return library_failure(committed.error());
  }
  return {};
}

// Runs two separate SELECTs, so a caller that needs both numbers from the same moment must hold a
// transaction around the call. The first failure ends it, and no half-filled pair is returned.
Result<std::pair<std::int64_t, std::int64_t>> read_bookmark_meta_revision(Connection& connection) {
  auto catalog = database::query_value<std::int64_t>(
      connection, "SELECT revision FROM archive_catalog_meta_v1 WHERE singleton=1");
  if (!catalog) return library_failure(catalog.error());
  auto bookmark = database::query_value<std::int64_t>(
      connection, "SELECT revision FROM archive_bookmark_meta_v1 WHERE singleton=1");
  if (!bookmark) return library_failure(bookmark.error());
  return std::pair{*catalog, *bookmark};
}

}  // namespace zorvex::archives
