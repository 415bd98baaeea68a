// The request records of the account guide commands and the checks of form they make before any
// storage work, and the records of their replies. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "accounts/account_guide.h"
#include "accounts/account_guide_queries.h"
#include "catalog/sports_scope.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::accounts {

// Up to this value every integer is exact in a double, so times and ordinals survive a reader that
// keeps numbers as doubles.
inline constexpr std::int64_t kAccountGuideSafeIntegerMax = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::int64_t kAccountGuideWindowMaxMs = 712'800'000;              // 198 hours
// Counted in UTF-8 bytes, not characters: 128 two-byte letters already fill it.
inline constexpr std::size_t kAccountGuideSearchBytes = 256;
inline constexpr std::size_t kAccountGuideEpgIdBytes = 16'384;

// Names the account and the revision the caller expects it to have.
struct RefreshRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_revision;
  bool automatic = false;
};

// The request of the four guide reads; each reads only the keys it uses.
struct ReadRequest {
  // The default of 0 fails the check for version 1, so a request that was never filled in is
  // refused.
  std::uint8_t schema_version = 0;
  std::string account_id;
  // Optional in the record, yet both query builders refuse a request that lacks either bound. From
  // must be below to, and the span at most 198 hours.
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  std::optional<std::string> search;
  std::optional<std::string> epg_id;
  std::optional<std::string> channel_id;
  // This and after_ordinal form one cursor and must be given together or not at all. They are the
  // start and ordinal of the last programme already received.
  std::optional<std::int64_t> after_start_ms;
  std::optional<std::int64_t> after_ordinal;
  // Clamped to 1 to 100 when the query is built; a missing limit means 100.
  std::optional<std::uint64_t> limit;
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
};

// Reply of the listed search, with the four lists of ListedSearchResult beside the revision.
// first_starts_ms runs parallel to channel_ids, so the two must be kept in step; ppv_channel_ids
// is a subset and cannot be indexed alongside them.
struct AccountGuideListed {
  std::int64_t revision = 0;  // 0 without a guide in force
  std::vector<std::string> epg_ids;
  std::vector<std::string> channel_ids;
  std::vector<std::string> ppv_channel_ids;
  std::vector<std::int64_t> first_starts_ms;
};

// Reply of a programme page, in start then ordinal order. The last programme's start and ordinal
// are the next page's after_start_ms and after_ordinal.
struct AccountGuidePrograms {
  std::int64_t revision = 0;
  std::vector<AccountGuideProgram> programs;
};

// The account id: "schemaVersion" 1 and 32 characters of 0-9 and a-f. Errors: "account-reference-invalid".
Result<std::string> resolve_guide_account_request(const ReadRequest& request);

// The listed search's query. Errors: "account-guide-window-invalid", "account-guide-search-invalid".
Result<ListedSearchQuery> listed_query(const ReadRequest& request);

// A programme page's query. Errors: "account-guide-window-invalid", "account-guide-channel-invalid"
// (the EPG id), "account-guide-cursor-invalid".
Result<ProgramPageQuery> program_page_query(const ReadRequest& request);

}  // namespace zorvex::accounts

namespace zorvex::record {

// Pairs the JSON-style key names with the struct's members. The specialisation has to be declared
// before its first use, which is why it shares a header with the struct. A member added to the
// struct also needs an entry here.
template <>
struct RecordInfo<accounts::RefreshRequest> {
  using R = accounts::RefreshRequest;
  static constexpr std::string_view name = "RefreshRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedRevision", &R::expected_revision), field("automatic", &R::automatic, Presence::Defaulted));
};

// Apart from the schema version and account id, every key is marked as one that may be left out.
// What a particular read requires is therefore checked in the query builders, not here.
template <>
struct RecordInfo<accounts::ReadRequest> {
  using R = accounts::ReadRequest;
  static constexpr std::string_view name = "ReadRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("fromMs", &R::from_ms, Presence::OptionalDefaulted), field("toMs", &R::to_ms, Presence::OptionalDefaulted),
      field("search", &R::search, Presence::OptionalDefaulted), field("epgId", &R::epg_id, Presence::OptionalDefaulted),
      field("channelId", &R::channel_id, Presence::OptionalDefaulted),
      field("afterStartMs", &R::after_start_ms, Presence::OptionalDefaulted),
      field("afterOrdinal", &R::after_ordinal, Presence::OptionalDefaulted),
      field("limit", &R::limit, Presence::OptionalDefaulted), field("ppv", &R::ppv, Presence::Defaulted),
      field("sports", &R::sports, Presence::OptionalDefaulted),
      field("historyIds", &R::history_ids, Presence::OptionalDefaulted),
      field("hideAdult", &R::hide_adult, Presence::OptionalDefaulted));
};

// The four list keys keep the struct's names in camel case, and renaming one changes the reply its
// readers see.
template <>
struct RecordInfo<accounts::AccountGuideListed> {
  using R = accounts::AccountGuideListed;
  static constexpr std::string_view name = "AccountGuideListed";
  static constexpr auto members =
      std::make_tuple(field("revision", &R::revision), field("epgIds", &R::epg_ids),
                      field("channelIds", &R::channel_ids), field("ppvChannelIds", &R::ppv_channel_ids),
                      field("firstStartsMs", &R::first_starts_ms));
};

template <>
struct RecordInfo<accounts::AccountGuidePrograms> {
  using R = accounts::AccountGuidePrograms;
  static constexpr std::string_view name = "AccountGuidePrograms";
  static constexpr auto members = std::make_tuple(field("revision", &R::revision), field("programs", &R::programs));
};

}  // namespace zorvex::record
