// The request of an account channel query (query_iptv_account_channels) and of the country
// groups, their validation, the reply records, and the authority read that binds a query to the
// account, media, preferences and guide revisions the caller holds. The SQL of the rows is in
// account_channel_filter.h, the query itself in account_channel_query.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sports_scope.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::string_view kAccountQueryVersion = "account-sqlite-ascii-v4-sports";
inline constexpr std::size_t kAccountQueryTextBytes = 256;
inline constexpr std::uint64_t kAccountQueryStartMax = 100000;
inline constexpr std::uint64_t kAccountQueryPageMax = 64;
inline constexpr std::size_t kAccountCountryCodesMax = 64;

enum class AccountChannelFilterKind : std::uint8_t { All, News, Sports, Favorites, Movies, Ppv, Watched };
enum class AccountChannelSort : std::uint8_t { Source, Name, Category, Country };

std::string_view filter_name(AccountChannelFilterKind filter);

// The `request` of query_iptv_account_channels; revisions as the caller sent them.
struct Query {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_account_revision;
  std::optional<std::string> expected_media_revision;
  std::optional<std::string> expected_preferences_revision;
  std::optional<std::string> expected_guide_revision;
  std::string query;
  std::optional<catalog::Scope> sports;
  std::optional<std::string> category;
  AccountChannelFilterKind filter = AccountChannelFilterKind::All;
  std::optional<std::vector<std::string>> history_ids;
  AccountChannelSort sort = AccountChannelSort::Source;
  bool favorites_first = true;
  bool favorites_only = false;
  std::optional<std::string> country;
  bool hide_adult = false;
  std::uint64_t start_index = 0;
  std::optional<std::string> anchor_id;
  std::uint64_t page_size = 0;
};

// The revisions a query was read under.
struct AccountQueryAuthority {
  std::optional<std::int64_t> guide_revision;  // only with sports or an expected guide revision
  std::int64_t account_revision = 0;
  std::int64_t media_revision = 0;
  std::int64_t preferences_revision = 0;
};

struct AccountChannelRow {
  std::string id;
  std::string name;
  std::string category;           // effective
  std::string original_category;  // as stored
  std::optional<std::string> provider_id;
  std::optional<std::string> epg_id;
  std::string stream_reference;
  bool favorite = false;
  bool ppv = false;
  friend bool operator==(const AccountChannelRow&, const AccountChannelRow&) = default;
};

struct AccountChannelPage {
  std::uint8_t schema_version = 1;
  std::string account_id;
  std::string account_revision;
  std::string media_revision;
  std::string preferences_revision;
  std::optional<std::string> guide_revision;
  std::string query_version{kAccountQueryVersion};
  std::uint64_t start_index = 0;
  std::optional<std::uint64_t> anchor_index;
  std::uint64_t total = 0;
  std::vector<AccountChannelRow> items;
};

// The `request` of list_iptv_account_countries.
struct CountryRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_account_revision;
  bool hide_adult = false;
};

struct CountryCount {
  std::optional<std::string> code;  // none for the channels without a country
  std::uint64_t count = 0;
};

struct AccountCountries {
  std::uint8_t schema_version = 1;
  std::string account_id;
  std::string account_revision;
  std::uint64_t total = 0;
  std::vector<CountryCount> countries;
};

// Empty, or at most 64 distinct two-letter upper-case codes joined by ",".
bool valid_country_list(std::string_view country);

// The form checks, in order: "account-catalog-query-invalid" (history ids, schema, account id,
// query text, category, start index, page size, countries, later pages without the media and
// preferences revisions, anchor), "account-guide-revision-invalid" (a guide revision without
// sports, or malformed), "account-guide-revision-conflict" (sports past the first page without
// one), "account-revision-invalid".
Result<void> validate_account_channel_query(const Query& query);

// The revisions in one read of the caller's transaction, each compared with the query's:
// the vault row and origin, the account revision, the catalog in force, the media revision,
// the preferences revision, and with sports or an expected guide revision the guide's.
// Storage failures: map_storage_error with "account-catalog-query-storage-failed".
// `compare_all` false compares only the account revision and reads no guide (the countries).
Result<AccountQueryAuthority> read_account_query_authority(database::Connection& connection, const Query& query,
                                                           bool compare_all = true);

// The revision of the account's guide in force, none without one; a guide stored under another
// vault revision is none. Errors: "account-guide-storage-failed".
Result<std::optional<std::int64_t>> read_account_guide_revision(database::Connection& connection,
                                                                std::string_view account_id);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct EnumInfo<accounts::AccountChannelFilterKind> {
  using E = accounts::AccountChannelFilterKind;
  static constexpr std::array<std::pair<E, std::string_view>, 7> spellings{{
      {E::All, "all"},
      {E::News, "news"},
      {E::Sports, "sports"},
      {E::Favorites, "favorites"},
      {E::Movies, "movies"},
      {E::Ppv, "ppv"},
      {E::Watched, "watched"},
  }};
};

template <>
struct EnumInfo<accounts::AccountChannelSort> {
  using E = accounts::AccountChannelSort;
  static constexpr std::array<std::pair<E, std::string_view>, 4> spellings{{
      {E::Source, "source"},
      {E::Name, "name"},
      {E::Category, "category"},
      {E::Country, "country"},
  }};
};

namespace detail {
constexpr bool always_true() { return true; }
}  // namespace detail

template <>
struct RecordInfo<accounts::Query> {
  using R = accounts::Query;
  static constexpr std::string_view name = "Query";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedAccountRevision", &R::expected_account_revision),
      field("expectedMediaRevision", &R::expected_media_revision),
      field("expectedPreferencesRevision", &R::expected_preferences_revision),
      field("expectedGuideRevision", &R::expected_guide_revision, Presence::OptionalDefaulted),
      field("query", &R::query), field("sports", &R::sports, Presence::OptionalDefaulted),
      field("category", &R::category), field("filter", &R::filter, Presence::Defaulted),
      field("historyIds", &R::history_ids, Presence::OptionalDefaulted), field("sort", &R::sort),
      field("favoritesFirst", &R::favorites_first, Presence::Defaulted, Absent::Omit, &detail::always_true),
      field("favoritesOnly", &R::favorites_only, Presence::Defaulted),
      field("country", &R::country, Presence::OptionalDefaulted), field("hideAdult", &R::hide_adult, Presence::Defaulted),
      field("startIndex", &R::start_index), field("anchorId", &R::anchor_id), field("pageSize", &R::page_size));
};

template <>
struct RecordInfo<accounts::AccountChannelRow> {
  using R = accounts::AccountChannelRow;
  static constexpr std::string_view name = "AccountChannelRow";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("category", &R::category),
      field("originalCategory", &R::original_category),
      field("providerId", &R::provider_id, Presence::Optional, Absent::Null),
      field("epgId", &R::epg_id, Presence::Optional, Absent::Null), field("streamReference", &R::stream_reference),
      field("favorite", &R::favorite), field("ppv", &R::ppv));
};

template <>
struct RecordInfo<accounts::AccountChannelPage> {
  using R = accounts::AccountChannelPage;
  static constexpr std::string_view name = "AccountChannelPage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("accountRevision", &R::account_revision), field("mediaRevision", &R::media_revision),
      field("preferencesRevision", &R::preferences_revision),
      field("guideRevision", &R::guide_revision, Presence::Optional, Absent::Omit),
      field("queryVersion", &R::query_version), field("startIndex", &R::start_index),
      field("anchorIndex", &R::anchor_index, Presence::Optional, Absent::Null), field("total", &R::total),
      field("items", &R::items));
};

template <>
struct RecordInfo<accounts::CountryRequest> {
  using R = accounts::CountryRequest;
  static constexpr std::string_view name = "CountryRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedAccountRevision", &R::expected_account_revision),
      field("hideAdult", &R::hide_adult, Presence::Defaulted));
};

template <>
struct RecordInfo<accounts::CountryCount> {
  using R = accounts::CountryCount;
  static constexpr std::string_view name = "CountryCount";
  static constexpr auto members =
      std::make_tuple(field("code", &R::code, Presence::Optional, Absent::Null), field("count", &R::count));
};

template <>
struct RecordInfo<accounts::AccountCountries> {
  using R = accounts::AccountCountries;
  static constexpr std::string_view name = "AccountCountries";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("accountRevision", &R::account_revision), field("total", &R::total), field("countries", &R::countries));
};

}  // namespace zorvex::record
