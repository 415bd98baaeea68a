// The catalog projection: a derived index over the channel table that the paged catalog query
// reads instead of folding channel text itself. Per channel one row of catalog_projection
// (folded search and alias text, grouping keys, three byte-string sort keys and a stamp of the
// row's inputs) and one row in each of the contentless FTS5 tables catalog_trigram (substring
// search of three or more characters) and catalog_shortgram (one and two characters), all under
// the same rowid. catalog_projection_meta holds the view revision (moves whenever what the
// catalog shows may have changed) and the query version (the vocabulary and policy the rows
// were computed with; a stored one that is not current makes the next write a full rebuild).
//
// The tables are created by the schema migration (database/schema.h holds their text). Every
// operation here runs on the caller's connection inside the caller's write transaction and
// neither begins nor commits, except refresh_stale_projection. On failure nothing is undone
// here: the caller rolls its transaction back, so the stored projection is either the old one
// or the complete new one. Not thread-safe: one connection, one caller. The current query
// version is computed once per process on first use and immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// One row of the projection source select (channel joined with its projection row, if any).
struct ProjectionSourceRow {
  std::string channel_id;
  std::string source_id;
  std::optional<std::string> provider_id;
  std::string name;
  std::string effective_category;  // after the user's category override
  std::int64_t ordinal = 0;
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> state;
  std::optional<std::int64_t> projection_rowid;  // none: no projection row yet
  std::optional<std::vector<std::uint8_t>> stamp;
  std::string category;  // the channel's own category
};

// The revisions around the projection, read in one statement. `stale_query_version` holds the
// stored query version only when it is not the current one: absent means current.
struct ProjectionSnapshot {
  std::int64_t revision = 0;
  std::int64_t catalog_revision = 0;
  std::int64_t view_revision = 0;
  std::int64_t user_version = 0;
  std::optional<std::string> stale_query_version;
  friend bool operator==(const ProjectionSnapshot&, const ProjectionSnapshot&) = default;
};

// "v1-" and the lower-case hex SHA-256 over the country label document, a zero byte, the
// subdivision label document, a zero byte, "original-category-v2", a zero byte and the
// endpoint policy tag. Any change of a label document or tag makes every stored projection stale.
const std::string& current_query_version();

// The SQL text of the effective category of the channel aliased c: the override when the
// override table exists, c.category below schema version 10.
// Errors: "catalog-query-database-failed" (version 10 or later without the override table, or a
// failed read; busy and full keep their shared codes).
Result<std::string> effective_category_expression(database::Connection& c);

// The migration's creation: the table batch of the schema, then rebuild_catalog_projection.
Result<void> create_catalog_projection_tables(database::Connection& c);

// Recomputes every channel's row (unchanged stamps are skipped), removes rows of vanished
// channels, rebuilds the endpoint projection when its table exists (raising the view revision
// when a key moved) and stores the current query version.
// Errors: "catalog-query-invalid-ordinal", "catalog-query-encoding-failed",
// "catalog-query-database-failed" (or the busy and full codes), the endpoint projection's and
// the effective category expression's codes.
Result<void> rebuild_catalog_projection(database::Connection& c);

// The same for the given channels only: at most 64 ids of 1 to 16,384 bytes, none twice,
// checked before anything is read. A listed channel that no longer exists loses its rows; a
// vanished channel not listed keeps them until a rebuild. Becomes a rebuild when the stored
// query version is not current. Errors: "catalog-projection-invalid-scope", then as rebuild.
Result<void> update_catalog_projection(database::Connection& c, std::span<const std::string> ids);

// update_catalog_projection of each scope in turn (each checked before anything is read), done
// as one update: the same rows, rowids, keys and view revision steps, with the statements
// prepared and the search index written once for all the scopes. An id of an earlier scope is
// not read again. Errors: as update_catalog_projection.
Result<void> update_catalog_projection_scopes(database::Connection& c,
                                              std::span<const std::span<const std::string>> scopes);

// view_revision+1 when `changed`, else nothing at all.
// Errors: "catalog-view-revision-exhausted" (already at 2^63-1, left unchanged),
// "catalog-query-database-failed".
Result<void> bump_catalog_view_revision(database::Connection& c, bool changed);

// Whether the stored query version is the current one. A missing meta row is a failure
// (SqliteFailure::Kind::NoRow).
database::SqlResult<bool> catalog_projection_current(database::Connection& c);

// Stores the current query version (no write when it is already stored).
Result<void> store_current_query_version(database::Connection& c);

// Errors: "storage-revision-invalid" (a negative revision), "catalog-query-database-failed".
Result<ProjectionSnapshot> read_projection_snapshot(database::Connection& c);

// The start-up repair of a stale projection, in a transaction of its own: with no snapshot, or
// one that says current, a fresh one is read and a current projection is left alone. Otherwise
// "BEGIN IMMEDIATE", the snapshot is read again and must equal the first (else
// "catalog-query-projection-stale": another writer moved meanwhile), the projection is rebuilt,
// the view revision is left higher than before, "COMMIT". Any failure rolls back.
Result<void> refresh_stale_projection(database::Connection& c, std::optional<ProjectionSnapshot> snapshot);

// The sort keys: each text as 0x01 and its UTF-16 code unit big-endian per unit, then 0x00, so
// SQLite's BLOB order is UTF-16 order with a proper prefix first. Name: fold_for_sort(name),
// name, source id, channel id. Geography: for country, region and state 0x01 when absent, else
// 0x00, fold_for_sort(label), value; then the name key's bytes.
enum class SortKeyKind { Name, Geography };
std::vector<std::uint8_t> catalog_sort_key(SortKeyKind kind, std::string_view name, std::string_view source_id,
                                           std::string_view channel_id, std::optional<std::string_view> country = {},
                                           std::optional<std::string_view> region = {},
                                           std::optional<std::string_view> state = {});

// The shortgram tokens: "u" + 6 lower-case hex digits of a code point, "b" + two such for an
// adjacent pair.
std::string shortgram_token(char32_t c);
std::string shortgram_token(char32_t first, char32_t second);

// The shortgram row text of a trigram text: every distinct token of its code points and adjacent
// pairs, in byte order, joined by spaces.
std::string shortgram_text(std::string_view text);

}  // namespace zorvex::catalog
