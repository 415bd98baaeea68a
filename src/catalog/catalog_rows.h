// The rows of the catalog record: the tables source, channel and channel_url hold the same
// content as the stored catalog record, for the catalog queries to read. Whenever the catalog
// apply stores a new catalog record it brings the rows in line here, on its connection and
// inside its "BEGIN IMMEDIATE" transaction:
// - sync_catalog_rows rewrites the rows of the whole catalog (upserts every listed source and
//   channel, deletes the rows no longer listed);
// - compact_catalog_scope and validate_compact_scope serve a write declared to touch only a few
//   channels (a compact scope): they prove that the new record differs from the previous one
//   only in the scoped channels and in sources appended at the end, then write only those rows.
// In both paths a row whose statement values are unchanged is not written, and url rows are
// touched only at changed positions, so a small change to a large catalog costs a few
// statements.
//
// Catalog values are parsed catalog records ({"sources": [...], "channels": [...]}); the
// previous value is the record as stored before this write, or nullptr when there is none.
// A failure leaves partial writes for the caller's rollback. Not thread-safe: one connection,
// one caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

inline constexpr std::size_t kCompactScopeIds = 64;
inline constexpr std::size_t kCompactScopes = 4;
inline constexpr std::size_t kJoinedScopeIds = kCompactScopeIds * kCompactScopes;

// Full sync. Errors: "catalog-invalid" (sources or channels not arrays, an id not a string),
// "record-encoding-failed", the storage codes (fallback "sqlite-operation-failed"; constraint
// failures such as a deleted source still referenced by a channel row come back as that).
Result<void> sync_catalog_rows(database::Connection& connection, const boost::json::value* previous,
                               const boost::json::value& next);

// One scope of at most 64 channel ids. Errors: "catalog-compact-scope-invalid" when the scope
// is too large or repeats an id, or the new record changes anything outside the scope other
// than appending sources; "catalog-invalid" and the codes of sync_catalog_rows.
// Without a previous record it falls back to the full sync.
Result<void> compact_catalog_scope(database::Connection& connection, const boost::json::value* previous,
                                   const boost::json::value& next,
                                   std::span<const std::string> scope);

// 1 to 4 scopes of at most 64 ids each, joined in order (an id already taken from an earlier
// scope is skipped; an id repeated within one scope refuses), then the scoped update of
// compact_catalog_scope on the joined list. Errors: as compact_catalog_scope.
Result<void> validate_compact_scope(database::Connection& connection, const boost::json::value* previous,
                                    const boost::json::value& next,
                                    std::span<const std::vector<std::string>> scopes);

// The scoped update of validate_compact_scope for a catalog given as the previous one with
// `channels` put in (ascending positions below `next_channel_count`: replaced in place or
// appended) and `next_sources` in place of its sources, as a caller that built the change knows
// it: the channels outside it are the previous ones, so they are not compared again. Errors: as
// validate_compact_scope.
Result<void> write_scoped_change(database::Connection& connection, const boost::json::value& previous,
                                 const boost::json::array& next_sources, std::size_t next_channel_count,
                                 std::span<const std::pair<std::size_t, boost::json::value>> channels,
                                 std::span<const std::vector<std::string>> scopes);

// ---- inner operations --------------------------------------------------------------------

// The statement values of one row, in statement order.
using RowValues = std::vector<database::Value>;

// id, name, location, kind, allow_http, content_kind, media_mime, ordinal.
RowValues source_row_fields(const boost::json::value& source, std::int64_t ordinal);
// id, source_id, provider_id, name, category, ordinal, country, region, state,
// geography_provenance. Errors: "record-encoding-failed".
Result<RowValues> channel_row_values(const boost::json::value& channel, std::int64_t ordinal);

// The row's values as statement parameters (texts viewed, not copied).
std::vector<database::Param> to_params(const RowValues& values);

// Upserts each new source whose row differs from the previous source of the same id (or that
// has none). Errors: "catalog-invalid", the storage codes.
Result<void> upsert_catalog_source(database::Connection& connection, const boost::json::array& previous,
                                   const boost::json::array& next);

// One channel to bring in line: the new channel at its position, and the previous channel of
// the same id at its previous position when there is one.
struct ChannelRowEntry {
  const boost::json::value* channel = nullptr;
  std::int64_t position = 0;
  const boost::json::value* previous = nullptr;
  std::int64_t previous_position = 0;
};

// Upserts each changed channel row, then its url rows: deletions at the changed previous
// positions before insertions at the changed new ones, so a url that moved never collides with
// itself. Errors: "catalog-invalid", "record-encoding-failed", the storage codes.
Result<void> upsert_catalog_channel(database::Connection& connection,
                                    std::span<const ChannelRowEntry> entries);

}  // namespace zorvex::catalog
