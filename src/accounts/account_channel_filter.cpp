/*
 * Assembles the SQL text that decides which stored channels of an account are shown, leaving the
 * values to numbered parameters. account_channel_filter_sql first looks for the two preference
 * tables and picks a matching set of column expressions, then splices these into the search,
 * pay-per-view, category and sports clauses. A sports scope replaces the plain text search with
 * calls to zorv_ functions, so those must be registered on the connection before a statement with
 * this text is prepared.
 */
#include "accounts/account_channel_filter.h"

#include "accounts/account_catalog_owner.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {
namespace {

constexpr std::string_view kPreferenceJoin =
    " LEFT JOIN account_channel_preferences_v1 pref ON pref.account_id=e.account_id AND pref.channel_id=e.channel_id";

struct BaseExpressions {
  std::string_view join;
  std::string_view category;
  std::string_view favorite;
  std::string_view removed;
};

// A channel without a preference row joins as NULLs, and COALESCE then falls back to the stored
// category and to 0 for both flags.
constexpr BaseExpressions kWithPreferences{kPreferenceJoin, "COALESCE(pref.category,e.category)",
                                           "COALESCE(pref.favorite,0)", "COALESCE(pref.removed,0)"};
// The cast keeps the flag an expression: a bare 0 as an ORDER BY term would be read by SQLite as a
// column number and refused.
constexpr BaseExpressions kPlain{"", "e.category", "CAST(0 AS INTEGER)", "0"};

constexpr std::string_view kSportWords[] = {"sport", "nfl",  "nba",    "nhl",    "mlb",     "mls",    "ncaa",
                                            "ufc",   "wwe",  "boxing", "espn",   "dazn",    "golf",   "tennis",
                                            "rugby", "cricket", "nascar", "racing", "soccer", "football"};

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// The words are joined by OR without outer parentheses, so the caller must wrap the clause.
// Matching is by substring: 'Motorsport' counts through 'sport'.
std::string sport_word_clause(std::string_view c) {
  std::string clause;
  for (const std::string_view word : kSportWords) {
    if (!clause.empty()) clause.append(" OR ");
    clause.append(cat({"instr(lower(", c, "),'", word, "')>0"}));
  }
  return clause;
}

// The channel's extra sports text: provider id, guide id and sports country, one per line.
std::string sports_extra() {
  // Nullable parts are coalesced because || with a NULL would turn the whole text into NULL.
  return "COALESCE(e.provider_id,'')||char(10)||COALESCE(e.epg_id,'')||char(10)||"
         "COALESCE(zorv_sports_country(e.category),'')";
}

std::string search_clause(std::string_view c, const catalog::SportsFilter* sports) {
  if (!sports) {
    // Line feeds between the fields stop a one-line search from matching across two of them.
    // Stored and effective category are both searched, so a recategorised channel is still found
    // under its stored category.
    return cat({"(?2='' OR instr(lower(e.name)||char(10)||lower(e.category)||char(10)||lower(", c,
                ")||char(10)||lower(COALESCE(e.provider_id,''))||char(10)||lower(COALESCE(e.epg_id,'')),lower(?2))>0)"});
  }
  std::string coverage;
  std::string entertainment;
  if (catalog::is_football_only_scope(*sports)) {
    coverage = cat({" OR (?4='all' AND zorv_football_coverage(e.name,e.category,", c, "))"});
    entertainment = cat({" AND (?4<>'all' OR NOT zorv_football_entertainment(e.category,", c, "))"});
  }
  const std::string listed = cat({"zorv_sports_list_channel(e.name,e.category,", c, ",", sports_extra(), ")"});
  // Coverage widens the set inside the parentheses, while the entertainment test stands outside
  // them and drops even a listed channel.
  return cat({"(?2 IS NOT NULL AND (", listed, " OR zorv_sports_cached(e.channel_id)", coverage, ")", entertainment, ")"});
}

bool names_sport_or_league(const catalog::SportsFilter& sports) {
  return sports.scope.sport.has_value() || sports.scope.league.has_value();
}

std::string ppv_clause(std::string_view c, const catalog::SportsFilter* sports) {
  // The second call passes an empty name so that the user's category override can mark a channel
  // as pay-per-view by itself.
  const std::string p = cat({"(zorv_ppv(e.name,e.category) OR zorv_ppv('',", c, "))"});
  // Outside the 'ppv' filter such channels are left out, unless a scope that names a sport or
  // league includes them and they match it.
  if (sports && names_sport_or_league(*sports) && sports->scope.include_ppv) {
    return cat({"((?4='ppv' AND ", p, ") OR (?4<>'ppv' AND (NOT ", p, " OR zorv_sports_ppv_list_channel(e.name,e.category,",
                c, ",", sports_extra(), ") OR zorv_sports_ppv_cached(e.channel_id))))"});
  }
  return cat({"((?4='ppv' AND ", p, ") OR (?4<>'ppv' AND NOT ", p, "))"});
}

std::string sports_category_clause(std::string_view c, const catalog::SportsFilter* sports) {
  // The search clause already narrows the rows to the scope, so no further sports test is added.
  if (sports && (names_sport_or_league(*sports) || !sports->matched_aliases.empty())) return "1";
  return cat({sport_word_clause(c), " OR zorv_sports_evidence(e.name,e.category,", c, ")"});
}

}  // namespace

Error account_query_storage_error(const database::SqliteFailure& failure) {
  return database::map_storage_error(failure, "account-catalog-query-storage-failed");
}

const std::string_view kAccountCatalogFrom =
    " FROM account_media_entry_v1 e\n"
    " JOIN account_media_catalog_v1 cat ON cat.account_id=e.account_id\n"
    " JOIN account_vault_meta_v1 m ON m.id=cat.account_id AND m.revision=cat.account_revision AND "
    "m.secret_ref=cat.secret_ref\n"
    " JOIN account_vault_versions_v1 v ON v.id=m.id AND v.revision=m.revision AND v.active=1\n"
    " JOIN account_media_page_v1 p ON p.page_ref=e.page_ref AND p.account_id=e.account_id AND p.batch_id=cat.batch_id\n"
    " JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id AND "
    "r.account_revision=cat.account_revision AND r.purpose='media'\n";

Result<AccountChannelFilter> account_channel_filter_sql(database::Connection& connection,
                                                        const catalog::SportsFilter* sports) {
  auto meta = catalog_table_exists(connection, "account_preferences_meta_v1", account_query_storage_error);
  if (!meta) return std::unexpected(meta.error());
  auto channels = catalog_table_exists(connection, "account_channel_preferences_v1", account_query_storage_error);
  if (!channels) return std::unexpected(channels.error());
  if (*meta != *channels) return fail("account-preferences-invalid");
  const BaseExpressions& base = *meta ? kWithPreferences : kPlain;
  const std::string_view c = base.category;
  const std::string watched = cat({"(?4='watched' OR ", ppv_clause(c, sports), ")"});
  AccountChannelFilter filter;
  filter.from_where = cat({kAccountCatalogFrom, base.join, " WHERE e.account_id=?1 AND ", base.removed, "=0"});
  // 'ppv' and 'watched' need no test in the last group: ppv_clause handles the first, and the
  // channel query adds the history ids for the second. A filter name not listed here matches no
  // row.
  filter.conditions =
      cat({" AND ", search_clause(c, sports), " AND (?3 IS NULL OR ", c, "=?3 COLLATE NOCASE) AND ", watched,
           "\n            AND (?4 IN ('all','ppv','watched') OR (?4='news' AND instr(lower(", c,
           "),'news')>0) OR (?4='sports' AND (", sports_category_clause(c, sports), ")) OR (?4='movies' AND (instr(lower(",
           c, "),'movie')>0 OR instr(lower(", c, "),'cinema')>0 OR instr(lower(", c,
           "),'film')>0)) OR (?4='favorites' AND ", base.favorite, "=1))"});
  // Both views point at string literals, so they stay valid after the function returns.
  filter.category_expr = c;
  filter.favorite_expr = base.favorite;
  return filter;
}

Result<AccountChannelFilter> account_channel_base_sql(database::Connection& connection) {
  auto filter = account_channel_filter_sql(connection);
  // What remains uses ?1 alone, so a statement built from it needs no other parameter.
  if (filter) filter->conditions.clear();
  return filter;
}

Result<void> register_account_query_functions(database::Connection& connection) {
  if (auto ppv = catalog::register_ppv_functions(connection); !ppv) return ppv;
  if (auto evidence = catalog::register_sports_evidence_function(connection); !evidence) return evidence;
  return catalog::register_account_catalog_functions(connection);
}

}  // namespace zorvex::accounts
