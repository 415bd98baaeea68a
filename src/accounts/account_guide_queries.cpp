/*
 * Builds and runs the SQL that reads an account's stored guide: the channels that have programmes,
 * pages of programmes for one guide id, and a search that lists matching channels. The larger
 * queries are pasted together from shared fragments (window, pay-per-view, adult and history
 * tests) that rely on fixed table aliases and parameter numbers. Those fragments call custom SQL
 * functions, which must be registered on the same connection before the statement is prepared. The
 * programme and search queries therefore validate the request and register functions first, then
 * build the text, then read rows. An account without a stored guide summary gives an empty result
 * there, not an error.
 */
#include "accounts/account_guide_queries.h"

#include <algorithm>
#include <limits>


#include "accounts/account_channel_filter.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/geography_labels.h"
#include "catalog/sports_matching.h"
#include "catalog/sports_vocabulary.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "catalog/text_folding.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;
using database::Statement;

constexpr std::string_view kStorageFailed = "account-guide-storage-failed";
constexpr std::size_t kSearchTermsMax = 8;
constexpr std::size_t kCategoriesTextMax = 32'768;

std::unexpected<Error> storage_failed() { return fail(std::string(kStorageFailed)); }

// The parts are only viewed and are copied here, so temporaries in the same call expression are
// fine as arguments.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "account-" + the account id + "-" + 64 lower-case hexadecimal digits.
bool is_channel_of(std::string_view id, std::string_view account_id) {
  const std::string prefix = cat({"account-", account_id, "-"});
  // The length test comes first and fixes the digit count, since is_lower_hex() also accepts an
  // empty text. For account "a1" the prefix "account-a1-" has 11 characters, so a valid id has
  // exactly 75.
  return id.size() == prefix.size() + 64 && id.starts_with(prefix) && is_lower_hex(id.substr(prefix.size()));
}

// Prepares `sql`, binds `params` and hands each row to `on_row`; every failure is the guide's.
template <class OnRow>
Result<void> for_each_row(Connection& connection, const std::string& sql, const std::vector<Param>& params,
                          OnRow on_row) {
  auto statement = connection.prepare(sql);
  if (!statement || !statement->bind_all(params)) return storage_failed();
  for (;;) {
    auto row = statement->step();
    if (!row) return storage_failed();
    if (!*row) return {};
    // An error from the row callback ends the loop at once and is returned unchanged; rows already
    // handed over stay with the caller, which drops them.
    if (auto read = on_row(*statement); !read) return read;
  }
}

// Replaces a database read error with the guide's storage code, so callers need only one kind of
// failure.
template <class T>
Result<T> column(database::SqlResult<T> value) {
  if (!value) return storage_failed();
  return std::move(*value);
}

Result<std::optional<std::string>> optional_text(const Statement& statement, int index) {
  // NULL has to be tested before the text is read, so that an absent value stays distinct from an
  // empty one.
  if (statement.column_is_null(index)) return std::optional<std::string>();
  auto text = column(statement.column_text(index));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// (zorv_ppv(e.name,e.category) OR zorv_ppv('',C)): the pay-per-view channel test.
std::string ppv_channel_test(std::string_view category_expr) {
  // A mark in either the stored category or the category expression is enough. The text names `e`
  // directly, so it works only in a query where the channel table has that alias.
  return cat({"(zorv_ppv(e.name,e.category) OR zorv_ppv(''," , category_expr, "))"});
}

// Plain substring tests: "Young Adults" matches through 'adult'. Letters are lowered first, while
// '18+' and the U+1F51E sign have no case and are looked up as they are. `x` is pasted in five
// times, so it should be a cheap expression, and a NULL `x` makes the whole test NULL instead of
// false.
std::string adult_test(std::string_view x) {
  return cat({"(instr(lower(", x, "),'adult')>0 OR instr(lower(", x, "),'xxx')>0 OR instr(", x, ",'18+')>0 OR instr(",
              x, ",'\xF0\x9F\x94\x9E')>0 OR instr(lower(", x, "),'porn')>0)"});
}

std::string watched_adult(std::string_view x) { return cat({"(", adult_test(x), " OR zorv_watch_paid_adult(", x, "))"}); }

// Keeps programmes that overlap the window from ?2 up to but not including ?3. The start may lie
// up to 43,200,000 ms (12 hours) before ?2 if the programme is still running then; without a stop
// time it must start inside the window. With ?2 = 100,000,000, a programme from 90,000,000 to
// 101,000,000 passes, and the same one without a stop does not. Anything that started more than 12
// hours earlier is left out. The column names are unqualified, so a joined table must not also
// have them.
constexpr std::string_view kWindow =
    "start_ms>=?2-43200000 AND start_ms<?3 AND (stop_ms>?2 OR (stop_ms IS NULL AND start_ms>=?2))";

// Each part has its own COALESCE because one NULL operand would turn the whole concatenation into
// NULL. A channel with provider "p1" and neither guide id nor country gives "p1" followed by two
// line feeds.
constexpr std::string_view kChannelExtra =
    "COALESCE(e.provider_id,'')||char(10)||COALESCE(e.epg_id,'')||char(10)||"
    "COALESCE(zorv_group_country_name(e.category),'')";

// The validated sports scope with its functions registered, when the request has one.
Result<std::optional<catalog::SportsFilter>> sports_scope(Connection& connection,
                                                          const std::optional<catalog::Scope>& scope,
                                                          std::string_view search) {
  if (!scope) return std::optional<catalog::SportsFilter>();
  auto filter = catalog::validate_sports_filter(*scope, search);
  if (!filter) return std::unexpected(filter.error());
  // Registration happens only after validation succeeds, and before any statement is prepared,
  // because SQLite resolves function names while preparing.
  if (auto registered = catalog::register_sports_functions(connection, *filter); !registered) {
    return std::unexpected(registered.error());
  }
  return std::optional<catalog::SportsFilter>(std::move(*filter));
}

// Both flags are needed: asking for pay-per-view has no effect here unless the scope also has a
// sports context.
bool sports_with_ppv(const std::optional<catalog::SportsFilter>& sports) {
  return sports && sports->scope.include_ppv && sports->sports_context;
}

Result<bool> replay_table_exists(Connection& connection) {
  auto exists = database::table_exists(connection, "account_guide_replay_v1");
  if (!exists) return fail("sports-query-storage-failed");
  return *exists;
}

// Columns 0 to 9 of the programme statement.
Result<AccountGuideProgram> read_program(const Statement& s) {
  AccountGuideProgram p;
  auto epg = column(s.column_text(0));
  auto start = column(s.column_int(1));
  auto ordinal = column(s.column_int(3));
  auto title = column(s.column_text(4));
  auto description = optional_text(s, 5);
  auto categories = column(s.column_text(6));
  if (!epg || !start || !ordinal || !title || !description || !categories) return storage_failed();
  p.epg_id = std::move(*epg);
  p.start_ms = *start;
  // A missing stop time is legal and leaves stop_ms unset; kWindow has its own case for such rows.
  if (!s.column_is_null(2)) {
    auto stop = column(s.column_int(2));
    if (!stop) return storage_failed();
    p.stop_ms = *stop;
  }
  p.ordinal = *ordinal;
  p.title = std::move(*title);
  p.description = std::move(*description);
  p.categories = read_account_guide_categories(*categories);
  // Column 7 is the replay row's owner, which is NULL when the left join found nothing or the
  // table does not exist. It decides whether there is replay data at all; either date may still be
  // missing when there is.
  if (!s.column_is_null(7)) {
    auto original = optional_text(s, 8);
    auto previous = optional_text(s, 9);
    if (!original || !previous) return storage_failed();
    p.replay = AccountGuideReplay{std::move(*original), std::move(*previous)};
  }
  return p;
}

bool search_separator(char32_t c) {
  switch (c) {
    case '(': case '[': case '-': case '/': case ':': case '"': case '#': case '.':
    case ',': case ';': case '!': case '?': case ')': case ']': case '\'':
      return true;
    default:
      return false;
  }
}


// The text's pieces between Unicode white space (and, when `separators`, the fifteen characters).
std::vector<std::string_view> split_words(std::string_view text, bool separators) {
  // The pieces are views into `text`, which must outlive them. `begin` marks the start of the
  // current word, and a separator right after another adds nothing because `at` equals `begin`:
  // "a--b" gives "a" and "b" with separators on, and stays whole with them off.
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = discovery::white_space_length(text.substr(at));
    const auto [c, length] = discovery::next_code_point(text.substr(at));
    // White space wins over the separator test and may be several bytes long; zero means the
    // character belongs to the word.
    const std::size_t cut = space > 0 ? space : (separators && search_separator(c) ? length : 0);
    if (cut == 0) {
      at += length;
      continue;
    }
    if (at > begin) words.push_back(text.substr(begin, at - begin));
    at += cut;
    begin = at;
  }
  if (begin < text.size()) words.push_back(text.substr(begin));
  return words;
}

// The terms live inside the registered function and are not passed in the SQL, so each search has
// to register it again with its own terms before preparing its query.
Result<void> register_guide_search(Connection& connection, std::vector<std::string> terms) {
  auto registered = database::create_function(
      connection, "zorv_account_guide_search", 3, [terms = std::move(terms)](database::FunctionCall& call) {
        using Type = database::FunctionCall::Type;
        // Only the description may be NULL. An error raised here stops the statement, and
        // for_each_row() then reports it as a storage failure.
        if (call.argument_type(0) != Type::Text || call.argument_type(2) != Type::Text ||
            (call.argument_type(1) != Type::Text && call.argument_type(1) != Type::Null)) {
          return call.result_error("zorv_account_guide_search: text arguments expected");
        }
        const std::string_view categories = call.argument_text(2);
        // The size is checked before parsing, so an oversized category text costs no parsing work
        // for the row.
        if (categories.size() > kCategoriesTextMax) return call.result_error("zorv_account_guide_search: categories");
        auto joined = catalog::categories_text(categories);
        if (!joined) return call.result_error("zorv_account_guide_search: categories");
        call.result_int(account_guide_text_matches(terms, call.argument_text(0), call.argument_text(1), *joined) ? 1 : 0);
      });
  if (!registered) return storage_failed();
  return {};
}

}  // namespace

// Collects guide ids from the channel side without asking whether any programme is stored for
// them; query_account_guide_channels() makes that check.
Result<std::unordered_set<std::string>> query_account_guide_coverage(Connection& connection,
                                                                      std::string_view account_id) {
  auto filter = account_channel_base_sql(connection);
  if (!filter) return std::unexpected(filter.error());
  std::unordered_set<std::string> ids;
  auto read = for_each_row(connection, cat({"SELECT DISTINCT e.epg_id", filter->from_where,
                                            " AND e.epg_id IS NOT NULL AND e.epg_id<>''"}),
                           {Param(account_id)}, [&](const Statement& s) -> Result<void> {
                             auto id = column(s.column_text(0));
                             if (!id) return std::unexpected(id.error());
                             ids.insert(std::move(*id));
                             return {};
                           });
  if (!read) return std::unexpected(read.error());
  return ids;
}

Result<std::vector<AccountGuideChannel>> query_account_guide_channels(Connection& connection,
                                                                      std::string_view account_id) {
  auto summary = read_account_guide_summary(connection, account_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::vector<AccountGuideChannel>{};
  auto filter = account_channel_base_sql(connection);
  if (!filter) return std::unexpected(filter.error());
  // EXISTS keeps one row per channel however many programmes share its guide id, where a plain
  // join would repeat the channel. The channel id breaks ties between equal names, so the order,
  // and with it the cut at 50,000 rows, is stable. The column order must match the reads below:
  // column 2 is the category expression and column 7 the stored category.
  const std::string sql = cat(
      {"SELECT e.channel_id,e.name,", filter->category_expr, ",e.epg_id,", filter->favorite_expr,
       ",e.provider_id,e.stream_ref,e.category", filter->from_where,
       " AND e.epg_id IS NOT NULL AND EXISTS(\nSELECT 1 FROM account_guide_program_v1 g WHERE "
       "g.account_id=e.account_id AND g.epg_id=e.epg_id)\nORDER BY e.name COLLATE NOCASE,e.channel_id LIMIT 50000"});
  std::vector<AccountGuideChannel> channels;
  auto read = for_each_row(connection, sql, {Param(account_id)}, [&](const Statement& s) -> Result<void> {
    auto id = column(s.column_text(0));
    auto name = column(s.column_text(1));
    auto category = column(s.column_text(2));
    auto epg = column(s.column_text(3));
    auto favorite = column(s.column_int(4));
    auto provider = optional_text(s, 5);
    auto stream = column(s.column_text(6));
    auto original = column(s.column_text(7));
    if (!id || !name || !category || !epg || !favorite || !provider || !stream || !original) return storage_failed();
    AccountGuideChannel channel{std::move(*id),  std::move(*name),     std::move(*category), std::move(*original),
                                std::move(*epg), std::move(*provider), std::move(*stream),   *favorite != 0};
    // The country comes from the stored category, not from the category expression in column 2.
    channel.country = catalog::country_code_of_name(channel.original_category);
    channel.ppv = catalog::is_pay_per_view_text(channel.name) || catalog::is_pay_per_view_text(channel.category) ||
                  catalog::is_pay_per_view_text(channel.original_category);
    channels.push_back(std::move(channel));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return channels;
}

// Checks the history part of a request and registers the watch functions its SQL may need. Without
// a history, hide_adult must be unset; with one, the pay-per-view mode must be off and each id
// must have the form of a channel id of this account. Callers run it first, since
// guide_history_clause() builds on a scope that has passed.
Result<void> check_guide_history_scope(Connection& connection, std::string_view account_id,
                                       const std::optional<std::vector<std::string>>& history_ids,
                                       std::optional<bool> hide_adult, bool ppv) {
  if (!catalog::valid_history_ids(history_ids, history_ids.has_value())) return fail("guide-invalid-history-scope");
  if (!history_ids) {
    if (hide_adult) return fail("guide-invalid-history-scope");
    // The functions are registered without a history too, with an empty id list.
    return catalog::register_watch_functions(connection, {});
  }
  if (ppv) return fail("guide-invalid-history-scope");
  for (const auto& id : *history_ids) {
    if (!is_channel_of(id, account_id)) return fail("account-guide-channel-invalid");
  }
  return catalog::register_watch_functions(connection, *history_ids);
}

std::string guide_history_clause(std::string_view category_expr,
                                 const std::optional<std::vector<std::string>>& history_ids,
                                 std::optional<bool> hide_adult) {
  if (!history_ids) return {};
  std::string clause = " AND e.channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))";
  // An unset hide_adult is not equal to false, so adult channels are hidden by default and only an
  // explicit false shows them. Both the stored category and the category expression are tested,
  // because either may carry the mark.
  if (hide_adult != false) {
    clause += cat({" AND NOT ", watched_adult("e.category"), " AND NOT ", watched_adult(category_expr)});
  }
  return clause;
}

// Returns one page of programmes for a guide id, in order of start and ordinal. All the channels
// that carry the guide id, or just the requested one, are first condensed into a single context
// row, and each programme is then tested against that row.
Result<std::vector<AccountGuideProgram>> query_account_guide_programs(Connection& connection,
                                                                      const ProgramPageQuery& query) {
  if (auto scope = check_guide_history_scope(connection, query.account_id, query.history_ids, query.hide_adult,
                                             query.ppv);
      !scope) {
    return std::unexpected(scope.error());
  }
  auto sports = sports_scope(connection, query.sports, query.search);
  if (!sports) return std::unexpected(sports.error());
  auto summary = read_account_guide_summary(connection, query.account_id);
  if (!summary) return std::unexpected(summary.error());
  // This comes before the channel checks below, so an account without a guide gets an empty page
  // even when the channel id is missing or malformed.
  if (!*summary) return std::vector<AccountGuideProgram>{};

  // These modes depend on the name, category or marks of one particular channel. Without a channel
  // id, the context row would mix values from every channel that shares the guide id.
  const bool needs_channel = query.sports || query.ppv || query.history_ids;
  if (needs_channel && !query.channel_id) return fail("account-guide-channel-invalid");
  if (query.channel_id && !is_channel_of(*query.channel_id, query.account_id)) {
    return fail("account-guide-channel-invalid");
  }
  if (auto registered = register_account_query_functions(connection); !registered) {
    return std::unexpected(registered.error());
  }
  auto filter = account_channel_base_sql(connection);
  if (!filter) return std::unexpected(filter.error());
  const std::string_view c = filter->category_expr;
  const std::string p = ppv_channel_test(c);
  // The second form still mentions ?8, so the same eight parameters can be bound either way; with
  // NULL bound it is true for each row.
  const std::string_view k = query.channel_id ? "AND e.channel_id=?8" : "AND ?8 IS NULL";
  // An aggregate without GROUP BY gives exactly one row, even when no channel matches. All its
  // values are then NULL, and since each form of `m` below needs `marked` or `normal` to be true,
  // no programme comes back. Both can be 1 at once, when one channel of a shared guide id is
  // pay-per-view and another is not.
  const std::string live = cat({"WITH live_context AS MATERIALIZED(SELECT MAX(", p, ") AS marked,MAX(NOT ", p,
                                ") AS normal,MAX(e.name) AS name,MAX(e.category) AS original,MAX(", c,
                                ") AS effective,MAX(", kChannelExtra, ") AS extra", filter->from_where,
                                " AND e.epg_id=?4 ", k, guide_history_clause(c, query.history_ids, query.hide_adult),
                                ")"});
  // Chooses which programmes the mode lets through. In pay-per-view mode a marked channel passes
  // everything, and an unmarked one only programmes that are pay-per-view themselves. History
  // passes both kinds. Sports with pay-per-view keeps ordinary programmes of ordinary channels and
  // puts the rest through the extra sports test. The default needs an ordinary channel and an
  // ordinary programme.
  std::string_view m;
  if (query.ppv) {
    m = " AND (lc.marked OR ((lc.marked OR lc.normal) AND zorv_ppv_program(g.title,g.categories)))";
  } else if (query.history_ids) {
    m = " AND (lc.marked OR lc.normal)";
  } else if (sports_with_ppv(*sports)) {
    m = " AND (lc.marked OR lc.normal) AND ((lc.normal AND NOT zorv_ppv_program(g.title,g.categories)) OR "
        "zorv_sports_ppv_program(lc.name,lc.original,lc.effective,g.title,g.description,g.categories,lc.extra))";
  } else {
    m = " AND lc.normal AND NOT zorv_ppv_program(g.title,g.categories)";
  }
  const std::string_view s =
      *sports ? " AND zorv_sports_program(lc.name,lc.original,lc.effective,g.title,g.description,g.categories,lc.extra)"
              : "";
  auto replay = replay_table_exists(connection);
  if (!replay) return std::unexpected(replay.error());
  // NULL placeholders keep the column count the same without the replay table, so read_program()
  // works unchanged.
  const std::string_view r1 = *replay ? "r.owner_id,r.original_air_date,r.previous_air_date" : "NULL,NULL,NULL";
  const std::string_view r2 = *replay ? "LEFT JOIN account_guide_replay_v1 r ON (r.owner_id,r.listing_epg_id,"
                                        "r.listing_start_ms,r.listing_ordinal)=(g.account_id,g.epg_id,g.start_ms,g.ordinal)"
                                      : "";
  // In SQLite, CROSS JOIN fixes the join order: programmes form the outer loop and the single
  // context row the inner one. Paging goes on after the cursor pair, so the ORDER BY must use the
  // same two columns: after (1000, 2) come (1000, 3) and later starts, with no repeat when several
  // programmes start together.
  const std::string sql =
      cat({live, " SELECT epg_id,start_ms,stop_ms,ordinal,title,description,categories,", r1,
           " FROM account_guide_program_v1 g CROSS JOIN live_context lc ", r2, "\n         WHERE account_id=?1 AND ",
           kWindow, m, s, " AND epg_id=?4 AND (start_ms>?5 OR (start_ms=?5 AND ordinal>?6))",
           "\n         ORDER BY start_ms,ordinal LIMIT ?7"});
  // Stands in for a missing cursor, so that the first page can use the same comparison as later
  // ones.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  // The cap is applied while the number is still unsigned. Cast first, a huge limit could turn
  // negative, which SQLite takes as no limit.
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(query.limit, kAccountGuidePageMax));
  std::vector<AccountGuideProgram> programs;
  // The list order sets the numbers used in the SQL: account, window start, window end, guide id,
  // the cursor pair, limit and channel id are ?1 to ?8.
  auto read = for_each_row(
      connection, sql,
      {Param(std::string_view(query.account_id)), Param(query.from_ms), Param(query.to_ms),
       Param(std::string_view(query.epg_id)), Param(query.cursor ? query.cursor->first : kLowest),
       Param(query.cursor ? query.cursor->second : kLowest), Param(limit),
       query.channel_id ? Param(std::string_view(*query.channel_id)) : Param(nullptr)},
      [&](const Statement& row) -> Result<void> {
        auto program = read_program(row);
        if (!program) return std::unexpected(program.error());
        programs.push_back(std::move(*program));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return programs;
}

// Words after the eighth are ignored. Terms are lowered here because account_guide_text_matches()
// compares them with lowered text.
std::vector<std::string> account_guide_search_terms(std::string_view search) {
  std::vector<std::string> terms;
  for (const std::string_view word : split_words(search, false)) {
    if (terms.size() == kSearchTermsMax) break;
    terms.push_back(catalog::unicode_lower_case(word));
  }
  return terms;
}

// Each term must begin some word, in any order and in any of the three fields: "new" and "yor"
// match "New York Live", but "ork" does not. No terms match everything, so a blank search lists
// each channel that has a programme the mode allows in the window.
bool account_guide_text_matches(const std::vector<std::string>& terms, std::string_view title,
                                std::string_view description, std::string_view categories_joined) {
  if (terms.empty()) return true;
  // The spaces keep the last word of one field from running into the first of the next. The words
  // below are views into this string, so it must stay alive and unchanged.
  const std::string text = catalog::unicode_lower_case(cat({title, " ", description, " ", categories_joined}));
  const std::vector<std::string_view> words = split_words(text, true);
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return word.starts_with(term); });
  });
}

// Finds the channels with at least one matching programme in the window, the earliest start of
// each, and which of them count as pay-per-view hits. The work is done in one statement, whose
// tests `t`, `v` and `y` are chosen by the mode.
Result<ListedSearchResult> search_account_guide_listed(Connection& connection, const ListedSearchQuery& query) {
  if (auto scope = check_guide_history_scope(connection, query.account_id, query.history_ids, query.hide_adult,
                                             query.ppv);
      !scope) {
    return std::unexpected(scope.error());
  }
  auto sports = sports_scope(connection, query.sports, query.search);
  if (!sports) return std::unexpected(sports.error());
  // A sports scope brings its own window, and the request's from and to are then not used.
  const std::int64_t window_start = *sports ? query.sports->window_start_ms : query.from_ms;
  const std::int64_t window_end = *sports ? query.sports->window_end_ms : query.to_ms;
  auto summary = read_account_guide_summary(connection, query.account_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return ListedSearchResult{};
  if (auto registered = register_account_query_functions(connection); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto search = register_guide_search(connection, account_guide_search_terms(query.search)); !search) {
    return std::unexpected(search.error());
  }
  auto filter = account_channel_base_sql(connection);
  if (!filter) return std::unexpected(filter.error());
  const std::string_view c = filter->category_expr;
  // With a sports scope the sports function decides the match, and the plain text search
  // registered above is not called.
  const std::string t =
      *sports ? "zorv_sports_program(l.name,l.original,l.effective,g.title,g.description,g.categories,l.extra)"
              : "zorv_account_guide_search(g.title,g.description,g.categories)";
  // A programme counts as pay-per-view through its channel or through its own title and
  // categories.
  const std::string x = "(l.ppv OR zorv_ppv_program(g.title,g.categories))";
  // True when the channel has no matching programme in the window that is ordinary by its own
  // title and categories. It reuses ?1 to ?3, so it must see the same window as the main search.
  const std::string no_normal_match =
      cat({"NOT EXISTS(SELECT 1 FROM account_guide_program_v1 g WHERE g.account_id=?1 AND g.epg_id=l.epg_id AND ",
           kWindow, " AND NOT zorv_ppv_program(g.title,g.categories) AND ", t, ")"});
  // `v` limits which programmes may count as a match, and `y` says whether a matching channel is
  // also listed as pay-per-view. With a history, an unmarked channel whose only match is a
  // pay-per-view programme gets `y` = 1; one ordinary match beside it makes `y` 0. The default
  // mode admits ordinary programmes only, so `y` is fixed at 0.
  std::string v, y;
  if (query.history_ids) {
    v = "1";
    y = cat({"(l.ppv OR ", no_normal_match, ")"});
  } else if (query.ppv) {
    v = x;
    y = "1";
  } else if (sports_with_ppv(*sports)) {
    v = cat({"(NOT ", x, " OR zorv_sports_ppv_program(l.name,l.original,l.effective,g.title,g.description,g.categories,l.extra))"});
    y = cat({"(l.ppv OR (NOT zorv_sports_list_channel(l.name,l.original,l.effective,l.extra) AND ", no_normal_match, "))"});
  } else {
    v = cat({"NOT ", x});
    y = "0";
  }
  // The first step works out each channel's marks and texts once. The second looks up the earliest
  // matching start per channel, which is NULL when there is none, and the last step drops those
  // channels. Ordering by start before LIMIT 1 is what makes it the earliest.
  const std::string sql = cat(
      {"WITH ppv_live_channels AS MATERIALIZED(SELECT e.channel_id,e.epg_id,", ppv_channel_test(c),
       " AS ppv,e.name AS name,e.category AS original,", c, " AS effective,", kChannelExtra, " AS extra",
       filter->from_where, " AND e.epg_id IS NOT NULL AND e.epg_id<>''",
       guide_history_clause(c, query.history_ids, query.hide_adult),
       " ),\nmatching AS MATERIALIZED(SELECT l.*, (SELECT g.start_ms FROM account_guide_program_v1 g\nWHERE "
       "g.account_id=?1 AND g.epg_id=l.epg_id AND ",
       kWindow, " AND ", v, " AND ", t, "\nORDER BY g.start_ms LIMIT 1) AS first_start FROM ppv_live_channels l)\n",
       "SELECT l.channel_id,l.epg_id,", y, ",l.first_start FROM matching l\nWHERE l.first_start IS NOT NULL ORDER BY "
       "l.channel_id"});
  ListedSearchResult result;
  std::set<std::string> epg_ids;
  auto read = for_each_row(connection, sql, {Param(std::string_view(query.account_id)), Param(window_start), Param(window_end)},
                           [&](const Statement& s) -> Result<void> {
                             auto id = column(s.column_text(0));
                             auto epg = column(s.column_text(1));
                             auto ppv = column(s.column_bool(2));
                             auto first = column(s.column_int(3));
                             if (!id || !epg || !ppv || !first) return storage_failed();
                             // The id is copied here first because the next line moves it away.
                             if (*ppv) result.ppv_channel_ids.push_back(*id);
                             result.channel_ids.push_back(std::move(*id));
                             // Filled together with channel_ids, so the same index in both lists
                             // means the same channel.
                             result.first_starts_ms.push_back(*first);
                             epg_ids.insert(std::move(*epg));
                             return {};
                           });
  if (!read) return std::unexpected(read.error());
  // Several channels can share a guide id; the set has removed the duplicates and yields the ids
  // in ascending order.
  result.epg_ids.assign(epg_ids.begin(), epg_ids.end());
  return result;
}

}  // namespace zorvex::accounts
