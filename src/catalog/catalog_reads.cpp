/*
 * Each function runs one fixed SQL text through query_value for a single column or query_row for
 * several, and hands the helper's result straight back. The template types follow the SELECT list
 * position by position, so a column and its type have to be added, moved or removed together.
 * Reads filtered on singleton=1 depend on that row being there, while the aggregates and EXISTS
 * tests produce a row even over empty tables. The functions keep no state between calls.
 */
#include "catalog/catalog_reads.h"

#include "database/query_helpers.h"

namespace zorvex::catalog {

using database::Connection;
using database::query_row;
using database::query_value;
using database::SqlResult;
using std::int64_t;
using std::optional;
using std::string;
using std::tuple;

SqlResult<int64_t> read_catalog_revision(Connection& c) {
  return query_value<int64_t>(c, "SELECT catalog_revision FROM metadata WHERE singleton=1");
}
SqlResult<tuple<int64_t, int64_t>> read_catalog_health_revisions(Connection& c) {
  return query_row<int64_t, int64_t>(
      c, "SELECT catalog_revision,health_revision FROM metadata WHERE singleton=1");
}
SqlResult<tuple<int64_t, int64_t>> read_revision_and_health_revision(Connection& c) {
  return query_row<int64_t, int64_t>(
      c, "SELECT revision,health_revision FROM metadata WHERE singleton=1");
}
SqlResult<bool> read_catalog_present(Connection& c) {
  return query_value<bool>(c, "SELECT catalog_present FROM metadata WHERE singleton=1");
}
SqlResult<int64_t> read_metadata_revision(Connection& c) {
  return query_value<int64_t>(c, "SELECT revision FROM metadata WHERE singleton=1");
}
SqlResult<optional<string>> read_content_library(Connection& c) {
  return query_value<optional<string>>(
      c, "SELECT content_library FROM preference WHERE singleton=1");
}
SqlResult<optional<bool>> read_automatic_guide_updates_flag(Connection& c) {
  return query_value<optional<bool>>(
      c, "SELECT automatic_guide_updates FROM metadata WHERE singleton=1");
}
SqlResult<optional<bool>> read_voice_search_consent(Connection& c) {
  return query_value<optional<bool>>(
      c, "SELECT voice_search_consent FROM preference WHERE singleton=1");
}
SqlResult<tuple<bool, int64_t>> read_auto_source_refresh(Connection& c) {
  return query_row<bool, int64_t>(
      c, "SELECT auto_source_refresh,source_refresh_attempt_at FROM preference WHERE singleton=1");
}
SqlResult<tuple<optional<string>, optional<string>, optional<string>>> read_reviewed_providers(
    Connection& c) {
  return query_row<optional<string>, optional<string>, optional<string>>(
      c,
      "SELECT reviewed_channel_providers,reviewed_guide_providers,preferred_region FROM "
      "preference WHERE singleton=1");
}
SqlResult<string> read_source_refresh_cadence_column(Connection& c) {
  return query_value<string>(c, "SELECT source_refresh_cadence FROM preference WHERE singleton=1");
}
// The outer SELECT has no FROM, so it produces exactly one row. A missing favorite_teams_v1 row
// makes the inner query NULL, which arrives as an empty optional rather than as a result without
// rows.
SqlResult<optional<string>> read_favorite_teams_text(Connection& c) {
  return query_value<optional<string>>(
      c, "SELECT (SELECT teams FROM favorite_teams_v1 WHERE singleton=1)");
}
// EXISTS gives 0 or 1, so there is a row either way. The type test keeps an index, view or trigger
// of that name from counting.
SqlResult<bool> category_override_table_exists(Connection& c) {
  return query_value<bool>(c,
                           "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE "
                           "name='channel_category_override' AND type='table')");
}
// The flag compares row counts, not ids: 5 channels with 5 endpoint rows and 4 projection rows
// give false. The view revision comes from the same statement, so it and the counts describe one
// state of the database.
SqlResult<tuple<int64_t, bool>> read_projection_consistency(Connection& c) {
  return query_row<int64_t, bool>(
      c,
      "SELECT view_revision,(SELECT count(*) FROM channel)=(SELECT count(*) FROM "
      "catalog_endpoint_projection_v1) AND (SELECT count(*) FROM channel)=(SELECT count(*) FROM "
      "catalog_projection) FROM catalog_projection_meta WHERE singleton=1");
}
SqlResult<int64_t> read_catalog_view_revision(Connection& c) {
  return query_value<int64_t>(
      c, "SELECT view_revision FROM catalog_projection_meta WHERE singleton=1");
}
// Two singleton rows cross-joined give one row. If either table lacks its row, the join is empty
// and no values come back. A single statement keeps the three revisions and the flag consistent
// with one another.
SqlResult<tuple<int64_t, int64_t, int64_t, bool>> read_group_mutation_revisions(Connection& c) {
  return query_row<int64_t, int64_t, int64_t, bool>(
      c,
      "SELECT m.catalog_revision,p.view_revision,m.revision,m.preferences_present FROM metadata "
      "m CROSS JOIN catalog_projection_meta p WHERE m.singleton=1 AND p.singleton=1");
}
// length() on text counts characters, so the cast to BLOB is what makes this a byte count: an id
// of "é" in UTF-8 adds 2, not 1. The sum over an empty table is NULL, which COALESCE turns into 0.
SqlResult<tuple<int64_t, int64_t>> count_channels_and_id_bytes(Connection& c) {
  return query_row<int64_t, int64_t>(
      c, "SELECT count(*),COALESCE(sum(length(CAST(id AS BLOB))),0) FROM channel");
}
SqlResult<bool> endpoint_projection_complete(Connection& c) {
  return query_value<bool>(c,
                           "SELECT (SELECT count(*) FROM channel)=(SELECT count(*) FROM "
                           "catalog_endpoint_projection_v1)");
}
// Members already in `removed` are left out, so 0 means there is no member left to remove, which
// also holds for an empty member table.
SqlResult<int64_t> count_group_members_not_removed(Connection& c) {
  return query_value<int64_t>(c,
                              "SELECT count(*) FROM temp.catalog_group_members_v1 g WHERE NOT "
                              "EXISTS(SELECT 1 FROM removed r WHERE r.id=g.id)");
}
SqlResult<int64_t> count_group_members_not_favorite(Connection& c) {
  return query_value<int64_t>(c,
                              "SELECT count(*) FROM temp.catalog_group_members_v1 g WHERE NOT "
                              "EXISTS(SELECT 1 FROM favorite f WHERE f.id=g.id)");
}
// SQLite cannot prepare this while channel_category_override does not exist.
// category_override_table_exists answers that question beforehand.
SqlResult<int64_t> count_group_members_without_override(Connection& c) {
  return query_value<int64_t>(
      c,
      "SELECT count(*) FROM temp.catalog_group_members_v1 g WHERE NOT EXISTS(SELECT 1 FROM "
      "channel_category_override o WHERE o.channel_id=g.id)");
}
SqlResult<int64_t> read_group_member_bytes(Connection& c) {
  return query_value<int64_t>(
      c, "SELECT COALESCE(sum(length(CAST(id AS BLOB))),0) FROM temp.catalog_group_members_v1");
}
// One past the highest ordinal, not the row count: ordinals 0, 1 and 4 give 5. With no members
// max() is NULL, NULL+1 stays NULL, and the result is 0.
SqlResult<int64_t> read_group_next_ordinal(Connection& c) {
  return query_value<int64_t>(
      c, "SELECT COALESCE(max(ordinal)+1,0) FROM temp.catalog_group_members_v1");
}

}  // namespace zorvex::catalog
