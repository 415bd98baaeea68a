// The guide side of a sports query: the catalog channels that carry a programme of the sports
// filter within its window, found once per query in one statement over the native guide, so that
// the caller's statement can test each catalog row with zorv_sports_cached in constant time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// The most distinct channels one guide match may collect.
inline constexpr std::size_t kMaxSportsChannels = 100000;

// Whether the main database has a table of that name. Errors: "sqlite-busy",
// "sqlite-storage-full", "sports-query-storage-failed".
Result<bool> sports_table_exists(database::Connection& connection, std::string_view name);

// The SQL expressions a sports match reads its channel and programme from.
struct SportsMatchSource {
  std::string name, category, effective;          // the channel: stored and effective category
  std::string title, description, categories;     // the programme: categories as JSON text
  std::string extra;                              // further channel text the sports tests read
};

// The pieces of a match statement: `columns`, the select list after the channel id in the order
// read_sports_matches reads it, and `condition`, the programme test (the pay-per-view rule, lifted
// when the caller lists pay-per-view or watched channels, and the sports programme test).
struct SportsMatchTerms {
  std::string columns;
  std::string condition;
};
SportsMatchTerms sports_match_terms(const SportsFilter& filter, bool ppv_lifted, const SportsMatchSource& source);

// Reads the rows of a bound match statement, columns (channel id, a sports pay-per-view
// programme, a pay-per-view programme, the channel itself a sports channel), into the three
// evidence sets: the channels with a match, those with a sports pay-per-view match, and those
// whose matches are all pay-per-view programmes on a channel that is no sports channel itself.
// Errors: "sports-query-storage-failed", "sports-query-too-large".
Result<SportsChannelSets> read_sports_matches(database::Statement& statement);

// Registers the sports functions of `filter`, collects the channels whose mapped guide channel of
// a published source has a matching programme overlapping the window, then registers
// zorv_sports_cached and zorv_sports_ppv_cached over the sets. `ppv_lifted`: pay-per-view
// programmes count without the sports pay-per-view test (the caller lists pay-per-view or watched
// channels); `watched_only`: only channels of zorv_watch_ids, which the caller registered. Missing
// guide tables give empty sets. Errors: as sports_table_exists, "sports-query-too-large".
Result<SportsChannelSets> collect_guide_sports_channels(database::Connection& connection, const SportsFilter& filter,
                                                        bool ppv_lifted, bool watched_only);

}  // namespace zorvex::catalog
