/*
 * Validates, lists, saves and removes the links between catalog channels and guide channels. Reads
 * stream rows through one walker, and the list form collects what that walker yields. The two
 * public writes share a path: validate the texts, open an immediate transaction, change the table,
 * then hand over to one helper that raises the revision and commits. The bare upsert does none of
 * that itself, so its caller has to supply the checks, the transaction and the revision bump.
 */
#include "guide/guide_mappings.h"

#include <utility>

#include "database/query_helpers.h"
#include "guide/cached_matching.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// Checks the two key texts alone, for removal, where no guide target is given.
Result<void> validate_mapping_key(std::string_view catalog_source_id, std::string_view app_channel_id) {
  if (auto valid = validate_guide_text(catalog_source_id, kMappingSourceIdBytes, true); !valid) return valid;
  return validate_guide_text(app_channel_id, kMappingChannelIdBytes, true);
}

// Must be the last step of a write. The bump runs before the commit so that the row change and the
// new revision land together; if the bump fails, the function returns without committing either.
Result<void> commit_mapping_write(database::Transaction& transaction, Connection& connection) {
  if (auto bumped = bump_guide_revision(connection); !bumped) return bumped;
  return guide_db_result(transaction.commit());
}

}  // namespace

Result<void> validate_guide_mapping(const GuideMapping& mapping) {
  // The pairs hold pointers, so no text is copied, and the first text that fails decides the
  // error.
  for (const auto& [text, limit] : {std::pair{&mapping.catalog_source_id, kMappingSourceIdBytes},
                                    {&mapping.guide_source_id, kMappingSourceIdBytes},
                                    {&mapping.app_channel_id, kMappingChannelIdBytes},
                                    {&mapping.xmltv_channel_id, kMappingChannelIdBytes}}) {
    if (auto valid = validate_guide_text(*text, limit, true); !valid) return valid;
  }
  return {};
}

Result<void> for_each_guide_mapping(Connection& connection,
                                    const std::function<Result<void>(GuideMapping&&)>& on_mapping) {
  return for_each_guide_row(
      connection,
      "SELECT catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id FROM guide_mapping ORDER BY "
      "catalog_source_id,app_channel_id",
      {}, [&](const database::Statement& row) -> Result<void> {
        auto mapping = read_guide_mapping_row(row);
        if (!mapping) return std::unexpected(mapping.error());
        return on_mapping(std::move(*mapping));
      });
}

Result<std::vector<GuideMapping>> list_guide_mappings(Connection& connection) {
  std::vector<GuideMapping> mappings;
  auto read = for_each_guide_mapping(connection, [&](GuideMapping&& mapping) -> Result<void> {
    mappings.push_back(std::move(mapping));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return mappings;
}

Result<void> upsert_guide_mapping(Connection& connection, const GuideMapping& mapping) {
  // The insert names no columns, so the four parameters must follow the table's column order. On a
  // key conflict, excluded holds the values that were offered: the two target columns take them
  // and the key stays as it was.
  auto written = guide_db_result(database::execute_with_params(
      connection,
      "INSERT INTO guide_mapping VALUES(?1,?2,?3,?4) ON CONFLICT(catalog_source_id,app_channel_id) DO UPDATE SET "
      "guide_source_id=excluded.guide_source_id,xmltv_channel_id=excluded.xmltv_channel_id",
      {Param{mapping.catalog_source_id}, Param{mapping.app_channel_id}, Param{mapping.guide_source_id},
       Param{mapping.xmltv_channel_id}}));
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> store_guide_mapping(Connection& connection, const GuideMapping& mapping) {
  if (auto valid = validate_guide_mapping(mapping); !valid) return valid;
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  // Looked up inside the immediate transaction, which already holds SQLite's write lock, so
  // neither channel can be deleted by another connection between this check and the upsert.
  auto present = guide_db_result(database::query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM channel WHERE id=?1 AND source_id=?2) AND EXISTS(SELECT 1 FROM guide_channel "
      "WHERE guide_source_id=?3 AND id=?4)",
      {Param{mapping.app_channel_id}, Param{mapping.catalog_source_id}, Param{mapping.guide_source_id},
       Param{mapping.xmltv_channel_id}}));
  if (!present) return std::unexpected(present.error());
  if (!*present) return fail("guide-mapping-target-missing");
  if (auto written = upsert_guide_mapping(connection, mapping); !written) return written;
  return commit_mapping_write(*transaction, connection);
}

Result<void> delete_guide_mapping(Connection& connection, std::string_view catalog_source_id,
                                  std::string_view app_channel_id) {
  if (auto valid = validate_mapping_key(catalog_source_id, app_channel_id); !valid) return valid;
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  // The number of deleted rows is not looked at, so an unknown key goes on to the bump and commit
  // like a known one.
  auto deleted = guide_db_result(
      database::execute_with_params(connection, "DELETE FROM guide_mapping WHERE catalog_source_id=?1 AND app_channel_id=?2",
                                    {Param{catalog_source_id}, Param{app_channel_id}}));
  if (!deleted) return std::unexpected(deleted.error());
  return commit_mapping_write(*transaction, connection);
}

}  // namespace zorvex::guide
