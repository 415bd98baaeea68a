// The reads of an account's stored guide (account_guide.h), each over the account's live
// channels as the one channel definition gives them (account_channel_filter.h: the catalog in
// force, removed channels left out, the category override applied):
//   - the guide coverage: the EPG ids the live channels carry (the refresh keeps only these);
//   - the guide channels: the live channels with at least one stored programme;
//   - a programme page of one EPG id in a window, under the plain, pay-per-view, sports or
//     watch-history view;
//   - the listed search: per live channel the first programme in a window matching the search
//     words (or the sports scope), as four parallel lists.
// Every read runs on the request's own read-only connection and writes nothing; SQL functions
// registered here live on that connection only. Storage failures answer
// "account-guide-storage-failed"; the codes of the channel definition, the catalog's SQL
// functions and the sports scope check pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "accounts/account_guide.h"
#include "catalog/sports_scope.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::size_t kAccountGuideChannelsMax = 50'000;
inline constexpr std::size_t kAccountGuidePageMax = 100;

struct AccountGuideChannel {
  std::string id;
  std::string name;
  std::string category;           // the effective category
  std::string original_category;  // the stored one
  std::string epg_id;
  std::optional<std::string> provider_id;
  std::string stream_reference;
  bool favorite = false;
  std::optional<std::string> country;
  bool ppv = false;
  friend bool operator==(const AccountGuideChannel&, const AccountGuideChannel&) = default;
};

struct ProgramPageQuery {
  std::string account_id;
  std::string epg_id;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;  // (afterStartMs, afterOrdinal)
  std::uint64_t limit = kAccountGuidePageMax;
  bool ppv = false;
  std::optional<std::string> channel_id;
  std::optional<catalog::Scope> sports;
  std::string search;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
};

struct ListedSearchQuery {
  std::string account_id;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::string search;
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
};

struct ListedSearchResult {
  std::vector<std::string> epg_ids;  // distinct, ascending bytes
  std::vector<std::string> channel_ids;
  std::vector<std::string> ppv_channel_ids;  // a subset of channel_ids, same order
  std::vector<std::int64_t> first_starts_ms;  // aligned with channel_ids
};

// The distinct non-empty EPG ids of the live channels (no guide needs to be stored).
Result<std::unordered_set<std::string>> query_account_guide_coverage(database::Connection& connection,
                                                                      std::string_view account_id);

// The live channels with a stored programme, by name (ASCII case ignored) then id, at most
// 50,000; empty without a guide in force.
Result<std::vector<AccountGuideChannel>> query_account_guide_channels(database::Connection& connection,
                                                                      std::string_view account_id);

// The watch-history scope: "guide-invalid-history-scope" (ids refused, `hide_adult` without ids,
// ids with `ppv`), "account-guide-channel-invalid" (an id not of the account); registers the
// watch functions with the ids (or none).
Result<void> check_guide_history_scope(database::Connection& connection, std::string_view account_id,
                                       const std::optional<std::vector<std::string>>& history_ids,
                                       std::optional<bool> hide_adult, bool ppv);

// The SQL that narrows a channel selection to the watch history (empty without ids).
std::string guide_history_clause(std::string_view category_expr,
                                 const std::optional<std::vector<std::string>>& history_ids,
                                 std::optional<bool> hide_adult);

// One page (at most 100) of the EPG id's programmes in start then ordinal order, strictly after
// the cursor; empty without a guide in force. Errors besides the shared ones:
// "account-guide-channel-invalid" (the channel scope), "sports-query-invalid".
Result<std::vector<AccountGuideProgram>> query_account_guide_programs(database::Connection& connection,
                                                                      const ProgramPageQuery& query);

// The search terms: the first eight words (Unicode white space), lower-cased.
std::vector<std::string> account_guide_search_terms(std::string_view search);

// Whether a programme text (title, description, category texts) matches every term as a word
// prefix; true without terms.
bool account_guide_text_matches(const std::vector<std::string>& terms, std::string_view title,
                                std::string_view description, std::string_view categories_joined);

// The listed channels of the window; four empty lists without a guide in force.
Result<ListedSearchResult> search_account_guide_listed(database::Connection& connection,
                                                       const ListedSearchQuery& query);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::AccountGuideChannel> {
  using R = accounts::AccountGuideChannel;
  static constexpr std::string_view name = "AccountGuideChannel";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("category", &R::category),
      field("originalCategory", &R::original_category), field("epgId", &R::epg_id),
      field("providerId", &R::provider_id, Presence::Optional, Absent::Null),
      field("streamReference", &R::stream_reference), field("favorite", &R::favorite),
      field("country", &R::country, Presence::Optional, Absent::Null), field("ppv", &R::ppv));
};

}  // namespace zorvex::record
