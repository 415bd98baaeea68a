// The one definition of an account's visible channel rows: the entries of the account's
// current, signed-in media catalog with the user's preferences (favourite, removed, category
// override) laid over them, narrowed by search text, category, filter and sports scope. The
// channel query, the country groups and the account guide reads all splice these texts, so they
// select exactly the same rows.
//
// Positional parameters the texts use (the statement that splices them binds them):
//   ?1 the account id, ?2 the search text ('' matches every row; with a sports scope only
//   required to be non-NULL), ?3 the effective category to match or NULL, ?4 the filter name.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {
struct SportsFilter;
}

namespace zorvex::accounts {

// The six joined lines every account channel statement starts from: an entry is visible only
// while its catalog belongs to the vault's current active revision and secret, its page to the
// catalog's batch and its stream reference to the vault's current media references.
extern const std::string_view kAccountCatalogFrom;

// Every storage failure of the account channel reads: map_storage_error with
// "account-catalog-query-storage-failed".
Error account_query_storage_error(const database::SqliteFailure& failure);

struct AccountChannelFilter {
  std::string from_where;       // kAccountCatalogFrom, the preference join, "WHERE" account and not removed
  std::string conditions;       // further conditions, beginning with " AND "
  std::string_view category_expr;  // the effective category
  std::string_view favorite_expr;  // the favourite flag, 0 or 1
};

// The texts, with the preference join when both preference tables exist (plain rows when
// neither does). Errors: "account-preferences-invalid" (one table alone),
// "account-catalog-query-storage-failed" and the shared storage codes.
Result<AccountChannelFilter> account_channel_filter_sql(database::Connection& connection,
                                                        const catalog::SportsFilter* sports = nullptr);

// The same without `conditions`, for the account guide reads.
Result<AccountChannelFilter> account_channel_base_sql(database::Connection& connection);

// Registers the functions the conditions call: zorv_ppv and zorv_ppv_program
// ("ppv-query-storage-failed"), zorv_sports_evidence, then zorv_watch_paid_adult,
// zorv_group_country and zorv_group_country_name ("account-catalog-query-storage-failed").
Result<void> register_account_query_functions(database::Connection& connection);

}  // namespace zorvex::accounts
