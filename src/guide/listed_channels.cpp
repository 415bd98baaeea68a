/*
 * Lists, page by page, the mapped catalog channels that have a programme in a time window,
 * narrowed by search, location, PPV, sports or a set of history ids. run_listed_channels registers
 * the SQL functions the statements call, checks the query and its cursor, and then lists inside
 * one deferred transaction, so the revisions and the rows belong to the same snapshot. The rows
 * come from a cached list or straight from the statement, and build_page cuts them to size and
 * writes the next cursor. The SQL builders and list_chunk share one numbering of placeholders: ?1
 * and ?2 the window, ?3 to ?5 the starting place, from ?6 the search tokens, then the location's
 * values and last the chunk's end.
 */
#include "guide/listed_channels.h"

#include <algorithm>

#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_projection.h"
#include "catalog/catalog_query_sql.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "catalog/text_folding.h"
#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "guide/guide_cursors.h"
#include "guide/guide_keys.h"
#include "guide/guide_rules.h"
#include "guide/listed_channels_cache.h"
#include "guide/location_filter.h"

namespace zorvex::guide {
namespace {

using database::Connection;

// Measured on the search as it was sent, before folding, while the token limit below counts the
// words left after it.
constexpr std::size_t kMaxSearchBytes = 256;
constexpr std::size_t kMaxSearchTokens = 8;
// One row more than a page holds: its presence tells build_page that another page follows, without
// a second query.
constexpr std::size_t kPageRows = kListedPageChannels + 1;
// The user's category when the channel has an override, else its own. Like the next fragment it
// names the alias c, so it fits only statements that call the channel table c.
constexpr std::string_view kCategory =
    "COALESCE((SELECT category FROM channel_category_override WHERE channel_id=c.id),c.category)";
constexpr std::string_view kProjectionText =
    "(SELECT search_text||char(10)||provider_key FROM catalog_projection WHERE channel_id=c.id)";
// For a window from 100 to 200, a programme from 50 to 100 is out and one from 50 to 101 is in,
// while a start at 200 is out. Without a stop only the start counts: 100 is in and 99 is out. The
// statements below spell the same test out in places, so a change here has to be made there too.
constexpr std::string_view kInWindow =
    " AND p.start_ms<?2 AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?1) OR(p.stop_ms IS NULL AND p.start_ms>=?1))";

// Asked between steps, because the progress handler runs only while SQLite is executing a
// statement.
Result<void> check_guide_cancelled_by(const ListedStop& stop) {
  if (stop()) return fail("guide-cancelled");
  return {};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// An absent search is treated as an empty one. The cursor carries this form beside the folded
// tokens, and both the check of an incoming cursor and the writing of the next one take it from
// here.
std::string literal_search(const std::optional<std::string>& search) {
  return std::string(catalog::trim_white_space(database::guide_nfkc(search.value_or(""))));
}

// An empty key stands for a listing without a history scope. With one, the key covers the ids and
// the adult setting together, so the two need no fields of their own in the cursor or the cache
// key.
Result<std::string> history_key(const ListedQuery& query) {
  if (!query.history_ids) return std::string();
  return guide_history_scope_key(query.history_ids, query.hide_adult);
}

// Joins the tokens just as build_page does when it writes a cursor, so a cursor can be compared
// with the query it comes back with.
Result<std::string> search_words(const ListedQuery& query) {
  auto tokens = listed_search_tokens(query.search);
  if (!tokens) return std::unexpected(tokens.error());
  return joined(*tokens, " ");
}

// ---- The statement ---------------------------------------------------------------------------

std::string word_start_text(std::string column) {
  // Wraps the column in one replace() per separator, which turns each into a blank so that a word
  // behind it counts as starting a word. None of them is a single quote, so they can stand in the
  // SQL unescaped.
  for (const char* c : {"(", "[", "-", "/", ":", "\"", "#", "."}) {
    column = "replace(" + column + ",'" + c + "',' ')";
  }
  return column;
}

// Each token has to occur in the text and also to start a word there. For the token "news", "sky
// (news)" passes both tests because the bracket becomes a blank, while "fakenews" passes the first
// and fails the second. No tokens give an empty text, which is no valid condition, so the callers
// handle that case themselves.
std::string token_tests(std::string_view column, std::size_t tokens) {
  std::vector<std::string> tests;
  const std::string word_start = word_start_text(std::string(column));
  for (std::size_t i = 0; i < tokens; ++i) {
    // Numbers 1 to 5 are taken by the window and the starting place, and list_chunk binds the
    // tokens right after them in the same order.
    const std::string n = std::to_string(6 + i);
    tests.push_back("(instr(" + std::string(column) + ",?" + n + ")>0 AND instr(' '||" + word_start + ",' '||?" + n +
                    ")>0)");
  }
  return joined(tests, " AND ");
}

// A channel matches when its own projected text holds all the tokens or when one programme in the
// window does. Tokens are not shared out between the two: a channel text with the first word and a
// programme with the second make no match.
std::string search_condition(std::size_t tokens, bool grouped, bool ppv) {
  if (tokens == 0) return "";
  // The history statement has no ppv_groups to ask, so there the left side is 1 and the whole
  // condition is true for any programme.
  std::string program_side = std::string("(") + (grouped ? "ppg.ppv" : "1") +
                             " OR zorv_ppv_program(sq.title,sq.categories_json))";
  // Outside the PPV listing a search must not bring in a channel through a PPV programme that the
  // listing itself leaves out. A sports filter, which may let PPV in, does not get this far
  // because it passes no tokens.
  if (grouped && !ppv) program_side = "NOT " + program_side;
  return " AND ((SELECT " + token_tests("sp.search_text", tokens) +
         " FROM catalog_projection sp WHERE sp.channel_id=c.id) OR EXISTS(SELECT 1 FROM guide_program sq INDEXED BY "
         "guide_program_channel_time WHERE sq.guide_source_id=m.guide_source_id AND sq.channel_id=m.xmltv_channel_id "
         "AND sq.start_ms<?2 AND ((sq.stop_ms IS NOT NULL AND sq.stop_ms>?1) OR (sq.stop_ms IS NULL AND "
         "sq.start_ms>=?1)) AND " +
         program_side + " AND " + token_tests("sq.search_text", tokens) + "))";
}

// The argument order is shared by the sports functions that judge a programme, so only the name
// differs. The aliases c and p must both be in reach where the text is placed.
std::string sports_expression(std::string_view function) {
  return std::string(function) + "(c.name,c.category," + std::string(kCategory) +
         ",p.title,p.description,p.categories_json," + std::string(kProjectionText) + ")";
}

// The earliest start among the window's programmes that list the channel: those that pass the
// programme conditions and, when the channel's own texts miss the search, match it. A guide
// page looks ahead from it without reading each channel's programmes.
std::string first_start_expression(std::string_view programme_condition, std::size_t tokens) {
  // When the channel's own text matches the search, all its admitted programmes count towards the
  // earliest start. Otherwise only those that match the search do.
  const std::string search =
      tokens == 0 ? "" : " AND ((SELECT " + token_tests("sp.search_text", tokens) +
                             " FROM catalog_projection sp WHERE sp.channel_id=c.id) OR (" +
                             token_tests("p.search_text", tokens) + "))";
  // The leading comma makes this one more column after the filter mask, the one read_listed_rows
  // takes as index 6.
  return ",(SELECT MIN(p.start_ms) FROM guide_program p INDEXED BY guide_program_channel_time WHERE "
         "p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id" +
         std::string(programme_condition) + std::string(kInWindow) + search + ")";
}

// What the two statement builders need for one statement. It holds a reference to the query and
// only the number of tokens, since their values are bound separately.
struct ListedStatementInput {
  const ListedQuery& query;
  const catalog::SportsFilter* sports;
  std::size_t tokens = 0;
  std::string location;  // the location condition, its placeholders after the tokens
  std::size_t limit = kPageRows;
  // The chunk of mappings the statement lists: a condition on the endpoint members that keeps
  // the groups of the chunk's channels whole, and one on the mapping's key; empty for all.
  std::string members;
  // Read by grouped_statement only. The history statement ignores both this and the members, which
  // run_listed_statement keeps empty for it by giving no end and no narrowing.
  std::string chunk;
};

// Lists one row per mapping whose channel stands first in its endpoint group. The location
// condition is applied to each member inside filter_facts, so a group stays as long as one member
// passes, and the news and sports facts come from the passing members alone. A group without any
// passing member has no row there and falls out in the join.
std::string grouped_statement(const ListedStatementInput& in) {
  const bool asks_ppv = in.sports && in.sports->sports_context && in.sports->scope.include_ppv;
  const std::string sports = in.sports ? " AND " + sports_expression("zorv_sports_program") : "";
  const std::string test = "(ppg.ppv OR zorv_ppv_program(p.title,p.categories_json))";
  std::string ppv_condition;
  std::string ppv_case;
  // Three cases: the PPV listing takes PPV programmes alone, a sports listing that includes PPV
  // takes ordinary programmes and those PPV ones its own function accepts, and the rest take no
  // PPV at all.
  if (in.query.ppv) {
    ppv_condition = test;
    ppv_case = "8";
  } else if (asks_ppv) {
    ppv_condition = "(NOT " + test + " OR " + sports_expression("zorv_sports_ppv_program") + ")";
    // In the mixed sports listing the PPV bit marks a channel that is there for PPV only: its
    // group is PPV, or it is no sports channel by its own texts and has no ordinary sports
    // programme in the window.
    ppv_case = "CASE WHEN ppg.ppv OR (NOT zorv_sports_list_channel(c.name,c.category," + std::string(kCategory) + "," +
               std::string(kProjectionText) +
               ") AND NOT EXISTS(SELECT 1 FROM guide_program p INDEXED BY guide_program_channel_time WHERE "
               "p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id" +
               std::string(kInWindow) + " AND NOT zorv_ppv_program(p.title,p.categories_json)" + sports +
               ")) THEN 8 ELSE 0 END";
  } else {
    ppv_condition = "NOT " + test;
    ppv_case = "0";
  }
  // The mask adds 1 for preferred, 2 for news, 4 for sports and 8 for PPV, so a preferred sports
  // channel gets 5 and the highest value is 15, the bound the reader checks. The order by source
  // and channel id is what lets a page or chunk go on after a key, and ?3 = 0 switches that
  // comparison off for the first one.
  return catalog::endpoint_members_sql(in.members) + catalog::endpoint_ppv_groups_sql() +
         ", filter_facts AS MATERIALIZED(SELECT em.endpoint_key,em.preferred,em.custom_category,em.guide_source,"
         "em.guide_channel,MAX(instr(p.category_key,'news')>0) AS news,MAX(instr(p.category_key,'sports')>0 OR "
         "zorv_sports_evidence(location.name,location.category,p.category_key)) AS sports FROM endpoint_members em "
         "JOIN catalog_projection p ON p.channel_id=em.channel_id JOIN channel location ON location.id=em.channel_id "
         "WHERE 1=1" +
         in.location +
         " GROUP BY em.endpoint_key,em.preferred,em.custom_category,em.guide_source,em.guide_channel) SELECT "
         "m.catalog_source_id,m.app_channel_id,m.guide_source_id,m.xmltv_channel_id,s.revision,"
         "em.preferred+2*am.news+4*am.sports+(" +
         ppv_case +
         ")" + first_start_expression(" AND " + ppv_condition + sports, in.tokens) +
         " FROM guide_mapping m JOIN channel c ON c.source_id=m.catalog_source_id AND c.id=m.app_channel_id JOIN "
         "endpoint_members em ON em.channel_id=c.id AND em.position=1 JOIN filter_facts am ON " +
         std::string(catalog::kEndpointGroupJoin) + " JOIN ppv_groups ppg ON " +
         catalog::endpoint_member_match_sql("ppg", "em") +
         " JOIN source cs ON cs.id=c.source_id JOIN guide_source s ON s.id=m.guide_source_id JOIN guide_channel h ON "
         "h.guide_source_id=m.guide_source_id AND h.id=m.xmltv_channel_id WHERE s.published_revision IS NOT NULL AND "
         "s.published_revision<=s.revision AND (?3=0 OR (m.catalog_source_id,m.app_channel_id)>(?4,?5))" +
         in.chunk +
         " AND EXISTS(SELECT 1 FROM guide_program p INDEXED BY guide_program_channel_time WHERE "
         "p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id AND " +
         ppv_condition + sports +
         " AND p.start_ms<?2 AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?1) OR (p.stop_ms IS NULL AND "
         "p.start_ms>=?1)))" +
         search_condition(in.tokens, true, in.query.ppv) + " ORDER BY m.catalog_source_id,m.app_channel_id LIMIT " +
         std::to_string(in.limit);
}

// Lists the channels whose ids zorv_watch_ids() returns, each for itself and not one per endpoint
// group, and leaves out removed ones. PPV programmes are not filtered out here: the PPV bit is set
// when the group is PPV or the window holds no ordinary programme that passes the sports filter.
std::string history_statement(const ListedStatementInput& in) {
  const std::string sports = in.sports ? " AND " + sports_expression("zorv_sports_program") : "";
  const std::string ppv_case =
      "\nCASE WHEN " + catalog::endpoint_group_ppv_sql("c") +
      " OR NOT EXISTS(SELECT 1 FROM guide_program p INDEXED BY guide_program_channel_time WHERE "
      "p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id" +
      std::string(kInWindow) + " AND NOT zorv_ppv_program(p.title,p.categories_json)" + sports +
      ") THEN 8 ELSE 0 END";
  // Adult channels are hidden unless the query says false outright. The original category and the
  // overriding one are both tested, so a category the user has changed does not bring such a
  // channel back.
  const std::string adult = in.query.hide_adult.value_or(true)
                                ? " AND NOT zorv_watch_adult(c.category) AND NOT zorv_watch_adult(" +
                                      std::string(kCategory) + ")"
                                : "";
  return "SELECT m.catalog_source_id,m.app_channel_id,m.guide_source_id,m.xmltv_channel_id,s.revision,EXISTS(SELECT "
         "1 FROM favorite f WHERE f.id=c.id)+2*(instr(cp.category_key,'news')>0)+4*(instr(cp.category_key,'sports')>0 "
         "OR zorv_sports_evidence(c.name,c.category," +
         std::string(kCategory) + "))+(" + ppv_case + ")" + first_start_expression(sports, in.tokens) +
         " FROM guide_mapping m JOIN channel c ON c.source_id=m.catalog_source_id AND c.id=m.app_channel_id JOIN "
         "catalog_projection cp ON cp.channel_id=c.id JOIN catalog_endpoint_projection_v1 ep ON ep.channel_id=c.id "
         "JOIN source cs ON cs.id=c.source_id JOIN guide_source s ON s.id=m.guide_source_id JOIN guide_channel h ON "
         "h.guide_source_id=m.guide_source_id AND h.id=m.xmltv_channel_id WHERE c.id IN(SELECT value FROM "
         "json_each(zorv_watch_ids())) AND NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id) " +
         adult + in.location +
         " AND s.published_revision IS NOT NULL AND s.published_revision<=s.revision AND (?3=0 OR "
         "(m.catalog_source_id,m.app_channel_id)>(?4,?5)) AND EXISTS(SELECT 1 FROM guide_program p INDEXED BY "
         "guide_program_channel_time WHERE p.guide_source_id=m.guide_source_id AND p.channel_id=m.xmltv_channel_id" +
         sports +
         " AND p.start_ms<?2 AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?1) OR (p.stop_ms IS NULL AND "
         "p.start_ms>=?1)))" +
         search_condition(in.tokens, false, false) + " ORDER BY m.catalog_source_id,m.app_channel_id LIMIT " +
         std::to_string(in.limit);
}

// ---- The listing -----------------------------------------------------------------------------

struct ListingState {
  std::int64_t catalog_revision = 0;
  // Goes into the next cursor only: neither the stamp a cursor is checked against nor the cache
  // key contains it.
  std::int64_t mutation_revision = 0;
  std::int64_t guide_revision = 0;
  std::int64_t view_revision = 0;
};

// Reads the revisions the page is stamped with and refuses to list from projections that are
// behind the catalog. It has to run in the transaction that lists the rows, or the stamp could
// describe another state than the rows do.
Result<ListingState> read_listing_state(Connection& connection) {
  auto revisions = guide_db_result(database::query_row<std::int64_t, std::int64_t, std::int64_t>(
      connection,
      "SELECT m.catalog_revision,m.revision,g.revision FROM metadata m,guide_meta g WHERE m.singleton=1 AND "
      "g.singleton=1"));
  if (!revisions) return std::unexpected(revisions.error());
  auto [catalog, mutation, guide] = *revisions;
  if (catalog < 0 || mutation < 0 || guide < 0) return fail("guide-invalid-stored-revision");
  // Asked before the last query below, which names the endpoint projection's table and could not
  // be prepared without it.
  auto endpoints = catalog::endpoint_projection_exists(connection);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (!*endpoints) return fail("guide-listed-projection-stale");
  auto current = guide_db_result(catalog::catalog_projection_current(connection));
  if (!current) return std::unexpected(current.error());
  // Both projections must have as many rows as there are channels. The listing joins them with
  // inner joins, so with 99 rows for 100 channels one channel would vanish without an error.
  auto view = guide_db_result(database::query_row<std::int64_t, bool>(
      connection,
      "SELECT view_revision,(SELECT count(*) FROM channel)=(SELECT count(*) FROM catalog_endpoint_projection_v1) AND "
      "(SELECT count(*) FROM channel)=(SELECT count(*) FROM catalog_projection) FROM catalog_projection_meta WHERE "
      "singleton=1"));
  if (!view) return std::unexpected(view.error());
  if (!*current || std::get<0>(*view) < 0 || !std::get<1>(*view)) return fail("guide-listed-projection-stale");
  return ListingState{catalog, mutation, guide, std::get<0>(*view)};
}

// The rows of a page listed without the cache.
struct PageRows {
  std::vector<ListedChannel> rows;
  std::size_t size() const { return rows.size(); }
  // Cannot fail, but returns a Result because the same reader also fills ListedRows, whose push
  // can refuse a row over its budget.
  Result<void> push(ListedChannel row) {
    rows.push_back(std::move(row));
    return {};
  }
};

// Appends the statement's rows to `rows` (PageRows, or ListedRows, which charges each row to its
// budget first).
template <class Rows>
Result<void> read_listed_rows(Connection& connection, const std::string& sql, const catalog::QueryParams& params,
                              Rows& rows) {
  auto walked = for_each_guide_row(connection, sql, catalog::as_params(params),
                                   [&](const database::Statement& row) -> Result<void> {
    ListedChannel channel;
    // The position in this table is the column number, so it must follow the order of the SELECT
    // in both statements. The second value is the most bytes allowed for that text.
    const std::pair<std::string*, std::size_t> texts[] = {{&channel.catalog_source_id, 16'384},
                                                          {&channel.app_channel_id, 16'384},
                                                          {&channel.guide_source_id, 256},
                                                          {&channel.xmltv_channel_id, 16'384}};
    for (int i = 0; i < 4; ++i) {
      auto text = row.column_text(i);
      if (!text) return std::unexpected(guide_db_error(text.error()));
      if (auto valid = validate_guide_text(*text, texts[i].second, true); !valid) return valid;
      *texts[i].first = std::move(*text);
    }
    auto revision = row.column_int(4);
    auto mask = row.column_int(5);
    auto first_start = row.column_int(6);
    // A column that cannot be read or a mask outside a byte, such as 300, is a failed database
    // operation. A mask from 16 to 255, or a revision below 1, is reported as a bad stored
    // revision instead.
    if (!revision || !mask || !first_start || *mask < 0 || *mask > 255) return fail("guide-database-operation-failed");
    if (*revision < 1 || *mask > 15) return fail("guide-invalid-stored-revision");
    channel.source_revision = *revision;
    channel.filter_mask = static_cast<std::uint8_t>(*mask);
    channel.first_start_ms = *first_start;
    return rows.push(std::move(channel));
  });
  return walked;
}

// Mostly references into run_listed_channels' locals and arguments, so it is good only for that
// one call. A null sports pointer means no sports filter, and a null cache means the page is
// listed directly.
struct ListingContext {
  Connection& connection;
  const ListedQuery& query;
  const std::optional<ListedCursor>& cursor;
  std::uint64_t root_generation = 0;
  const std::vector<std::string>& tokens;
  const std::string& history;
  const catalog::SportsFilter* sports;
  const ListedStop& stop;
  const ListedCacheContext* cache;
  ListedChunks chunks;
};

// Pages, capacity and size: the page is cut down by whole channels until its JSON fits.
Result<ListedChannelsPage> build_page(const ListingContext& context, const ListingState& state,
                                      std::vector<ListedChannel> rows) {
  // The extra row has done its work once it is noticed, and goes before anything is measured or
  // counted.
  bool more = rows.size() > kListedPageChannels;
  if (more) rows.resize(kListedPageChannels);
  const std::uint64_t seen = context.cursor ? context.cursor->seen : 0;
  ListedChannelsPage page{context.query.start_ms, context.query.end_ms, context.root_generation,
                          std::to_string(state.catalog_revision), state.guide_revision,
                          std::to_string(state.view_revision), std::string(kListedGroupingPolicy), std::move(rows),
                          std::nullopt};
  for (;;) {
    // Counts the channels of the earlier pages too. The list may end exactly at the capacity, but
    // reaching it with more rows to come is an error, not a list that is silently cut short.
    const std::uint64_t total = seen + page.channels.size();
    if (total > kListedChannelCapacity || (total == kListedChannelCapacity && more)) return fail("guide-listed-capacity");
    // Built anew on each round, because the cursor names the last channel still on the page and
    // the count up to it, and both change when a channel is dropped. It has to be in place before
    // the size is measured, since it is part of the JSON.
    page.next_cursor.reset();
    if (more && !page.channels.empty()) {
      const auto& last = page.channels.back();
      page.next_cursor = write_listed_cursor(ListedCursor{
          kListedCursorVersion, context.query.start_ms, context.query.end_ms, context.root_generation,
          std::to_string(state.catalog_revision), state.mutation_revision, state.guide_revision, state.view_revision,
          std::string(kListedGroupingPolicy), last.catalog_source_id, last.app_channel_id, total,
          joined(context.tokens, " "), context.query.geography, context.query.ppv, context.query.sports,
          literal_search(context.query.search), context.history});
    }
    if (record::write_text(page).size() <= kListedPageBytes) return page;
    // The dropped channel has to appear on the next page, so from here on there is one, even if
    // the statement had found no further row.
    page.channels.pop_back();
    more = true;
    // One channel that does not fit alone ends in an error. An empty page would have no last
    // channel to make a cursor from.
    if (page.channels.empty()) return fail("guide-listed-capacity");
  }
}

// A mapping's place in the listing's order: its catalog source id and app channel id.
using MappingKey = std::pair<std::string, std::string>;

// The key of the mapping `count` places after `after` (after none: from the first), where a
// chunk of the listing ends; none when fewer mappings follow.
Result<std::optional<MappingKey>> chunk_end(Connection& connection, const std::optional<MappingKey>& after,
                                            std::size_t count) {
  std::vector<database::Param> params;
  if (after) params = {after->first, after->second};
  // The offset is one less than the count, so the row found is the chunk's last one: after mapping
  // 10 with a count of 4, three rows are skipped and mapping 14 is the end. A count of 0 would
  // wrap around, and run_listed_statement leaves that case to the single statement.
  const std::string sql = std::string("SELECT catalog_source_id,app_channel_id FROM guide_mapping") +
                          (after ? " WHERE (catalog_source_id,app_channel_id)>(?1,?2)" : "") +
                          " ORDER BY catalog_source_id,app_channel_id LIMIT 1 OFFSET " + std::to_string(count - 1);
  std::optional<MappingKey> end;
  auto walked = for_each_guide_row(connection, sql, params, [&](const database::Statement& row) -> Result<void> {
    auto source = row.column_text(0);
    auto channel = row.column_text(1);
    if (!source || !channel) return fail("guide-database-operation-failed");
    end = MappingKey{std::move(*source), std::move(*channel)};
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return end;
}

// The statement over the mappings after `after` up to `end` (both optional), appending at most
// `limit` rows. When `narrow`, the endpoint members are narrowed to the endpoint keys of the
// chunk's channels, which keeps each of their groups whole, so a chunk costs its own channels,
// not the catalog's.
template <class Rows>
Result<void> list_chunk(const ListingContext& context, const std::optional<MappingKey>& after,
                        const std::optional<MappingKey>& end, bool narrow, std::size_t limit, Rows& rows) {
  const auto& query = context.query;
  catalog::QueryParams params;
  // A sports filter brings its own window, which replaces the query's in the statement. The order
  // in which values are added from here on is their placeholder number.
  params.emplace_back(context.sports ? context.sports->scope.window_start_ms : query.start_ms);
  params.emplace_back(context.sports ? context.sports->scope.window_end_ms : query.end_ms);
  params.emplace_back(std::int64_t{after ? 1 : 0});
  // Bound even when there is no starting place, so that the tokens still begin at ?6.
  params.emplace_back(after ? after->first : std::string());
  params.emplace_back(after ? after->second : std::string());
  // The search has already been handed to the sports filter when that was validated, so it is not
  // tested a second time as tokens.
  const std::size_t tokens = context.sports ? 0 : context.tokens.size();
  for (std::size_t i = 0; i < tokens; ++i) params.emplace_back(context.tokens[i]);
  const bool grouped = !query.history_ids;
  // The location's numbers go on after the tokens: with two tokens in ?6 and ?7 they begin at ?8.
  // The alias differs because the grouped statement tests each member of a group and the history
  // statement the channel itself.
  auto location = location_filter_sql(query.geography, grouped ? "location" : "c",
                                      static_cast<unsigned>(6 + tokens));
  if (!location) return std::unexpected(location.error());
  for (const auto& value : location->parameters) params.emplace_back(value);
  // The chunk's key range: after the cursor or the previous chunk (?4,?5), up to its end.
  std::string upper;
  if (end) {
    // Numbered from the values bound so far, so the end has to come last. With two tokens and
    // three location values it gets ?11 and ?12.
    const std::string first = std::to_string(params.size() + 1);
    params.emplace_back(end->first);
    params.emplace_back(end->second);
    upper = "<=(?" + first + ",?" + std::to_string(params.size()) + ")";
  }
  const std::string chunk = end ? " AND (m.catalog_source_id,m.app_channel_id)" + upper : std::string();
  std::string members;
  // Without a start or an end the chunk is the whole catalog, and narrowing would only repeat it.
  if (narrow && (after || end)) {
    const std::string key = " AND (km.catalog_source_id,km.app_channel_id)";
    // Selects by endpoint key and not by channel, because a group's first position, its PPV state
    // and its facts depend on members that may be mapped outside the chunk or not at all.
    members = "e.endpoint_key IN(SELECT ke.endpoint_key FROM guide_mapping km JOIN catalog_endpoint_projection_v1 ke "
              "ON ke.channel_id=km.app_channel_id WHERE 1=1" +
              (after ? key + ">(?4,?5)" : std::string()) + (end ? key + upper : std::string()) + ")";
  }
  const ListedStatementInput input{query, context.sports, tokens, location->fragment, limit, members, chunk};
  return read_listed_rows(context.connection, grouped ? grouped_statement(input) : history_statement(input), params,
                          rows);
}

// Appends the rows after `after` (from the first without it) until `rows` holds `limit`: the
// history scope in one statement, the grouping scope chunk by chunk of mappings (growing to bound
// the statements) until the rows are at hand or the mappings end, or in one statement when
// chunks are off. True when the listing ended before the limit: no further row follows.
template <class Rows>
Result<bool> run_listed_statement(const ListingContext& context, std::optional<MappingKey> after, std::size_t limit,
                                  Rows& rows) {
  // The limit counts the rows already in `rows`, so a continued list asks only for what it still
  // lacks. Fewer rows than asked for prove that the listing is at its end.
  if (context.query.history_ids || context.chunks.first == 0) {
    if (auto listed = list_chunk(context, after, std::nullopt, false, limit - rows.size(), rows); !listed) {
      return std::unexpected(listed.error());
    }
    return rows.size() < limit;
  }
  // The chunk size doubles up to the largest: 100 with a largest of 350 gives 100, 200, 350 and
  // then 350 again. A first size above the largest stays as it is. When matches are rare, this
  // keeps the number of statements low.
  for (std::size_t size = context.chunks.first;; size = std::min(size * 2, std::max(context.chunks.largest, size))) {
    auto end = chunk_end(context.connection, after, size);
    if (!end) return std::unexpected(end.error());
    if (auto listed = list_chunk(context, after, *end, true, limit - rows.size(), rows); !listed) {
      return std::unexpected(listed.error());
    }
    // Must come before the step to the next chunk: the statement may have stopped at its limit
    // inside this one, and going on from its end would skip the rest. False says only that the
    // limit was reached, not that more rows exist.
    if (rows.size() >= limit) return false;
    // No end means that the chunk just listed ran to the last mapping. If exactly `size` mappings
    // were left, the end is the last of them and one more, empty chunk finishes the listing.
    if (!*end) return true;
    if (auto stopped = check_guide_cancelled_by(context.stop); !stopped) return std::unexpected(stopped.error());
    // The end is included in its own chunk and excluded from the next, so no mapping is skipped or
    // listed twice.
    after = std::move(*end);
  }
}

std::optional<MappingKey> cursor_key(const std::optional<ListedCursor>& cursor) {
  if (!cursor) return std::nullopt;
  return MappingKey{cursor->catalog_source_id, cursor->app_channel_id};
}

// Leaves the cursor out, so the pages of one question share one list. The revisions are in the
// key, which means that a list from before a catalog or guide change is no longer found.
Result<std::string> listed_cache_key(const ListingContext& context, const ListingState& state) {
  const auto& query = context.query;
  return guide_listed_query_key(ListedKeyInput{
      context.cache->stamp,
      {static_cast<std::int64_t>(context.root_generation), state.catalog_revision, state.guide_revision,
       state.view_revision},
      query.start_ms, query.end_ms, context.tokens, query.search, query.geography, query.ppv, query.sports,
      context.history});
}

// The rows of the page from the cached list: after the cursor's channel, whose position must
// be the count the cursor has seen. The list holds the page's rows: it is complete, or reaches
// past them, so the count of its rows up to the cursor's channel is the whole list's.
Result<std::vector<ListedChannel>> cut_page_rows(const ListedRows& list, const std::optional<ListedCursor>& cursor) {
  std::size_t from = 0;
  if (cursor) {
    const std::pair key{std::string_view(cursor->catalog_source_id), std::string_view(cursor->app_channel_id)};
    // Bisection for the first row whose key comes after the cursor's.
    std::size_t high = list.size();
    // Ends with `from` as the number of rows up to and including the cursor's channel. The
    // comparison is by bytes and has to agree with the order the statement listed the rows in.
    while (from < high) {
      const std::size_t middle = from + (high - from) / 2;
      const auto& row = list[middle];
      if (key < std::pair{std::string_view(row.catalog_source_id), std::string_view(row.app_channel_id)}) {
        high = middle;
      } else {
        from = middle + 1;
      }
    }
    // A cursor that has seen 50 channels must point just behind the fiftieth row. Any other
    // position means that the cursor and the list do not belong together.
    if (from != cursor->seen) return fail("guide-listed-invalid-cursor");
  }
  // Takes the extra row along when there is one, so build_page can tell that more follow just as
  // it does without the cache.
  const std::size_t to = std::min(list.size(), from + kPageRows);
  std::vector<ListedChannel> rows;
  rows.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) rows.push_back(list[i]);
  return rows;
}

// What the cached attempt found: the page's rows, and the list when it was listed (or listed
// further) now and is to be stored under `key`.
struct CachedRows {
  std::vector<ListedChannel> rows;
  std::string key;
  // Null when the slot's list was enough and when a first page was read directly. Only a list made
  // by this call is handed on for storing.
  ListedList fresh;
};

// Pages listed ahead of the one asked for when the cached list is listed further, so the next
// few pages are cut from memory.
constexpr std::size_t kListedAheadRows = 3 * kListedPageChannels;

// The cached path: the slot's list for this key when it holds the page's rows, else the list
// from the first channel (or from where the slot's list of this key ended) within the cache
// budget, as far as the page and a few after it, the page cut from it. A first page that the slot
// does not hold is read as without the cache and nothing is stored: it answers as soon as its own
// rows are listed, and the question's list is listed when its second page is asked for.
Result<CachedRows> cached_page_rows(const ListingContext& context, const ListingState& state) {
  const auto& cache = *context.cache;
  auto key = listed_cache_key(context, state);
  if (!key) return fail("guide-invalid-query");
  // Checked before the lookup, so a list is not served under a stamp that no longer holds.
  if (auto same = cache.check_stamp(); !same) return std::unexpected(same.error());
  auto hit = cache.cache.lookup(*key);
  if (!hit) return std::unexpected(hit.error());
  CachedRows found{{}, std::move(*key), nullptr};
  // The rows up to the page's last one and the row after it, which says whether more follow.
  const std::size_t needed =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.cursor ? context.cursor->seen : 0, kListedCacheRows)) +
      kPageRows;
  ListedList list;
  // A complete list answers any page, even when it is shorter than needed, because the rows it
  // lacks do not exist.
  if (*hit && ((**hit)->complete() || (**hit)->size() >= needed)) {
    list = std::move(**hit);
  } else if (!*hit && !context.cursor) {
    PageRows rows;
    if (auto listed = run_listed_statement(context, std::nullopt, kPageRows, rows); !listed) {
      return std::unexpected(listed.error());
    }
    found.rows = std::move(rows.rows);
    return found;
  } else {
    // Listed on from the last row the slot's list holds: the rows after it are the whole list's.
    ListedRows rows = *hit ? (**hit)->continued() : ListedRows(cache.cache.budget());
    // Goes on from the list's own end and not from the cursor, since the list must have no gap:
    // cut_page_rows relies on positions counted from the first channel.
    std::optional<MappingKey> after;
    if (rows.size() > 0) {
      const auto& last = rows[rows.size() - 1];
      after = MappingKey{last.catalog_source_id, last.app_channel_id};
    }
    auto ended = run_listed_statement(context, std::move(after), std::min(needed + kListedAheadRows, kListedCacheRows + 1),
                                      rows);
    if (!ended) return std::unexpected(ended.error());
    // Without this mark a short list that holds everything would be taken for one that has to be
    // listed further.
    if (*ended) rows.set_complete();
    // From here on the rows are shared and unchangeable, so the page can be cut from the same list
    // that is stored later.
    list = std::make_shared<const ListedRows>(std::move(rows));
    found.fresh = list;
  }
  auto cut = cut_page_rows(*list, context.cursor);
  if (!cut) return std::unexpected(cut.error());
  found.rows = std::move(*cut);
  return found;
}

Result<ListedChannelsPage> list_listed_channels(const ListingContext& context) {
  auto& connection = context.connection;
  // One read transaction around the revisions, the cursor check and the statements. Without it, a
  // write between two chunks could mix rows of two states in one page.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  auto state = read_listing_state(connection);
  if (!state) return std::unexpected(state.error());
  if (context.cursor) {
    // A cursor made under other revisions is refused before anything is listed, because its count
    // and position describe a list that may have changed.
    const ListedStamp stamp{context.root_generation, state->catalog_revision, state->guide_revision,
                            state->view_revision};
    if (auto current = check_listed_cursor_current(*context.cursor, stamp); !current) {
      return std::unexpected(current.error());
    }
  }
  CachedRows listed;
  if (context.cache) {
    auto cached = cached_page_rows(context, *state);
    if (!cached) return std::unexpected(cached.error());
    listed = std::move(*cached);
  } else {
    PageRows rows;
    if (auto read = run_listed_statement(context, cursor_key(context.cursor), kPageRows, rows); !read) {
      return std::unexpected(read.error());
    }
    listed.rows = std::move(rows.rows);
  }
  // Everything the page needs from the database has been read by now, and the cut to size works on
  // memory only.
  auto page = build_page(context, *state, std::move(listed.rows));
  if (!page) return page;
  if (auto stopped = check_guide_cancelled_by(context.stop); !stopped) return std::unexpected(stopped.error());
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  if (auto stopped = check_guide_cancelled_by(context.stop); !stopped) return std::unexpected(stopped.error());
  // Storing comes last, after the commit and the stop checks, so a failed listing leaves nothing
  // in the cache. An error from the store itself also fails the page.
  if (listed.fresh) {
    // Nothing listed from a file that was replaced meanwhile, or by a stopped job, is kept.
    if (auto same = context.cache->check_stamp(); !same) return std::unexpected(same.error());
    if (auto stopped = check_guide_cancelled_by(context.stop); !stopped) return std::unexpected(stopped.error());
    if (auto stored = context.cache->cache.store(std::move(listed.key), std::move(listed.fresh)); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return page;
}

}  // namespace

Result<std::vector<std::string>> listed_search_tokens(const std::optional<std::string>& search) {
  // No search and a search without any words both end as an empty token list, which switches the
  // search condition off.
  if (!search) return std::vector<std::string>{};
  if (search->size() > kMaxSearchBytes || catalog::has_control_character(*search)) {
    return fail("guide-listed-invalid-search");
  }
  std::vector<std::string> tokens;
  const std::string words = catalog::collapse_search_words(*search);  // separators as single blanks
  // For "sky news" the first blank is at 3 and gives "sky". From 4 none is found, the end becomes
  // the length 8 and gives "news", and the next start, 9, ends the loop. Empty pieces are skipped.
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t end = std::min(words.find(' ', at), words.size());
    if (end > at) tokens.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  if (tokens.size() > kMaxSearchTokens) return fail("guide-listed-invalid-search");
  return tokens;
}

// Checks what the query says before any row is read and returns the decoded cursor. An empty
// optional is no error: it asks for the first page.
Result<std::optional<ListedCursor>> validate_listed_query(const ListedQuery& query) {
  // A history scope cannot be combined with the PPV listing, and the adult setting is accepted
  // only together with history ids, since only that statement reads it.
  const bool history_valid = query.history_ids
                                 ? catalog::valid_history_ids(query.history_ids, true) && !query.ppv
                                 : !query.hide_adult.has_value();
  if (!history_valid) return fail("guide-invalid-history-scope");
  if (auto valid = validate_location_filter(query.geography); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_guide_instant(query.start_ms); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_guide_instant(query.end_ms); !valid) return std::unexpected(valid.error());
  // Both ends have passed the instant check before they are subtracted. An empty window is
  // refused, and one of exactly the longest length is allowed.
  if (query.start_ms >= query.end_ms || query.end_ms - query.start_ms > kListedMaxWindowMs) {
    return fail("guide-listed-invalid-window");
  }
  if (!query.cursor) return std::optional<ListedCursor>{};
  // The cursor is decoded against this query's own search, history and tokens, so that it
  // continues the question it was written for.
  auto cursor = decode_listed_cursor(query, *query.cursor,
                                     ListedQueryForm{literal_search(query.search), history_key(query), search_words(query)});
  if (!cursor) return std::unexpected(cursor.error());
  return std::optional<ListedCursor>{std::move(*cursor)};
}

Result<ListedChannelsPage> run_listed_channels(Connection& connection, const ListedQuery& query,
                                               std::uint64_t root_generation, const ListedStop& stop,
                                               const ListedCacheContext* cache, ListedChunks chunks) {
  // The functions must be on the connection before a statement that names them is prepared. The
  // sports functions are registered only with a sports filter, the one case in which the
  // statements mention them.
  if (auto done = catalog::register_ppv_functions(connection); !done) return std::unexpected(done.error());
  if (auto done = catalog::register_sports_evidence_function(connection); !done) return std::unexpected(done.error());
  std::optional<catalog::SportsFilter> sports;
  if (query.sports) {
    auto filter = catalog::validate_sports_filter(*query.sports, query.search.value_or(""));
    if (!filter) return std::unexpected(filter.error());
    if (auto done = catalog::register_sports_functions(connection, *filter); !done) {
      return std::unexpected(done.error());
    }
    sports = std::move(*filter);
  }
  auto cursor = validate_listed_query(query);
  if (!cursor) return std::unexpected(cursor.error());
  auto history = history_key(query);
  if (!history) return std::unexpected(history.error());
  // Stands in for the ids of a query without a history scope. The watch functions are registered
  // either way, although only the history statement calls them.
  static const std::vector<std::string> kNoHistory;
  if (auto done = catalog::register_watch_functions(connection, query.history_ids ? *query.history_ids : kNoHistory);
      !done) {
    return std::unexpected(done.error());
  }
  auto tokens = listed_search_tokens(query.search);
  if (!tokens) return std::unexpected(tokens.error());
  if (auto stopped = check_guide_cancelled_by(stop); !stopped) return std::unexpected(stopped.error());
  // The lambda keeps the progress hook to the listing itself: it asks `stop` every 1000 virtual
  // machine instructions, which is how a long statement is interrupted between the explicit
  // checks.
  auto page = [&] {
    const database::ProgressHook hook(connection, 1000, stop);
    return list_listed_channels(
        ListingContext{connection, query, *cursor, root_generation, *tokens, *history, sports ? &*sports : nullptr, stop,
                       cache, chunks});
  }();
  // Once stop is asked for, this answer replaces whatever the listing returned, be it a finished
  // page or the error of an interrupted statement, so the caller gets the one code for
  // cancellation.
  if (auto stopped = check_guide_cancelled_by(stop); !stopped) return std::unexpected(stopped.error());
  return page;
}

}  // namespace zorvex::guide
