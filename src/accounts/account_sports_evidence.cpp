/*
 * Finds which of an account's channels carry matching sports programmes and makes the result
 * available to later SQL on the same connection. The guide summary is read first, and without a
 * guide the search ends with empty sets. Otherwise the channel filter and the sports terms are
 * combined into one statement, whose rows are gathered into the sets. These are then registered as
 * SQL functions and also returned to the caller.
 */
#include "accounts/account_sports_evidence.h"

#include <string>

#include "accounts/account_channel_filter.h"
#include "accounts/account_guide.h"
#include "catalog/sports_guide_match.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {
namespace {

constexpr std::string_view kStorageFailed = "sports-query-storage-failed";

// The account's channels with a guide id as `l`, joined to the guide's programmes overlapping
// the window (?2 to ?3); ?1 is the account.
std::string evidence_sql(const catalog::SportsFilter& filter, const AccountChannelFilter& channels, bool ppv,
                         bool watched) {
  const catalog::SportsMatchSource source{
      .name = "l.name",
      .category = "l.original",
      .effective = "l.effective",
      .title = "g.title",
      .description = "g.description",
      .categories = "g.categories",
      .extra = "l.extra"};
  const catalog::SportsMatchTerms terms = catalog::sports_match_terms(filter, ppv, source);
  const std::string history = watched ? " AND e.channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))" : "";
  // CROSS JOIN makes SQLite keep the channels as the outer loop and look up programmes for each.
  // NULL parts of `extra` become empty text, since joining with NULL would make the whole value
  // NULL. With a window of 100 to 200, a programme from 50 to 100 is out and one from 50 to 101 is
  // in; without a stop time, its start must lie from 100 to 199.
  return "SELECT l.channel_id," + terms.columns +
         " FROM (SELECT e.channel_id,e.epg_id,e.name,e.category AS original," + std::string(channels.category_expr) +
         " AS effective,COALESCE(e.provider_id,'')||char(10)||COALESCE(e.epg_id,'')||char(10)||"
         "COALESCE(zorv_group_country_name(e.category),'') AS extra" +
         channels.from_where + " AND e.epg_id IS NOT NULL" + history +
         ") l CROSS JOIN account_guide_program_v1 g ON g.account_id=?1 AND g.epg_id=l.epg_id"
         " WHERE g.start_ms<?3 AND ((g.stop_ms IS NOT NULL AND g.stop_ms>?2) OR (g.stop_ms IS NULL AND g.start_ms>=?2))"
         " AND " +
         terms.condition;
}

Result<catalog::SportsChannelSets> matched_channels(database::Connection& connection,
                                                    const catalog::SportsFilter& filter, std::string_view account_id,
                                                    bool ppv, bool watched) {
  auto guide = read_account_guide_summary(connection, account_id);
  if (!guide) return std::unexpected(guide.error());
  // Empty sets count as success, so the caller still goes on to register the functions over them.
  if (!*guide) return catalog::SportsChannelSets{};
  auto channels = account_channel_base_sql(connection);
  if (!channels) return std::unexpected(channels.error());
  auto statement =
      database::map_sqlite_failed(connection.prepare(evidence_sql(filter, *channels, ppv, watched)), kStorageFailed);
  if (!statement) return std::unexpected(statement.error());
  auto bound = database::map_sqlite_failed(
      statement->bind_all({database::Param(account_id), database::Param(filter.scope.window_start_ms),
                           database::Param(filter.scope.window_end_ms)}),
      kStorageFailed);
  if (!bound) return std::unexpected(bound.error());
  return catalog::read_sports_matches(*statement);
}

}  // namespace

Result<catalog::SportsChannelSets> compute_account_sports_evidence(database::Connection& connection,
                                                                   const catalog::SportsFilter& filter,
                                                                   std::string_view account_id, bool ppv, bool watched) {
  auto sets = matched_channels(connection, filter, account_id, ppv, watched);
  if (!sets) return sets;
  // Registration needs the finished sets, so a failed search returns above without reaching it.
  if (auto registered = catalog::register_sports_cached_functions(connection, *sets); !registered) {
    return std::unexpected(registered.error());
  }
  return sets;
}

}  // namespace zorvex::accounts
