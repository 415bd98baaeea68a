/*
 * Holds the SQL that builds the database schema and moves it from version to version, as constants
 * for other code to run. Later texts alter or reference tables made by earlier ones, so they work
 * only in ascending order. Some end by setting user_version, while others leave it untouched and
 * their runner has to record the version. None opens a transaction, so a failure midway keeps the
 * statements already run unless the caller wraps them in one. The REFERENCES and CASCADE clauses
 * act only on connections where SQLite's foreign key enforcement is on.
 */
#include "database/schema.h"

namespace zorvex::database::schema {

// The primary key plus CHECK(singleton=1) limits metadata to one row, and the INSERT seeds it so
// later code can simply update it; preference has the same limit but gets no row here. Deleting a
// channel removes its URLs, while a source that still has channels cannot be deleted. The favorite
// and removed tables hold plain ids without a reference, so they outlive the channel. A URL may
// appear once per channel but can be shared between channels.
const std::string_view kVersion1 =
    "CREATE TABLE metadata(singleton INTEGER PRIMARY KEY CHECK(singleton=1),revision INTEGER NOT "
    "NULL,catalog_present INTEGER NOT NULL,preferences_present INTEGER NOT NULL);"
    "INSERT INTO metadata VALUES(1,0,0,0);\n"
    "CREATE TABLE source(id TEXT PRIMARY KEY,name TEXT NOT NULL,location TEXT NOT NULL,kind TEXT "
    "NOT NULL CHECK(kind IN('url','file')),allow_http INTEGER NOT NULL CHECK(allow_http "
    "IN(0,1)),content_kind TEXT,media_mime TEXT,ordinal INTEGER NOT NULL);\n"
    "CREATE TABLE channel(id TEXT PRIMARY KEY,source_id TEXT NOT NULL REFERENCES "
    "source(id),provider_id TEXT,name TEXT NOT NULL,category TEXT NOT NULL,ordinal INTEGER NOT "
    "NULL);"
    "CREATE INDEX channel_source ON channel(source_id);"
    "CREATE INDEX channel_category ON channel(category);"
    "CREATE INDEX channel_name ON channel(name COLLATE NOCASE);\n"
    "CREATE TABLE channel_url(channel_id TEXT NOT NULL REFERENCES channel(id) ON DELETE "
    "CASCADE,ordinal INTEGER NOT NULL,url TEXT NOT NULL,PRIMARY "
    "KEY(channel_id,ordinal),UNIQUE(channel_id,url));\n"
    "CREATE TABLE favorite(id TEXT PRIMARY KEY,ordinal INTEGER NOT NULL);"
    "CREATE TABLE removed(id TEXT PRIMARY KEY,ordinal INTEGER NOT NULL);\n"
    "CREATE TABLE preference(singleton INTEGER PRIMARY KEY CHECK(singleton=1),volume REAL NOT "
    "NULL CHECK(volume BETWEEN 0 AND 1),muted INTEGER NOT NULL CHECK(muted IN(0,1)),panel_width "
    "REAL NOT NULL CHECK(panel_width BETWEEN 220 AND 600));\n"
    "PRAGMA user_version=1;";

// Rows go in as source, channel, program, because each references the one before, and deleting a
// source cascades down the same chain. A program may lack a stop time, but a given one must be
// later than the start: start 1000 with stop 1000 is refused. The guide_mapping table has no
// foreign keys, so mappings survive when a guide source is deleted, and its primary key allows one
// guide channel per catalog source and app channel. The time indexes end in ordinal, which gives
// programs with equal start times a stable order.
const std::string_view kGuideVersion2 =
    "CREATE TABLE guide_meta(singleton INTEGER PRIMARY KEY CHECK(singleton=1),revision INTEGER "
    "NOT NULL);"
    "INSERT INTO guide_meta VALUES(1,0);"
    "CREATE TABLE guide_source(id TEXT PRIMARY KEY,name TEXT NOT NULL,location TEXT NOT "
    "NULL,kind TEXT NOT NULL CHECK(kind IN('url','file')),allow_http INTEGER NOT NULL "
    "CHECK(allow_http IN(0,1)),revision INTEGER NOT NULL,updated_ms INTEGER,published_revision "
    "INTEGER);"
    "CREATE TABLE guide_channel(guide_source_id TEXT NOT NULL REFERENCES guide_source(id) ON "
    "DELETE CASCADE,id TEXT NOT NULL,names_json TEXT NOT NULL,search_names TEXT NOT NULL,PRIMARY "
    "KEY(guide_source_id,id));"
    "CREATE TABLE guide_program(guide_source_id TEXT NOT NULL,ordinal INTEGER NOT "
    "NULL,channel_id TEXT NOT NULL,start_ms INTEGER NOT NULL,stop_ms INTEGER,title TEXT NOT "
    "NULL,description TEXT,search_text TEXT NOT NULL,categories_json TEXT NOT NULL DEFAULT "
    "'[]',categories_key TEXT NOT NULL DEFAULT '[]',PRIMARY KEY(guide_source_id,ordinal),FOREIGN "
    "KEY(guide_source_id,channel_id) REFERENCES guide_channel(guide_source_id,id) ON DELETE "
    "CASCADE,CHECK(stop_ms IS NULL OR stop_ms>start_ms));"
    "CREATE INDEX guide_program_channel_time ON "
    "guide_program(guide_source_id,channel_id,start_ms,ordinal);"
    "CREATE INDEX guide_program_source_time ON guide_program(guide_source_id,start_ms,ordinal);"
    "CREATE INDEX guide_program_global_time ON guide_program(start_ms,guide_source_id,ordinal);"
    "CREATE TABLE guide_mapping(catalog_source_id TEXT NOT NULL,app_channel_id TEXT NOT "
    "NULL,guide_source_id TEXT NOT NULL,xmltv_channel_id TEXT NOT NULL,PRIMARY "
    "KEY(catalog_source_id,app_channel_id));"
    "CREATE INDEX guide_mapping_target ON "
    "guide_mapping(guide_source_id,xmltv_channel_id,app_channel_id);"
    "PRAGMA user_version=2;";

// The new columns have no default, so existing channels read NULL in them. The index leads with
// country and therefore does not help a lookup by region or state alone;
// kCatalogProjectionVersion9 adds separate indexes for those two.
const std::string_view kVersion3 =
    "ALTER TABLE channel ADD COLUMN country TEXT;ALTER TABLE channel ADD COLUMN region "
    "TEXT;ALTER TABLE channel ADD COLUMN state TEXT;ALTER TABLE channel ADD COLUMN "
    "geography_provenance TEXT;CREATE INDEX channel_geography ON "
    "channel(country,region,state);PRAGMA user_version=3;";

// The ordinal is part of the key, so one channel can hold several names, even equal ones. The
// second index runs from source and normalized name to channel id, so an exact name lookup is
// answered from the index alone. Nothing is copied from guide_channel here, so the table starts
// empty, and user_version is not set.
const std::string_view kGuideChannelNameTable =
    "CREATE TABLE guide_channel_name(guide_source_id TEXT NOT NULL,channel_id TEXT NOT "
    "NULL,ordinal INTEGER NOT NULL,name TEXT NOT NULL,normalized_name TEXT NOT NULL,PRIMARY "
    "KEY(guide_source_id,channel_id,ordinal),FOREIGN KEY(guide_source_id,channel_id) REFERENCES "
    "guide_channel(guide_source_id,id) ON DELETE CASCADE);"
    "CREATE INDEX guide_channel_name_exact ON "
    "guide_channel_name(guide_source_id,normalized_name,channel_id);";

// SQLite accepts a new NOT NULL column only with a default, so catalog_revision starts at 0 and
// the UPDATE then copies the old counter: a database at revision 12 ends with catalog_revision 12
// and health_revision 0. The UPDATE must stay after the first ALTER. The four-part key of
// channel_health keeps one row per channel URL, platform and profile, so a newer observation has
// to replace the old one. It has no foreign key, so deleting a channel leaves its health rows
// behind.
const std::string_view kHealthVersion5 =
    "ALTER TABLE metadata ADD COLUMN catalog_revision INTEGER NOT NULL DEFAULT 0;"
    "UPDATE metadata SET catalog_revision=revision;"
    "ALTER TABLE metadata ADD COLUMN health_revision INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE metadata ADD COLUMN health_present INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE channel_health(channel_id TEXT NOT NULL,url_ordinal INTEGER NOT NULL,platform "
    "TEXT NOT NULL,observer_profile TEXT NOT NULL,source_id TEXT NOT NULL,target_fingerprint "
    "TEXT NOT NULL,observed_at INTEGER NOT NULL,verdict TEXT NOT NULL,origin TEXT NOT "
    "NULL,evidence_json TEXT NOT NULL,PRIMARY "
    "KEY(channel_id,url_ordinal,platform,observer_profile));"
    "CREATE INDEX health_channel ON channel_health(channel_id,url_ordinal);"
    "PRAGMA user_version=5;";

// Both defaults must satisfy their own CHECK, since an existing preference row receives them at
// once; 0 is valid for each.
const std::string_view kPreferenceVersion6 =
    "ALTER TABLE preference ADD COLUMN auto_source_refresh INTEGER NOT NULL DEFAULT 0 "
    "CHECK(auto_source_refresh IN(0,1));"
    "ALTER TABLE preference ADD COLUMN source_refresh_attempt_at INTEGER NOT NULL DEFAULT 0 "
    "CHECK(source_refresh_attempt_at BETWEEN 0 AND 8640000000000000);"
    "PRAGMA user_version=6;";

// These columns are nullable so that an existing row shows nothing stored. For
// voice_search_consent that keeps three states apart: NULL for no stored answer, 0 and 1. Code
// that reads NULL as 0 would lose the difference.
const std::string_view kPreferenceVersion7 =
    "ALTER TABLE preference ADD COLUMN reviewed_channel_providers TEXT;"
    "ALTER TABLE preference ADD COLUMN reviewed_guide_providers TEXT;"
    "ALTER TABLE preference ADD COLUMN preferred_region TEXT;"
    "ALTER TABLE preference ADD COLUMN voice_search_consent INTEGER CHECK(voice_search_consent "
    "IS NULL OR voice_search_consent IN(0,1));"
    "PRAGMA user_version=7;";

// The UPDATE carries the old switch over: auto_source_refresh 1 becomes 'daily' and 0 becomes
// 'off'. The old column stays in the table, and nothing in the schema keeps the two in step
// afterwards. The names are compared exactly, so 'Daily' is refused.
const std::string_view kCadenceVersion8 =
    "ALTER TABLE preference ADD COLUMN source_refresh_cadence TEXT NOT NULL DEFAULT 'off' "
    "CHECK(source_refresh_cadence "
    "IN('off','hourly','every6hours','daily','weekly','every2weeks','monthly'));"
    "UPDATE preference SET source_refresh_cadence=CASE WHEN auto_source_refresh=1 THEN 'daily' "
    "ELSE 'off' END;"
    "PRAGMA user_version=8;";

// The guide_program table in kGuideVersion2 already has both columns, so a table built from that
// text must not get them again: SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a
// duplicate name.
const std::array<std::string_view, 2> kGuideCategoryColumns = {"categories_json",
                                                               "categories_key"};

// Both search tables are contentless: they keep only the index, so a match yields a rowid and
// never the text. The explicit INTEGER PRIMARY KEY keeps the projection's rowids stable across
// VACUUM. With detail=none phrase queries do not work, so a trigram search must combine single
// three-character terms; a two-character search has no trigram at all. Matching is case-sensitive,
// so text and query need the same folding. There are no triggers, so writers must update these
// tables themselves. The news and sports indexes serve only queries that repeat the same instr
// condition.
const std::string_view kCatalogProjectionVersion9 =
    "CREATE TABLE catalog_projection_meta(singleton INTEGER PRIMARY KEY "
    "CHECK(singleton=1),view_revision INTEGER NOT NULL CHECK(view_revision>=0),query_version "
    "TEXT NOT NULL);"
    "INSERT INTO catalog_projection_meta VALUES(1,0,'');"
    "CREATE TABLE catalog_projection(rowid INTEGER PRIMARY KEY,channel_id TEXT UNIQUE NOT "
    "NULL,search_text TEXT NOT NULL,alias_text TEXT NOT NULL,provider_key TEXT NOT "
    "NULL,category_key TEXT NOT NULL,source_key BLOB NOT NULL,name_key BLOB NOT "
    "NULL,geography_key BLOB NOT NULL,stamp BLOB NOT NULL);"
    "CREATE INDEX catalog_projection_provider ON catalog_projection(provider_key);"
    "CREATE INDEX catalog_projection_source ON catalog_projection(source_key);"
    "CREATE INDEX catalog_projection_name ON catalog_projection(name_key);"
    "CREATE INDEX catalog_projection_geography ON catalog_projection(geography_key);"
    "CREATE INDEX catalog_projection_news ON catalog_projection(source_key) WHERE "
    "instr(category_key,'news')>0;"
    "CREATE INDEX catalog_projection_sports ON catalog_projection(source_key) WHERE "
    "instr(category_key,'sports')>0;"
    "CREATE INDEX catalog_channel_state ON channel(state);"
    "CREATE INDEX catalog_channel_region ON channel(region);"
    "CREATE VIRTUAL TABLE catalog_trigram USING fts5(text,tokenize='trigram case_sensitive "
    "1',content='',contentless_delete=1,detail=none);"
    "CREATE VIRTUAL TABLE catalog_shortgram USING "
    "fts5(text,tokenize='ascii',content='',contentless_delete=1,detail=none);";

// The cast to BLOB makes length() count bytes instead of characters: 256 two-byte letters fit the
// 512 limit for category, 257 do not. IF NOT EXISTS allows a repeated run, but it also accepts an
// existing table of that name whatever its columns. There is no reference to channel, so an
// override stays when its channel is deleted.
const std::string_view kCategoryOverrideVersion10 =
    "CREATE TABLE IF NOT EXISTS channel_category_override(channel_id TEXT PRIMARY KEY "
    "CHECK(length(CAST(channel_id AS BLOB)) BETWEEN 1 AND 16384),category TEXT NOT NULL "
    "CHECK(length(CAST(category AS BLOB)) BETWEEN 1 AND 512),ordinal INTEGER NOT NULL "
    "CHECK(ordinal BETWEEN 0 AND 99999));";

// NULL means no choice is stored, which differs from a stored 0. The column sits in metadata,
// whose single row exists since kVersion1, so an UPDATE finds a row to change.
const std::string_view kAutomaticGuideUpdatesVersion11 =
    "ALTER TABLE metadata ADD COLUMN automatic_guide_updates INTEGER DEFAULT NULL "
    "CHECK(automatic_guide_updates IS NULL OR automatic_guide_updates IN(0,1));"
    "PRAGMA user_version=11;";

// The key is not unique, so several channels may share one endpoint, and the index lists their ids
// without reading the table. For a BLOB, length() counts bytes, so the key must be exactly 32
// bytes. Existing channels get no row from this text.
const std::string_view kEndpointProjectionVersion12 =
    "CREATE TABLE catalog_endpoint_projection_v1(channel_id TEXT PRIMARY KEY REFERENCES "
    "channel(id) ON DELETE CASCADE,endpoint_key BLOB NOT NULL CHECK(length(endpoint_key)=32));"
    "CREATE INDEX catalog_endpoint_projection_key_v1 ON "
    "catalog_endpoint_projection_v1(endpoint_key,channel_id);";

// Titles must be stored before their files and item progress. Progress references item_id instead
// of the primary key, which works only because item_id is UNIQUE. Deleting a title removes both
// kinds of rows, but archive_preferences_v1 has no reference, so a favorite survives. The
// next_offset may equal provider_count: with a count of 5, offset 5 is valid and 6 is refused. The
// title index returns one year's titles by falling downloads, with item_id settling ties, without
// a separate sort.
const std::string_view kArchiveCatalogVersion13 =
    "CREATE TABLE archive_catalog_meta_v1(singleton INTEGER PRIMARY KEY "
    "CHECK(singleton=1),revision INTEGER NOT NULL CHECK(revision>=0));"
    "INSERT INTO archive_catalog_meta_v1 VALUES(1,0);"
    "CREATE TABLE archive_title_v1(title_ref TEXT PRIMARY KEY,item_id TEXT UNIQUE NOT "
    "NULL,title TEXT NOT NULL CHECK(length(CAST(title AS BLOB)) BETWEEN 1 AND 512),kind TEXT NOT "
    "NULL CHECK(kind IN('tv','movie')),release_year INTEGER CHECK(release_year IS NULL OR "
    "release_year BETWEEN 1888 AND 2100),curated INTEGER NOT NULL CHECK(curated "
    "IN(0,1)),searched INTEGER NOT NULL CHECK(searched IN(0,1)),rights TEXT CHECK(rights IS NULL "
    "OR length(CAST(rights AS BLOB))<=2048),downloads INTEGER NOT NULL "
    "CHECK(downloads>=0),observed_ms INTEGER NOT NULL CHECK(observed_ms BETWEEN 0 AND "
    "9007199254740991),search_text TEXT NOT NULL);"
    "CREATE INDEX archive_title_year_v1 ON archive_title_v1(release_year,downloads DESC,item_id);"
    "CREATE TABLE archive_preferences_v1(title_ref TEXT PRIMARY KEY "
    "CHECK(length(title_ref)=64),item_id TEXT NOT NULL,title TEXT NOT NULL CHECK(length(CAST(title "
    "AS BLOB)) BETWEEN 1 AND 512),release_year INTEGER CHECK(release_year IS NULL OR release_year "
    "BETWEEN 1888 AND 2100),favorite INTEGER NOT NULL CHECK(favorite IN(0,1)));"
    "CREATE TABLE archive_file_v1(file_ref TEXT PRIMARY KEY,title_ref TEXT NOT NULL REFERENCES "
    "archive_title_v1(title_ref) ON DELETE CASCADE,item_id TEXT NOT NULL,file_name TEXT NOT NULL "
    "CHECK(length(CAST(file_name AS BLOB)) BETWEEN 1 AND 1024),format TEXT NOT NULL "
    "CHECK(format='h.264'),size_bytes TEXT NOT NULL,duration_seconds REAL "
    "CHECK(duration_seconds IS NULL OR (duration_seconds>0 AND duration_seconds<=604800)),sha1 "
    "TEXT,servers TEXT NOT NULL CHECK(length(CAST(servers AS BLOB))<=1024),observed_ms INTEGER "
    "NOT NULL CHECK(observed_ms BETWEEN 0 AND 9007199254740991),eligible INTEGER NOT NULL "
    "CHECK(eligible IN(0,1)),provider_index INTEGER CHECK(provider_index IS NULL OR "
    "provider_index BETWEEN 0 AND 99999),original_identity TEXT CHECK(original_identity IS NULL "
    "OR length(CAST(original_identity AS BLOB))<=1024),file_title TEXT CHECK(file_title IS NULL "
    "OR length(CAST(file_title AS BLOB))<=512),UNIQUE(item_id,file_name));"
    "CREATE INDEX archive_file_title_v1 ON archive_file_v1(title_ref,file_name);"
    "CREATE TABLE archive_item_progress_v1(item_id TEXT PRIMARY KEY REFERENCES "
    "archive_title_v1(item_id) ON DELETE CASCADE,provider_count INTEGER NOT NULL "
    "CHECK(provider_count BETWEEN 1 AND 100000),next_offset INTEGER NOT NULL CHECK(next_offset "
    "BETWEEN 0 AND provider_count),fingerprint TEXT NOT NULL "
    "CHECK(length(fingerprint)=64),scanned_bytes INTEGER NOT NULL CHECK(scanned_bytes BETWEEN 0 "
    "AND 20971520),curation_year INTEGER CHECK(curation_year IS NULL OR curation_year BETWEEN "
    "1960 AND 1999),capacity INTEGER NOT NULL CHECK(capacity IN(0,1)));"
    "CREATE TABLE archive_progress_v1(year INTEGER PRIMARY KEY CHECK(year=0 OR year BETWEEN 1960 "
    "AND 1999),query_hash TEXT NOT NULL,next_page INTEGER NOT NULL CHECK(next_page BETWEEN 1 AND "
    "21),complete INTEGER NOT NULL CHECK(complete IN(0,1)),retry_after_ms INTEGER);";

// The scope is part of the key, so the same reference can be removed once as a title and once as a
// file. No foreign key ties a removal to its title, so it outlasts the deleted row, and the
// display name is stored here so it can still be read then.
const std::string_view kArchiveRemovalVersion14 =
    "CREATE TABLE archive_removal_v1(scope TEXT NOT NULL CHECK(scope IN('title','file')),reference "
    "TEXT NOT NULL CHECK(length(reference)=64),item_id TEXT NOT NULL CHECK(length(CAST(item_id AS "
    "BLOB)) BETWEEN 1 AND 100),title_ref TEXT NOT NULL CHECK(length(title_ref)=64),display_name "
    "TEXT NOT NULL CHECK(length(CAST(display_name AS BLOB)) BETWEEN 1 AND 512),file_name TEXT "
    "CHECK(file_name IS NULL OR length(CAST(file_name AS BLOB)) BETWEEN 1 AND "
    "1024),created_revision INTEGER NOT NULL CHECK(created_revision>=0),PRIMARY "
    "KEY(scope,reference));"
    "CREATE INDEX archive_removal_title_v1 ON archive_removal_v1(title_ref,scope);";

// The last CHECK compares two columns: with duration_ms 5000 a position of 5000 is accepted and
// 5001 refused, so a shorter duration and its new position must be written in one statement.
// Without a duration only the general upper bound applies. Bookmarks have their own revision
// counter and no reference to archive_file_v1, so they survive when the file row goes.
const std::string_view kArchiveBookmarkVersion15 =
    "CREATE TABLE archive_bookmark_meta_v1(singleton INTEGER PRIMARY KEY "
    "CHECK(singleton=1),revision INTEGER NOT NULL CHECK(revision>=0));"
    "INSERT INTO archive_bookmark_meta_v1 VALUES(1,0);"
    "CREATE TABLE archive_bookmark_v1(file_ref TEXT PRIMARY KEY CHECK(length(file_ref)=64),item_id "
    "TEXT NOT NULL CHECK(length(CAST(item_id AS BLOB)) BETWEEN 1 AND 100),file_name TEXT NOT NULL "
    "CHECK(length(CAST(file_name AS BLOB)) BETWEEN 1 AND 1024),size_bytes TEXT NOT "
    "NULL,provider_sha1 TEXT NOT NULL CHECK(length(provider_sha1)=40),position_ms INTEGER NOT "
    "NULL CHECK(position_ms BETWEEN 0 AND 604800000),duration_ms INTEGER CHECK(duration_ms IS "
    "NULL OR duration_ms BETWEEN 1 AND 604800000),completed INTEGER NOT NULL CHECK(completed "
    "IN(0,1)),observed_ms INTEGER NOT NULL CHECK(observed_ms BETWEEN 0 AND "
    "9007199254740991),CHECK(duration_ms IS NULL OR position_ms<=duration_ms));";

// An item id is unique only within its provider, so two providers may use the same one. Items must
// be stored before their variants, which are the only rows here that go when an item is deleted;
// preferences and removals stay. The document limits count bytes because of the cast. A checkpoint
// is kept once per scope and provider, so saving progress again has to replace the row.
const std::string_view kProviderCatalogVersion16 =
    "CREATE TABLE public_archive_item_v1(title_ref TEXT PRIMARY KEY "
    "CHECK(length(title_ref)=64),provider TEXT NOT NULL CHECK(provider "
    "IN('loc','nasa','commons')),item_id TEXT NOT NULL,document TEXT NOT NULL "
    "CHECK(length(CAST(document AS BLOB))<=524288),observed_ms INTEGER NOT "
    "NULL,UNIQUE(provider,item_id));"
    "CREATE TABLE public_archive_variant_v1(file_ref TEXT PRIMARY KEY "
    "CHECK(length(file_ref)=64),title_ref TEXT NOT NULL REFERENCES "
    "public_archive_item_v1(title_ref) ON DELETE CASCADE,variant_id TEXT NOT NULL,document TEXT "
    "NOT NULL CHECK(length(CAST(document AS BLOB))<=16384),observed_ms INTEGER NOT NULL "
    "CHECK(observed_ms BETWEEN 0 AND 9007199254740991),UNIQUE(title_ref,variant_id));"
    "CREATE INDEX public_archive_variant_title_v1 ON public_archive_variant_v1(title_ref);"
    "CREATE TABLE public_archive_preference_v1(title_ref TEXT PRIMARY KEY "
    "CHECK(length(title_ref)=64),favorite INTEGER NOT NULL CHECK(favorite IN(0,1)));"
    "CREATE TABLE public_archive_removal_v1(scope TEXT NOT NULL CHECK(scope "
    "IN('title','file')),reference TEXT NOT NULL CHECK(length(reference)=64),title_ref TEXT NOT "
    "NULL CHECK(length(title_ref)=64),PRIMARY KEY(scope,reference));"
    "CREATE TABLE public_archive_checkpoint_v1(scope TEXT NOT NULL CHECK(length(scope)=64),provider "
    "TEXT NOT NULL CHECK(provider IN('loc','nasa','commons')),document TEXT NOT NULL "
    "CHECK(length(CAST(document AS BLOB))<=524288),PRIMARY KEY(scope,provider));";

// SQLite cannot change a CHECK in place, so a format other than 1 would need the table rebuilt.
const std::string_view kArchiveAuthorityBindingTable =
    "CREATE TABLE archive_authority_binding_v1(singleton INTEGER PRIMARY KEY "
    "CHECK(singleton=1),format INTEGER NOT NULL CHECK(format=1),binding TEXT NOT NULL "
    "CHECK(length(CAST(binding AS BLOB))<=2048));";

// Fills singleton, format and binding by position, so a new column in the table would break it. A
// second run fails on the primary key and leaves the stored binding as it was.
const std::string_view kArchiveAuthorityBindingInsert =
    "INSERT INTO archive_authority_binding_v1 VALUES(1,1,?1)";

// Lists every table created by the texts for versions 13 to 16, favorites and bookmarks included;
// archive_authority_binding_v1 is not among them. Children come before the tables they reference,
// such as archive_file_v1 before archive_title_v1, so no drop has to cascade into a table still
// waiting its turn. Indexes disappear with their tables.
const std::array<std::string_view, 14> kArchiveTablesDroppedAt17 = {
    "public_archive_variant_v1",  "public_archive_preference_v1", "public_archive_removal_v1",
    "public_archive_checkpoint_v1", "public_archive_item_v1",     "archive_bookmark_v1",
    "archive_bookmark_meta_v1",   "archive_item_progress_v1",     "archive_progress_v1",
    "archive_preferences_v1",     "archive_removal_v1",           "archive_file_v1",
    "archive_title_v1",           "archive_catalog_meta_v1"};

// One row per guide source records what a projection was built from and how much it kept, and it
// goes when the source is deleted. Nothing updates it when guide_source.published_revision moves
// on, so the stored revision can fall behind.
const std::string_view kGuideProjectionTable =
    "CREATE TABLE guide_projection_v1(source_id TEXT PRIMARY KEY REFERENCES guide_source(id) ON "
    "DELETE CASCADE,policy_version INTEGER NOT NULL,published_revision INTEGER NOT "
    "NULL,anchor_ms INTEGER NOT NULL,window_start_ms INTEGER NOT NULL,window_end_ms INTEGER NOT "
    "NULL,interest_hash TEXT NOT NULL,authority_stamp TEXT NOT NULL,source_fingerprint TEXT NOT "
    "NULL,input_channels INTEGER NOT NULL,input_programs INTEGER NOT NULL,retained_programs "
    "INTEGER NOT NULL,identity_complete INTEGER NOT NULL CHECK(identity_complete IN(0,1)));";

// Existing rows read NULL, which passes the CHECK and means no library is stored. The two names
// match exactly, including case, and a third would need the table rebuilt.
const std::string_view kVersion19 =
    "ALTER TABLE preference ADD COLUMN content_library TEXT DEFAULT NULL CHECK(content_library IS "
    "NULL OR content_library IN ('live','zorvtra'));PRAGMA user_version=19;";

}  // namespace zorvex::database::schema
