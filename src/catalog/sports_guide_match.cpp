/*
 * Finds the channels whose guide programmes match a sports filter within its time window and sorts
 * them into evidence sets. collect_guide_sports_channels drives the work: it registers the SQL
 * functions, checks which tables exist, runs one statement built from sports_match_terms, and
 * registers the cached lookups over the result. The select list and the row reader depend on each
 * other by column position, so they must change together. Database failures pass through one
 * mapping that gives them this query's storage error code.
 */
#include "catalog/sports_guide_match.h"

#include <string>
#include <unordered_set>

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

constexpr std::string_view kStorageFailed = "sports-query-storage-failed";

template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kStorageFailed);
}

// CROSS JOIN makes SQLite keep the written join order, from the mapping through channel and source
// to the programmes, and INDEXED BY makes the prepare fail if that index is missing. ?1 is the
// window's start and ?2 its end.
std::string guide_match_sql(const SportsFilter& filter, bool ppv_lifted, bool watched_only, bool has_override) {
  // The override table is named only when it exists, because SQLite refuses to prepare a statement
  // over an unknown table. A channel without an override row falls back to its own category.
  const SportsMatchSource source{
      .name = "c.name",
      .category = "c.category",
      .effective = has_override
                       ? "COALESCE((SELECT category FROM channel_category_override WHERE channel_id=c.id),c.category)"
                       : "c.category",
      .title = "p.title",
      .description = "p.description",
      .categories = "p.categories_json",
      .extra = "cp.search_text||char(10)||cp.provider_key"};
  const SportsMatchTerms terms = sports_match_terms(filter, ppv_lifted, source);
  const std::string watched = watched_only ? " AND m.app_channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))" : "";
  // The window is half open. For 1000 to 2000, a programme of 500 to 1000 is out and one of 500 to
  // 1001 is in. A programme without a stop counts by its start alone, so 999 is out, 1000 is in
  // and 2000 is out.
  return "SELECT m.app_channel_id," + terms.columns +
         " FROM guide_mapping m CROSS JOIN channel c ON "
         "c.id=m.app_channel_id AND c.source_id=m.catalog_source_id CROSS JOIN catalog_projection cp ON "
         "cp.channel_id=c.id CROSS JOIN guide_source s ON s.id=m.guide_source_id AND s.published_revision IS NOT "
         "NULL AND s.published_revision<=s.revision CROSS JOIN guide_program p INDEXED BY guide_program_channel_time "
         "ON p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id WHERE p.start_ms<?2" +
         watched + " AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?1) OR(p.stop_ms IS NULL AND p.start_ms>=?1)) AND " +
         terms.condition;
}

Result<SportsChannelSets> match_programmes(database::Connection& connection, const SportsFilter& filter,
                                           bool ppv_lifted, bool watched_only, bool has_override) {
  auto statement = mapped(connection.prepare(guide_match_sql(filter, ppv_lifted, watched_only, has_override)));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = mapped(statement->bind_all({filter.scope.window_start_ms, filter.scope.window_end_ms})); !bound) {
    return std::unexpected(bound.error());
  }
  return read_sports_matches(*statement);
}

}  // namespace

SportsMatchTerms sports_match_terms(const SportsFilter& filter, bool ppv_lifted, const SportsMatchSource& source) {
  const std::string channel = source.name + "," + source.category + "," + source.effective;
  const std::string programme = source.title + "," + source.description + "," + source.categories;
  const bool sports_ppv = filter.sports_context && filter.scope.include_ppv;
  const std::string specific = "zorv_sports_ppv_program(" + channel + "," + programme + "," + source.extra + ")";
  const std::string ppv_programme = "zorv_ppv_program(" + source.title + "," + source.categories + ")";
  // The parentheses around the OR are needed because the condition is later joined with AND, which
  // binds tighter.
  const std::string ppv_condition = ppv_lifted   ? "1"
                                    : sports_ppv ? "(NOT " + ppv_programme + " OR " + specific + ")"
                                                 : "NOT " + ppv_programme;
  // Without the sports pay-per-view test the first column is a constant 0, so the positions read
  // by read_sports_matches stay the same.
  return {.columns = (sports_ppv ? specific : std::string("0")) + "," + ppv_programme + ",zorv_sports_list_channel(" +
                     channel + "," + source.extra + ")",
          .condition = ppv_condition + " AND zorv_sports_program(" + channel + "," + programme + "," + source.extra + ")"};
}

Result<SportsChannelSets> read_sports_matches(database::Statement& statement) {
  SportsChannelSets sets;
  // Rows of one channel may come in any order, so whether all its matches are pay-per-view is
  // known only after the last row. A channel with one pay-per-view and one ordinary programme
  // lands in both sets and is therefore not listed as pay-per-view only.
  std::unordered_set<std::string> ppv_candidates;
  std::unordered_set<std::string> exempt;
  while (true) {
    auto row = mapped(statement.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = mapped(statement.column_text(0));
    auto specific = mapped(statement.column_bool(1));
    auto ppv = mapped(statement.column_bool(2));
    auto channel_match = mapped(statement.column_bool(3));
    if (!id) return std::unexpected(id.error());
    if (!specific) return std::unexpected(specific.error());
    if (!ppv) return std::unexpected(ppv.error());
    if (!channel_match) return std::unexpected(channel_match.error());
    // At the limit, further rows of a channel already collected still pass; only a new channel
    // beyond the 100000th fails the query.
    if (sets.sports_channels.size() >= kMaxSportsChannels && !sets.sports_channels.contains(*id)) {
      return fail("sports-query-too-large");
    }
    if (*specific) sets.sports_ppv_channels.insert(*id);
    if (*ppv) ppv_candidates.insert(*id);
    if (!*ppv || *channel_match) exempt.insert(*id);
    // The id is moved here, so this insert has to stay after the others that read it.
    sets.sports_channels.insert(std::move(*id));
  }
  for (const auto& id : ppv_candidates) {
    if (!exempt.contains(id)) sets.ppv_only_channels.insert(id);
  }
  return sets;
}

// sqlite_schema describes the main database, so a temporary table or a view of that name does not
// count.
Result<bool> sports_table_exists(database::Connection& connection, std::string_view name) {
  return mapped(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)", {name}));
}

Result<SportsChannelSets> collect_guide_sports_channels(database::Connection& connection, const SportsFilter& filter,
                                                        bool ppv_lifted, bool watched_only) {
  // This must precede the match statement, since SQLite resolves function names when it prepares a
  // statement.
  if (auto registered = register_sports_functions(connection, filter); !registered) {
    return std::unexpected(registered.error());
  }
  bool guide_present = true;
  for (const std::string_view table : {"guide_program", "guide_mapping"}) {
    auto exists = sports_table_exists(connection, table);
    if (!exists) return std::unexpected(exists.error());
    guide_present = guide_present && *exists;
  }
  auto has_override = sports_table_exists(connection, "channel_category_override");
  if (!has_override) return std::unexpected(has_override.error());
  SportsChannelSets sets;
  if (guide_present) {
    auto matched = match_programmes(connection, filter, ppv_lifted, watched_only, *has_override);
    if (!matched) return std::unexpected(matched.error());
    sets = std::move(*matched);
  }
  // Runs with empty sets too, so that a caller's statement naming the cached functions can be
  // prepared when the guide tables are missing.
  if (auto registered = register_sports_cached_functions(connection, sets); !registered) {
    return std::unexpected(registered.error());
  }
  return sets;
}

}  // namespace zorvex::catalog
