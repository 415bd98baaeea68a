// On-demand titles of a player_api account: films ("movies") and series, asked of the provider
// per request and never stored. This header holds the requests the three on-demand commands
// read, the answers they write, and what those commands and the on-demand playback share:
//
//   parse_account_reference   the account reference every request carries
//   is_vod_id                 the form of every provider id a request names or a reply holds
//   require_xtream_login      the provider login of an account (a playlist account's "get.php"
//                             address counts as one)
//   player_api_url            one player_api.php request under a deadline and a 48 MiB limit
//   vod_stream_url            the address of a film's or an episode's file, for the playback
//   parse_vod_* / parse_series_info   the readers of the provider's replies (account_vod_replies.cpp)
//
// Loading the account (the vault row checked twice around its secret) is the commands' own
// (commands/accounts/account_vod_commands.h): it runs storage jobs. Everything here is a pure
// function except `player_api_url`, which runs on the io threads like every account request
// (account_http.h). Credentials, addresses and reply bodies are zeroed when dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_http.h"
#include "accounts/account_records.h"
#include "accounts/secret_fragments.h"
#include "common/error.h"
#include "common/record.h"
#include "common/sensitive_string.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "shell/runtime.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kVodReplyLimit = 50'331'648;  // 48 MiB per provider reply
inline constexpr std::chrono::milliseconds kVodListTime{30000};     // lists and series episodes
inline constexpr std::chrono::milliseconds kVodDetailsTime{15000};  // details
inline constexpr std::size_t kVodCategoryLimit = 5000;
inline constexpr std::size_t kVodTitleLimit = 20000;
inline constexpr std::size_t kVodEpisodeLimit = 5000;
inline constexpr std::size_t kVodProseBytes = 4096;  // a plot
inline constexpr std::size_t kVodImageBytes = 2048;  // a poster or backdrop address as sent

enum class VodSection : std::uint8_t { Movies, Series };
enum class VodKind : std::uint8_t { Movie, Episode };

// The `request` of account_vod_list: a section's categories without `category_id`, the titles
// of that category with it.
struct VodListRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_revision;
  VodSection section = VodSection::Movies;
  std::optional<std::string> category_id;
};

// The `request` of account_vod_details.
struct VodDetailsRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_revision;
  VodSection section = VodSection::Movies;
  std::string item_id;
};

// The `request` of account_series_info.
struct VodSeriesRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_revision;
  std::string series_id;
};

struct VodCategory {
  std::string id;
  std::string name;
  friend bool operator==(const VodCategory&, const VodCategory&) = default;
};

struct VodItem {
  std::string id;  // "stream_id" of a film, "series_id" of a series
  std::string name;
  std::optional<std::string> year;       // 4 digits
  std::optional<std::string> rating;     // digits and ".", not "0"
  std::optional<std::string> poster;     // an https address
  std::optional<std::string> extension;  // films only
  friend bool operator==(const VodItem&, const VodItem&) = default;
};

// The answer of account_vod_list: categories without a category asked, items with one.
struct VodList {
  std::uint8_t schema_version = 1;
  std::string account_id;
  AccountRevision revision;
  std::vector<VodCategory> categories;
  std::vector<VodItem> items;
  std::uint64_t skipped = 0;
};

struct VodDetails {
  std::optional<std::string> plot;
  std::optional<std::string> genre;
  std::optional<std::string> director;
  std::optional<std::string> cast;
  std::optional<std::string> year;
  std::optional<std::uint32_t> duration_seconds;  // 1 to 86,400
  std::optional<std::string> backdrop;
  friend bool operator==(const VodDetails&, const VodDetails&) = default;
};

// The answer of account_vod_details.
struct VodDetailsResult {
  std::uint8_t schema_version = 1;
  std::string account_id;
  AccountRevision revision;
  std::string item_id;
  VodDetails details;
};

struct SeriesEpisode {
  std::string id;
  std::uint32_t season = 0;
  std::uint32_t episode = 0;
  std::string title;
  std::optional<std::string> extension;
  std::optional<std::uint32_t> duration_seconds;  // 0 to 86,400
  friend bool operator==(const SeriesEpisode&, const SeriesEpisode&) = default;
};

// The answer of account_series_info: episodes by season, then episode.
struct SeriesInfo {
  std::uint8_t schema_version = 1;
  std::string account_id;
  AccountRevision revision;
  std::vector<SeriesEpisode> episodes;
  std::uint64_t skipped = 0;
};

// The account one on-demand request loaded: its vault row, the storage generation it was read
// under, and its credentials (wiped when dropped).
using VodAccountAccess = SignedInAccount;

// The provider login of an account; every text is a credential.
struct XtreamLogin {
  SensitiveString server_base;
  SensitiveString username;
  SensitiveString password;
};

// A provider request: "action" and further query pairs in order (the first "action" pair is the
// action, sent after the login).
using VodQuery = std::vector<std::pair<std::string, std::string>>;

// Tests shorten the deadlines and route the network; production leaves them as they are.
struct VodRequestSettings {
  std::chrono::milliseconds list_time = kVodListTime;
  std::chrono::milliseconds details_time = kVodDetailsTime;
  AccountNetwork network;
};

// The check long blocking work of a request runs between its steps: `admit_request` on the
// context it holds (its refusals).
database::InterruptCheck admission_probe(std::shared_ptr<database::RequestAdmission> context);

// The check storage jobs of other subsystems take for a request: "application-closing" once the
// closing flag is set, then "canceled" when its cancellation fired or its channel is gone; no
// storage readiness.
database::InterruptCheck closing_probe(std::shared_ptr<database::RequestAdmission> context);

// Schema version 1, an account id of 32 lower-case hexadecimal digits and a revision of 1 to 19
// ASCII digits without a leading zero ("account-reference-invalid"), at most
// 9223372036854775807 ("account-revision-invalid"). Answers the revision.
Result<std::int64_t> parse_account_reference(std::uint8_t schema_version, std::string_view account_id,
                                             std::string_view expected_revision);

// 1 to 32 ASCII digits, leading zeros allowed.
bool is_vod_id(std::string_view text);

// The login of a player_api account as stored; for a playlist account, the login in the query
// ("username" and "password", the last pair of each name) of an address whose path ends in
// "/get.php" in any letter case, with the address's origin and the root path as server base.
// Errors: "account-vod-unavailable" (no such address, or a user name or password missing or
// empty).
Result<XtreamLogin> require_xtream_login(const Secret& secret);

// The player_api.php address of `query` inside the login's server base, with the form-encoded
// "username", "password", the action and the further pairs, in that order. Errors: those of
// `require_xtream_login`, "account-server-base-invalid" (a base with a query) and the address
// codes of `check_account_address` against the account's origin, for the base and the result.
Result<SensitiveString> vod_player_api_address(const VodAccountAccess& access, const VodQuery& query);

// Fetches `vod_player_api_address` with `fetch_account_bytes` (limit kVodReplyLimit) under
// `deadline`: the whole body, or its codes ("account-timeout", "account-response-too-large",
// "account-authentication-refused", the admission's codes between the fetch's stages, ...).
boost::asio::awaitable<Result<ZeroisingBytes>> player_api_url(shell::Runtime& runtime, const VodAccountAccess& access,
                                                              AccountClock::time_point deadline,
                                                              std::shared_ptr<database::RequestAdmission> context,
                                                              const VodQuery& query, AccountNetwork network = {});

// The file address of a film or an episode: the server base's origin and path (query dropped,
// trailing "/" removed), then "movie" or "series", the user name, the password and
// "<id>.<extension>", each of the last three one percent-encoded segment. Errors:
// "account-vod-reference-invalid" (`id` not an on-demand id, or `extension` not exactly one of
// the eleven lower-case container extensions), "account-vod-unavailable", "account-login-path-
// invalid" (a user name or password of "." or ".."), and the codes of `check_account_address`.
// The address carries the login: hand it only to the playback proxy.
Result<SensitiveString> vod_stream_url(const VodAccountAccess& access, VodKind kind, std::string_view id,
                                       std::string_view extension);

// The replies, read in memory. Unusable entries are skipped and counted, unusable fields left
// out; provider texts containing a fragment never pass. Errors: "account-vod-invalid" (not
// JSON, or a list's top level a boolean, number or text) and "account-vod-too-large" (more than
// 5,000 categories, 20,000 titles, or an episode element after 5,000 accepted).
struct ParsedVodCategories {
  std::vector<VodCategory> categories;
  std::uint64_t skipped = 0;
};
Result<ParsedVodCategories> parse_vod_categories(std::string_view body, const SecretFragments& fragments);

struct ParsedVodItems {
  std::vector<VodItem> items;
  std::uint64_t skipped = 0;
};
Result<ParsedVodItems> parse_vod_stream_entry(std::string_view body, bool series, const SecretFragments& fragments);

// Any top-level JSON value: without an "info" object the details are empty.
Result<VodDetails> parse_vod_info(std::string_view body, bool series, const SecretFragments& fragments);

struct ParsedSeriesEpisodes {
  std::vector<SeriesEpisode> episodes;  // sorted by season, then episode, stable
  std::uint64_t skipped = 0;            // episodes and season groups left out
};
Result<ParsedSeriesEpisodes> parse_series_info(std::string_view body, const SecretFragments& fragments);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct EnumInfo<accounts::VodSection> {
  static constexpr std::array<std::pair<accounts::VodSection, std::string_view>, 2> spellings{{
      {accounts::VodSection::Movies, "movies"},
      {accounts::VodSection::Series, "series"},
  }};
};

template <>
struct RecordInfo<accounts::VodListRequest> {
  using R = accounts::VodListRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedRevision", &R::expected_revision), field("section", &R::section),
      field("categoryId", &R::category_id));
};

template <>
struct RecordInfo<accounts::VodDetailsRequest> {
  using R = accounts::VodDetailsRequest;
  static constexpr std::string_view name = "DetailsRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedRevision", &R::expected_revision), field("section", &R::section), field("itemId", &R::item_id));
};

template <>
struct RecordInfo<accounts::VodSeriesRequest> {
  using R = accounts::VodSeriesRequest;
  static constexpr std::string_view name = "SeriesRequest";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
                      field("expectedRevision", &R::expected_revision), field("seriesId", &R::series_id));
};

template <>
struct RecordInfo<accounts::VodCategory> {
  using R = accounts::VodCategory;
  static constexpr std::string_view name = "VodCategory";
  static constexpr auto members = std::make_tuple(field("id", &R::id), field("name", &R::name));
};

template <>
struct RecordInfo<accounts::VodItem> {
  using R = accounts::VodItem;
  static constexpr std::string_view name = "VodItem";
  static constexpr auto members =
      std::make_tuple(field("id", &R::id), field("name", &R::name), field("year", &R::year),
                      field("rating", &R::rating), field("poster", &R::poster), field("extension", &R::extension));
};

template <>
struct RecordInfo<accounts::VodList> {
  using R = accounts::VodList;
  static constexpr std::string_view name = "VodList";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id), field("revision", &R::revision),
      field("categories", &R::categories), field("items", &R::items), field("skipped", &R::skipped));
};

template <>
struct RecordInfo<accounts::VodDetails> {
  using R = accounts::VodDetails;
  static constexpr std::string_view name = "VodDetails";
  static constexpr auto members =
      std::make_tuple(field("plot", &R::plot), field("genre", &R::genre), field("director", &R::director),
                      field("cast", &R::cast), field("year", &R::year),
                      field("durationSeconds", &R::duration_seconds), field("backdrop", &R::backdrop));
};

template <>
struct RecordInfo<accounts::VodDetailsResult> {
  using R = accounts::VodDetailsResult;
  static constexpr std::string_view name = "VodDetailsResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id), field("revision", &R::revision),
      field("itemId", &R::item_id), field("details", &R::details));
};

template <>
struct RecordInfo<accounts::SeriesEpisode> {
  using R = accounts::SeriesEpisode;
  static constexpr std::string_view name = "SeriesEpisode";
  static constexpr auto members =
      std::make_tuple(field("id", &R::id), field("season", &R::season), field("episode", &R::episode),
                      field("title", &R::title), field("extension", &R::extension),
                      field("durationSeconds", &R::duration_seconds));
};

template <>
struct RecordInfo<accounts::SeriesInfo> {
  using R = accounts::SeriesInfo;
  static constexpr std::string_view name = "SeriesInfo";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id), field("revision", &R::revision),
      field("episodes", &R::episodes), field("skipped", &R::skipped));
};

}  // namespace zorvex::record
