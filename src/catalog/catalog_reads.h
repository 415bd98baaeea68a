// The catalog's single-row reads: the record store's revisions in `metadata`, the preferences
// in `preference`, the favourite teams, the catalog projection and the group mutation's members
// (temp.catalog_group_members_v1). Like the engine's query helpers, each owns its statement text
// and the declared types of its values, runs on the caller's connection and maps no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "database/sqlite.h"

namespace zorvex::catalog {

// Values of `metadata` and `preference` come from their singleton rows.
database::SqlResult<std::int64_t> read_catalog_revision(database::Connection& c);
database::SqlResult<std::tuple<std::int64_t, std::int64_t>> read_catalog_health_revisions(
    database::Connection& c);
database::SqlResult<std::tuple<std::int64_t, std::int64_t>> read_revision_and_health_revision(
    database::Connection& c);
database::SqlResult<bool> read_catalog_present(database::Connection& c);
database::SqlResult<std::int64_t> read_metadata_revision(database::Connection& c);
database::SqlResult<std::optional<std::string>> read_content_library(database::Connection& c);
database::SqlResult<std::optional<bool>> read_automatic_guide_updates_flag(database::Connection& c);
database::SqlResult<std::optional<bool>> read_voice_search_consent(database::Connection& c);
database::SqlResult<std::tuple<bool, std::int64_t>> read_auto_source_refresh(
    database::Connection& c);
database::SqlResult<
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>
read_reviewed_providers(database::Connection& c);
database::SqlResult<std::string> read_source_refresh_cadence_column(database::Connection& c);
database::SqlResult<std::optional<std::string>> read_favorite_teams_text(database::Connection& c);
database::SqlResult<bool> category_override_table_exists(database::Connection& c);
database::SqlResult<std::tuple<std::int64_t, bool>> read_projection_consistency(
    database::Connection& c);
database::SqlResult<std::int64_t> read_catalog_view_revision(database::Connection& c);
database::SqlResult<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>>
read_group_mutation_revisions(database::Connection& c);
database::SqlResult<std::tuple<std::int64_t, std::int64_t>> count_channels_and_id_bytes(
    database::Connection& c);
database::SqlResult<bool> endpoint_projection_complete(database::Connection& c);
// The group mutation, over temp.catalog_group_members_v1.
database::SqlResult<std::int64_t> count_group_members_not_removed(database::Connection& c);
database::SqlResult<std::int64_t> count_group_members_not_favorite(database::Connection& c);
database::SqlResult<std::int64_t> count_group_members_without_override(database::Connection& c);
database::SqlResult<std::int64_t> read_group_member_bytes(database::Connection& c);
database::SqlResult<std::int64_t> read_group_next_ordinal(database::Connection& c);

}  // namespace zorvex::catalog
