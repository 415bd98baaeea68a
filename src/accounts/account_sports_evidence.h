// The sports evidence of an account channel query: the account's channels that carry a
// programme of the sports scope within its window in the account's own guide, found once per
// query in one statement, so the query's statement tests each row with zorv_sports_cached and
// zorv_sports_ppv_cached in constant time.
#pragma once

#include <string_view>

#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

// Collects the three evidence sets over the account's current channels (removed ones left out)
// and the programmes of its guide in force, and registers zorv_sports_cached over the first and
// zorv_sports_ppv_cached over the second; no guide gives empty sets. The caller registered the
// sports functions of `filter`, the account query functions and, for `watched`, zorv_watch_ids.
// `ppv`: pay-per-view programmes count without the sports pay-per-view test (the pay-per-view and
// watched lists); `watched`: only channels of zorv_watch_ids. Errors:
// "sports-query-storage-failed", "sports-query-too-large", the guide summary's and the channel
// filter's codes.
Result<catalog::SportsChannelSets> compute_account_sports_evidence(database::Connection& connection,
                                                                   const catalog::SportsFilter& filter,
                                                                   std::string_view account_id, bool ppv, bool watched);

}  // namespace zorvex::accounts
