/*
 * Answers two paged reads: the channels of one guide source, and the programmes of mapped catalog
 * channels under time, search, sports, location, history and PPV filters. Each request is checked,
 * then read inside one deferred transaction so that revisions, cursor check and rows come from the
 * same snapshot. The programme path first registers the SQL functions its statement calls, then
 * assembles that statement from pieces that depend on the query and on which catalog tables exist.
 * Both reads fetch one row beyond the page to learn whether a next cursor is needed, and build
 * that cursor from the last row kept.
 */
#include "guide/guide_queries.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_query_sql.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_guide_match.h"
#include "catalog/sports_matching.h"
#include "catalog/text_folding.h"
#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "guide/guide_categories.h"
#include "guide/guide_cursors.h"
#include "guide/guide_keys.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"
#include "guide/location_filter.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Statement;

constexpr const char* kRowFailed = "guide-database-operation-failed";
constexpr std::size_t kMaxStoredCategoriesJsonBytes = 32'768;

bool blank(std::string_view text) { return catalog::trim_white_space(text).empty(); }

// The placeholder of the parameter just appended.
std::string last_placeholder(const catalog::QueryParams& params) { return "?" + std::to_string(params.size()); }

// Appends before naming, so the placeholder is the new size of the list: with two parameters
// present, the text becomes the third and "?3" is returned. Parameters must therefore be appended
// in the order in which their numbers are handed out.
std::string append_text(catalog::QueryParams& params, std::string_view text) {
  params.emplace_back(std::string(text));
  return last_placeholder(params);
}

std::string append_integer(catalog::QueryParams& params, std::int64_t value) {
  params.emplace_back(value);
  return last_placeholder(params);
}

// The search clauses of a non-blank search: one per token, or no row at all without a token.
void append_search(const std::vector<std::string>& tokens, bool blank_search, bool programs, std::string& sql,
                   catalog::QueryParams& params) {
  if (blank_search) return;
  if (tokens.empty()) {
    // Without this clause, a search text that yields no tokens would add no condition and return
    // the unfiltered rows.
    sql += " AND 0";
  } else if (programs) {
    append_program_search_clauses(tokens, sql, params);
  } else {
    append_channel_search_clauses(tokens, sql, params);
  }
}

// ---- Channel page --------------------------------------------------------------------------

Result<std::vector<std::string>> stored_channel_names(std::string_view names_json) {
  // The error_code overload reports malformed JSON through `error` instead of throwing, so bad
  // stored text becomes an ordinary failure.
  boost::system::error_code error;
  const auto parsed = boost::json::parse(names_json, error);
  if (error || !parsed.is_array()) return fail("guide-invalid-stored-channel");
  const auto& array = parsed.get_array();
  // A stored channel needs at least one name; an empty array counts as damaged data and fails the
  // whole page.
  if (array.empty() || array.size() > kMaxChannelNames) return fail("guide-invalid-stored-channel");
  std::vector<std::string> names;
  names.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) return fail("guide-invalid-stored-channel");
    names.emplace_back(element.get_string());
    if (auto valid = validate_guide_text(names.back(), 512, true); !valid) return std::unexpected(valid.error());
  }
  return names;
}

// Runs before any transaction is opened. The source id is required, while the search may be empty.
// Of the cursor only the last id is checked here; its revision and key are compared later, once
// the current ones have been read.
Result<void> check_channel_request(std::string_view source_id, std::string_view search,
                                   const std::optional<GuideChannelCursor>& cursor, std::uint64_t page_size) {
  if (auto valid = validate_guide_text(source_id, 256, true); !valid) return valid;
  if (auto valid = validate_guide_text(search, 512, false); !valid) return valid;
  if (cursor) {
    if (auto valid = validate_guide_text(cursor->last_id, 16'384, true); !valid) return valid;
  }
  if (page_size < 1 || page_size > kMaxGuidePageSize) return fail("guide-invalid-page-size");
  return {};
}

Result<GuideChannelsPage> read_channel_page(Connection& connection, std::string_view source_id,
                                            std::string_view search,
                                            const std::optional<GuideChannelCursor>& cursor,
                                            std::uint64_t page_size) {
  GuideChannelsPage page;
  // Read in the same transaction as the rows, so the revision put into the page and its cursor
  // belongs to exactly the data listed.
  auto revision = read_guide_source_revision(connection, source_id);
  if (!revision) return std::unexpected(revision.error());
  page.source_revision = *revision;
  auto key = guide_channel_query_key(source_id, search);
  if (!key) return std::unexpected(key.error());
  if (cursor) {
    if (auto current = check_channel_cursor(*cursor, *key, *revision); !current) {
      return std::unexpected(current.error());
    }
  }
  catalog::QueryParams params;
  params.emplace_back(std::string(source_id));
  // The first page binds null, which makes the "?2 IS NULL" branch true. Binding a value in both
  // cases keeps ?2 taken, so the search clauses appended next are numbered the same with or
  // without a cursor.
  params.emplace_back(cursor ? database::Value{cursor->last_id} : database::Value{nullptr});
  std::string sql = "SELECT id,names_json FROM guide_channel WHERE guide_source_id=?1 AND (?2 IS NULL OR id>?2)";
  append_search(guide_search_tokens(search), blank(search), false, sql, params);
  // Ordering by id matches the strict "id>?2" test, so the next page resumes right after the last
  // id without repeating it. The extra row reveals whether more follow: with a page size of 50 the
  // limit is 51.
  sql += " ORDER BY id LIMIT " + std::to_string(page_size + 1);
  bool more = false;
  auto walked = for_each_guide_row(connection, sql, catalog::as_params(params), [&](const Statement& row) -> Result<void> {
    // The surplus row is only noted; its columns are not read, so damage in it surfaces on the
    // page that shows it.
    if (page.channels.size() == page_size) {
      more = true;
      return {};
    }
    auto id = database::guide_text_column(row, 0, 16'384);
    auto names_json = database::guide_text_column(row, 1, 65'536);
    if (!id || !names_json) return fail(kRowFailed);
    auto names = stored_channel_names(*names_json);
    if (!names) return std::unexpected(names.error());
    page.channels.push_back(GuideChannelRow{std::move(*id), std::move(*names)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (more && !page.channels.empty()) {
    page.next_cursor = GuideChannelCursor{*revision, *key, page.channels.back().id};
  }
  return page;
}

// ---- Programme query -----------------------------------------------------------------------

Result<void> check_history_scope(const ProgramQuery& query) {
  // With history ids, the ids must pass their own check and the PPV view may not be asked for.
  // Without them, `hide_adult` must be unset, because nothing else in this query would apply it.
  const bool valid = query.history_ids ? catalog::valid_history_ids(query.history_ids, true) && !query.ppv
                                       : !query.hide_adult.has_value();
  if (!valid) return fail("guide-invalid-history-scope");
  return {};
}

// Checks bounds and texts before the statement is built. An empty source id is accepted and means
// any source; the cursor is left to read_program_page.
Result<void> check_program_request(const ProgramQuery& query) {
  if (auto valid = validate_location_filter(query.geography); !valid) return valid;
  if (auto valid = validate_guide_text(query.guide_source_id, 256, false); !valid) return valid;
  if (auto valid = validate_guide_text(query.search, 512, false); !valid) return valid;
  if (auto valid = validate_guide_instant(query.window_start_ms); !valid) return valid;
  if (auto valid = validate_guide_instant(query.window_end_ms); !valid) return valid;
  // The window must be non-empty and no longer than the maximum. The order of the tests matters
  // little to callers, since each of them gives the same error.
  if (query.window_start_ms >= query.window_end_ms || query.window_end_ms - query.window_start_ms > kMaxProgramWindowMs ||
      query.page_size < 1 || query.page_size > kMaxGuidePageSize || query.app_channel_ids.size() > kMaxQueryChannels) {
    return fail("guide-invalid-query-bounds");
  }
  if (query.context_at_ms) {
    if (auto valid = validate_guide_instant(*query.context_at_ms); !valid) return valid;
    // Context asks what was on at one instant, so it needs a named source, a single channel and no
    // search. The window is half-open: an instant equal to its start is accepted, one equal to its
    // end is refused.
    if (query.guide_source_id.empty() || query.app_channel_ids.size() != 1 || !blank(query.search) ||
        *query.context_at_ms < query.window_start_ms || *query.context_at_ms >= query.window_end_ms) {
      return fail("guide-invalid-context-scope");
    }
  }
  // The views point into the query's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& id : query.app_channel_ids) {
    if (auto valid = validate_guide_text(id, 16'384, true); !valid) return valid;
    if (!seen.insert(id).second) return fail("guide-duplicate-query-channel");
  }
  return {};
}

Result<void> check_cursor_texts(const GuideCursor& cursor) {
  if (auto valid = validate_guide_text(cursor.app_channel_id, 16'384, true); !valid) return valid;
  if (auto valid = validate_guide_text(cursor.guide_source_id, 256, true); !valid) return valid;
  return validate_guide_instant(cursor.start_ms);
}

// The statement's pieces that depend on the catalog tables present.
struct CatalogExpressions {
  std::string category;    // the channel's effective category
  std::string projection;  // its projection search text and provider key
  bool endpoint_projection = false;
};

// Probes for the tables first because SQLite refuses to prepare a statement that names a missing
// one. Without overrides the channel's own category stands; without the projection table an empty
// literal keeps the argument count of the sports function unchanged.
Result<CatalogExpressions> catalog_expressions(Connection& connection) {
  auto overrides = catalog::sports_table_exists(connection, "channel_category_override");
  if (!overrides) return std::unexpected(overrides.error());
  auto projection = catalog::sports_table_exists(connection, "catalog_projection");
  if (!projection) return std::unexpected(projection.error());
  auto endpoints = catalog::endpoint_projection_exists(connection);
  if (!endpoints) return std::unexpected(endpoints.error());
  return CatalogExpressions{
      *overrides ? "COALESCE((SELECT category FROM channel_category_override WHERE channel_id=c.id),c.category)"
                 : "c.category",
      *projection ? "(SELECT search_text||char(10)||provider_key FROM catalog_projection WHERE channel_id=c.id)"
                  : "''",
      *endpoints};
}

// Three fragments that belong together: a WITH clause placed before SELECT, a join after the
// channel table, and the boolean that the WHERE clause tests. The expression may name an alias
// that the join introduces, so they cannot be mixed between variants.
struct PpvPieces {
  std::string prefix;
  std::string join;
  std::string expression;
};

// Chooses among three ways to decide whether a channel is PPV. Without the endpoint projection,
// SQL functions judge the channel's name and categories directly. With it, an unrestricted query
// joins the PPV groups of the endpoint members, while a query limited by channel ids or history
// computes the facts for those channels alone.
PpvPieces ppv_pieces(const ProgramQuery& query, const CatalogExpressions& tables,
                     const std::vector<std::string>& channel_placeholders) {
  if (!tables.endpoint_projection) {
    return {"", "", "(zorv_ppv(c.name,c.category) OR zorv_ppv(''," + tables.category + "))"};
  }
  if (query.app_channel_ids.empty() && !query.history_ids) {
    return {catalog::endpoint_members_sql() + catalog::endpoint_ppv_groups_sql(),
            " JOIN endpoint_members em ON em.channel_id=c.id JOIN ppv_groups ppg ON " +
                catalog::endpoint_member_match_sql("ppg", "em"),
            "ppg.ppv"};
  }
  std::string restriction;
  if (!query.app_channel_ids.empty()) {
    std::string joined;
    // Reuses the placeholders already assigned to the channel ids, so the ids are bound once
    // although the statement lists them twice.
    for (const auto& placeholder : channel_placeholders) joined += (joined.empty() ? "" : ",") + placeholder;
    restriction = "c.id IN(" + joined + ")";
  } else {
    // Reads the history ids through the function that install_query_functions registered earlier
    // on this connection. When channel ids are given as well, those pick the facts and the history
    // condition is still applied in the main WHERE clause.
    restriction = "c.id IN(SELECT value FROM json_each(zorv_watch_ids()))";
  }
  return {"WITH ppv_channel_facts AS MATERIALIZED(SELECT c.id," + catalog::endpoint_group_ppv_sql("c") +
              " AS ppv FROM channel c JOIN catalog_endpoint_projection_v1 requested_projection ON "
              "requested_projection.channel_id=c.id WHERE " +
              restriction + ") ",
          " JOIN ppv_channel_facts pcf ON pcf.id=c.id", "pcf.ppv"};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Placeholder numbers in `sql` are positions in `params`, counted from 1; neither may be reordered
// without the other.
struct ProgramStatement {
  std::string sql;
  catalog::QueryParams params;
};

// Builds the text and its parameters side by side. Source and window always take ?1 to ?3, and the
// context instant must come next because its fragment spells out ?4. Everything after that is
// numbered as it is appended: search, channel ids, location, cursor.
Result<ProgramStatement> program_statement(Connection& connection, const ProgramQuery& query,
                                           const catalog::SportsFilter* sports) {
  auto tables = catalog_expressions(connection);
  if (!tables) return std::unexpected(tables.error());
  ProgramStatement statement;
  auto& params = statement.params;
  params.emplace_back(query.guide_source_id);
  params.emplace_back(query.window_start_ms);
  params.emplace_back(query.window_end_ms);
  std::string context;
  if (query.context_at_ms) {
    params.emplace_back(*query.context_at_ms);
    // Adds the open-ended programme that began last at or before the instant, even if it began
    // before the window. With a window from 1,000, context 2,000 and open-ended starts at 200 and
    // 600, the maximum is 600, so 600 is added and 200 is not. The maximum also covers programmes
    // with a stop time, so a later one of those keeps an older open-ended one out.
    context = " OR (p.start_ms<=?4 AND p.start_ms=(SELECT max(ctx.start_ms) FROM guide_program ctx WHERE "
              "ctx.guide_source_id=p.guide_source_id AND ctx.channel_id=p.channel_id AND ctx.start_ms<=?4))";
  }
  const std::string sports_expression = "zorv_sports_program(c.name,c.category," + tables->category +
                                        ",p.title,p.description,p.categories_json," + tables->projection + ")";
  std::string search;
  if (sports) {
    // A sports filter takes the place of the plain token search; the search text was already
    // handed to validate_sports_filter when the filter was made.
    search = " AND " + sports_expression;
  } else {
    append_search(guide_search_tokens(query.search), blank(query.search), true, search, params);
  }
  std::vector<std::string> channel_placeholders;
  for (const auto& id : query.app_channel_ids) channel_placeholders.push_back(append_text(params, id));
  std::string channels;
  if (!channel_placeholders.empty()) {
    std::string joined;
    for (const auto& placeholder : channel_placeholders) joined += (joined.empty() ? "" : ",") + placeholder;
    channels = " AND m.app_channel_id IN(" + joined + ")";
  }
  if (query.history_ids) {
    channels += " AND m.app_channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))";
    // Adult channels are hidden unless the caller explicitly says false. Both the channel's own
    // category and its effective one are tested, so an override cannot bring back a channel whose
    // original category is adult.
    if (query.hide_adult.value_or(true)) {
      channels += " AND NOT zorv_watch_adult(c.category) AND NOT zorv_watch_adult(" + tables->category + ")";
    }
  }
  // The fragment is numbered from the next free position, so its values must be appended straight
  // afterwards, before the cursor takes further numbers.
  auto location = location_filter_sql(query.geography, "c", static_cast<unsigned>(params.size() + 1));
  if (!location) return std::unexpected(location.error());
  for (const auto& value : location->parameters) params.emplace_back(value);
  std::string after;
  if (query.cursor) {
    const std::string start = append_integer(params, query.cursor->start_ms);
    const std::string source = append_text(params, query.cursor->guide_source_id);
    const std::string ordinal = append_integer(params, query.cursor->ordinal);
    const std::string channel = append_text(params, query.cursor->app_channel_id);
    // A row-value comparison goes field by field, in the same order as ORDER BY. After (100, a, 2,
    // c1) the row (100, a, 2, c2) follows, while (100, a, 1, c9) was already passed. Changing one
    // of the two orders alone would skip or repeat rows.
    after = " AND (p.start_ms,p.guide_source_id,p.ordinal,m.app_channel_id)>(" + start + "," + source + "," +
            ordinal + "," + channel + ")";
  }
  // Without a source the condition is true for each row, so programmes from different sources are
  // merged by start time.
  const std::string source_condition = query.guide_source_id.empty() ? "(?1='')" : "p.guide_source_id=?1";
  const PpvPieces ppv = ppv_pieces(query, *tables, channel_placeholders);
  // A programme counts as PPV through its channel or through its own title and categories.
  const std::string ppv_test = "(" + ppv.expression + " OR zorv_ppv_program(p.title,p.categories_json))";
  std::string ppv_condition;
  // History shows PPV and other programmes alike. The PPV view keeps PPV alone. A sports context
  // that includes PPV keeps ordinary programmes, plus those PPV ones that pass the stricter test
  // below. In the remaining cases PPV is left out.
  if (query.history_ids) {
    ppv_condition = "1";
  } else if (query.ppv) {
    ppv_condition = ppv_test;
  } else if (sports && sports->sports_context && sports->scope.include_ppv) {
    ppv_condition = "(NOT " + ppv_test + " OR " +
                    replace_all(sports_expression, "zorv_sports_program", "zorv_sports_ppv_program") + ")";
  } else {
    ppv_condition = "NOT " + ppv_test;
  }
  // A programme with a stop time is taken when it overlaps the half-open window: for 1,000 to
  // 2,000, one running 500 to 1,001 is in, while one ending at 1,000 or starting at 2,000 is out.
  // Without a stop time its start must lie in the window, or it must be the context programme. The
  // column order is fixed by read_guide_program_row, which reads by index.
  statement.sql =
      ppv.prefix +
      "SELECT m.catalog_source_id,m.app_channel_id,p.guide_source_id,p.channel_id,p.start_ms,p.stop_ms,p.title,"
      "p.description,p.ordinal,p.categories_json,p.categories_key FROM guide_program p JOIN guide_mapping m ON "
      "m.guide_source_id=p.guide_source_id AND m.xmltv_channel_id=p.channel_id JOIN channel c ON "
      "c.id=m.app_channel_id AND c.source_id=m.catalog_source_id" +
      ppv.join + " WHERE " + source_condition + " AND " + ppv_condition +
      " AND p.start_ms<?3 AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?2) OR (p.stop_ms IS NULL AND "
      "(p.start_ms>=?2" +
      context + ")))" + search + channels + location->fragment +
      " AND NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=m.app_channel_id)" + after +
      " ORDER BY p.start_ms,p.guide_source_id,p.ordinal,m.app_channel_id LIMIT " +
      std::to_string(query.page_size + 1);
  return statement;
}

// Sums the text bytes alone; integers and response formatting are not counted, and absent
// descriptions or languages add zero.
std::uint64_t row_bytes(const GuideProgramRow& row) {
  std::uint64_t bytes = row.catalog_source_id.size() + row.app_channel_id.size() + row.guide_source_id.size() +
                        row.xmltv_channel_id.size() + row.title.size() + row.description.value_or("").size();
  for (const auto& category : row.categories) bytes += category.text.size() + category.language.value_or("").size();
  return bytes;
}

// Has to run before the statement is prepared, since SQLite resolves function names at that point.
// The watch functions are registered even without history, with an empty id list. `sports` stays
// empty when the query has no sports part, which later selects the plain search.
Result<void> install_query_functions(Connection& connection, const ProgramQuery& query,
                                     std::optional<catalog::SportsFilter>& sports) {
  static const std::vector<std::string> kNoHistory;
  if (auto done = catalog::register_watch_functions(connection, query.history_ids ? *query.history_ids : kNoHistory);
      !done) {
    return done;
  }
  if (auto done = catalog::register_ppv_functions(connection); !done) return done;
  if (!query.sports) return {};
  auto filter = catalog::validate_sports_filter(*query.sports, query.search);
  if (!filter) return std::unexpected(filter.error());
  if (auto done = catalog::register_sports_functions(connection, *filter); !done) return done;
  sports = std::move(*filter);
  return {};
}

Result<GuideProgramPage> read_program_page(Connection& connection, const ProgramQuery& query,
                                           const catalog::SportsFilter* sports) {
  GuideProgramPage page;
  // With no single source there is no source revision to report, so the page keeps its default and
  // relies on the database revision.
  if (!query.guide_source_id.empty()) {
    auto revision = read_guide_source_revision(connection, query.guide_source_id);
    if (!revision) return std::unexpected(revision.error());
    page.source_revision = *revision;
  }
  auto guide_revision = read_guide_revision(connection);
  if (!guide_revision) return std::unexpected(guide_revision.error());
  page.database_revision = *guide_revision;
  auto catalog_revision = guide_db_result(
      database::query_value<std::int64_t>(connection, "SELECT revision FROM metadata WHERE singleton=1"));
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  // The key takes in the catalog revision because catalog tables also decide which rows match, and
  // neither guide revision covers them.
  auto key = guide_program_query_key(query, *catalog_revision);
  if (!key) return std::unexpected(key.error());
  if (query.cursor) {
    if (auto valid = check_cursor_texts(*query.cursor); !valid) return std::unexpected(valid.error());
    // A negative ordinal is answered like an outdated cursor, so the caller's remedy is the same:
    // start again from the first page.
    if (query.cursor->ordinal < 0) return fail("guide-stale-cursor");
    if (auto current = check_program_cursor(*query.cursor, *key, page.source_revision, page.database_revision);
        !current) {
      return std::unexpected(current.error());
    }
  }
  auto statement = program_statement(connection, query, sports);
  if (!statement) return std::unexpected(statement.error());
  std::uint64_t bytes = 0;
  bool more = false;
  auto walked = for_each_guide_row(connection, statement->sql, catalog::as_params(statement->params),
                                   [&](const Statement& row) -> Result<void> {
                                     auto program = read_guide_program_row(row);
                                     if (!program) return std::unexpected(program.error());
                                     // Counted before the page-size test, so the surplus row adds
                                     // to the total as well. A page can therefore exceed the limit
                                     // although the rows it would return fit.
                                     bytes += row_bytes(*program);
                                     if (page.programs.size() == query.page_size) {
                                       more = true;
                                     } else {
                                       page.programs.push_back(std::move(*program));
                                     }
                                     return {};
                                   });
  if (!walked) return std::unexpected(walked.error());
  if (bytes > kMaxProgramPageBytes) return fail("guide-page-byte-limit-choose-smaller-page");
  if (more && !page.programs.empty()) {
    // Taken from the last row returned, not from the surplus one, because the next page begins
    // strictly after this position. Start, source, ordinal and channel are the four values that
    // the statement's cursor condition compares.
    const auto& last = page.programs.back();
    page.next_cursor = GuideCursor{last.guide_source_id, *key, page.source_revision, page.database_revision,
                                   last.start_ms, last.ordinal, last.app_channel_id};
  }
  return page;
}

// Keeps two cases apart: null is a valid absent value, while a column that cannot be read as an
// integer is a failure.
Result<std::optional<std::int64_t>> optional_integer_column(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::optional<std::int64_t>{};
  auto value = row.column_int(index);
  if (!value) return fail(kRowFailed);
  return std::optional<std::int64_t>{*value};
}

// Checks the stored JSON against the stored key by normalizing the categories and computing the
// key again. A mismatch means the two columns have drifted apart, and the row is refused instead
// of showing categories that differ from what the key says.
Result<std::vector<GuideCategory>> stored_program_categories(const Statement& row) {
  auto json = row.column_text(9);
  auto key = row.column_text(10);
  if (!json || !key || json->size() > kMaxStoredCategoriesJsonBytes || key->size() > kMaxStoredCategoryKeyBytes) {
    return fail(kRowFailed);
  }
  auto categories = read_categories_json(*json);
  if (!categories) return fail(kRowFailed);
  auto normalized = normalize_guide_categories(*categories);
  if (!normalized || guide_categories_key(*normalized) != *key) return fail(kRowFailed);
  return std::move(*normalized);
}

}  // namespace

// Expects the eleven columns in the order that program_statement selects them: the four ids first,
// then start, stop, title, description, ordinal, categories and key. Null is accepted for stop and
// description; a null description stays absent and does not become an empty text.
Result<GuideProgramRow> read_guide_program_row(const Statement& row) {
  GuideProgramRow program;
  const std::pair<std::string*, std::size_t> texts[] = {{&program.catalog_source_id, 256},
                                                        {&program.app_channel_id, 16'384},
                                                        {&program.guide_source_id, 256},
                                                        {&program.xmltv_channel_id, 16'384}};
  // The table above pairs each leading column with its target and byte limit, so its order must
  // match the SELECT list.
  for (int i = 0; i < 4; ++i) {
    auto text = database::guide_text_column(row, i, texts[i].second);
    if (!text) return std::unexpected(text.error());
    *texts[i].first = std::move(*text);
  }
  auto start = row.column_int(4);
  auto stop = optional_integer_column(row, 5);
  auto title = database::guide_text_column(row, 6, 16'384);
  auto ordinal = row.column_int(8);
  if (!start || !stop || !title || !ordinal) return fail(kRowFailed);
  program.start_ms = *start;
  program.stop_ms = *stop;
  program.title = std::move(*title);
  program.ordinal = *ordinal;
  if (!row.column_is_null(7)) {
    auto description = row.column_text(7);
    if (!description || !validate_guide_text(*description, 65'536, false)) return fail(kRowFailed);
    program.description = std::move(*description);
  }
  auto categories = stored_program_categories(row);
  if (!categories) return std::unexpected(categories.error());
  program.categories = std::move(*categories);
  return program;
}

Result<GuideChannelsPage> page_guide_channels(Connection& connection, std::string_view source_id,
                                              std::string_view search,
                                              const std::optional<GuideChannelCursor>& cursor,
                                              std::uint64_t page_size) {
  if (auto valid = check_channel_request(source_id, search, cursor, page_size); !valid) {
    return std::unexpected(valid.error());
  }
  // A deferred transaction takes its snapshot at the first read and holds it, so a write committed
  // meanwhile cannot slip between the revision and the rows.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  auto page = read_channel_page(connection, source_id, search, cursor, page_size);
  if (!page) return page;
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return page;
}

// The SQL functions are installed before the general checks, so an invalid sports filter is
// reported ahead of a bad window or page size. `stop` must hold a callable, because it is called
// below without a test.
Result<GuideProgramPage> query_guide_programs(Connection& connection, const ProgramQuery& query,
                                              const std::function<bool()>& stop) {
  if (auto valid = check_history_scope(query); !valid) return std::unexpected(valid.error());
  std::optional<catalog::SportsFilter> sports;
  if (auto installed = install_query_functions(connection, query, sports); !installed) {
    return std::unexpected(installed.error());
  }
  if (auto valid = check_program_request(query); !valid) return std::unexpected(valid.error());
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  // The lambda limits the hook's lifetime to the read; it is destroyed before the commit, which
  // therefore cannot be interrupted by it.
  Result<GuideProgramPage> page = [&] {
    const database::ProgressHook hook(connection, 1000, stop);
    return read_program_page(connection, query, sports ? &*sports : nullptr);
  }();
  // Asked before the page is examined, because an interrupted read comes back as a database error
  // and would hide the cancellation. A page that was finished is dropped too if `stop` answers
  // true by now.
  if (stop()) return fail("guide-cancelled");
  if (!page) return page;
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return page;
}

}  // namespace zorvex::guide
