// The account channel query (query_iptv_account_channels) and the country groups
// (list_iptv_account_countries): one page of an account's visible channels (the rows of
// account_channel_filter.h) narrowed by adult hiding, country list, favourites and watch
// history, in one of four orders, optionally positioned on an anchor, cut to at most 64 rows and
// 1 MiB of JSON, inside one read transaction that also reads the revisions the page answers.
//
// Paging: the first request of a query (a new cache key) counts and reads one LIMIT/OFFSET page;
// when the same key comes again (the next page, an anchor) the whole ordered id list is built
// once and kept in a process-wide single-entry cache, and later pages are single-row lookups of
// the listed ids. The key holds the database file's identity, length and last-write time and
// every revision, so any change makes a new key.
#pragma once

#include <string>

#include "accounts/account_channel_request.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kAccountCatalogEntriesMax = 100000;
inline constexpr std::size_t kAccountChannelPageBytes = 1048576;

// How a query was answered, for tests and benchmarks.
enum class AccountQueryPath : std::uint8_t { Direct, ListBuilt, ListCached };

// The page of `query` on the caller's read-only connection. `admit` is asked before and after,
// before every row, and every 1,000 SQLite steps (interrupting the statement); a refusal after
// the query replaces its result. Errors: the request and authority codes, the filter's,
// "sports-query-*", "account-media-too-large" (more than 100,000 entries),
// "account-media-invalid" (a stored row or total out of its rules),
// "account-catalog-page-too-large", "account-catalog-query-storage-failed" and the shared
// storage codes.
Result<AccountChannelPage> run_account_channel_query(database::Connection& connection, const Query& query,
                                                     const AdmissionCheck& admit,
                                                     AccountQueryPath* path = nullptr);

// The account's visible channels counted per country of their effective category (ascending
// codes, the group without a country last), on the caller's read-only connection; only the
// account revision is compared.
Result<AccountCountries> query_account_countries(database::Connection& connection, const CountryRequest& request);

}  // namespace zorvex::accounts
