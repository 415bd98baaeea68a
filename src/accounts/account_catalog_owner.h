// The authority of an account's stored media catalog: whether the catalog stored for an account
// still belongs to the account's current vault entry (same revision and secret reference, an
// active version row, a canonical server origin) and whether it is the one the caller last saw.
// Every read of the catalog loads it first, inside its own read transaction; multi-step
// operations compare two loads field by field. Also the plain channel listing of the catalog in
// channel-id order (list_iptv_account_channels), which never shows a stream address.
//
// The vault and catalog checks are shared by three readers that differ only in their storage
// code and in where the caller's expected revisions are compared (the catalog authority here,
// the channel query's authority, the preferences' account load), so each passes its own map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_media.h"
#include "accounts/account_stream_checks.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

// Turns a storage failure of one reader into its code.
using StorageErrorMap = Error (*)(const database::SqliteFailure&);

// The vault row of an account as the catalog readers check it.
struct VaultAuthorityRow {
  std::int64_t revision = 0;
  std::string secret_ref;
  std::string server_origin;
};

// A row of account_media_catalog_v1.
struct MediaCatalogRow {
  std::int64_t account_revision = 0;
  std::string secret_ref;
  std::string batch_id;
  std::int64_t revision = 0;
};

// "account-", the account id, "-" and exactly 64 lower-case hexadecimal digits.
bool is_account_channel_id(std::string_view id, std::string_view account_id);

// Whether the stored origin text is the canonical origin of an https address (or http when
// allowed) without credentials.
bool check_server_origin(std::string_view origin, bool allow_http);

// "SELECT EXISTS(...sqlite_master...)" for a table; storage failures through `map`.
Result<bool> catalog_table_exists(database::Connection& connection, std::string_view table, StorageErrorMap map);

// The account's catalog row, none without one. Storage failures are returned as they are.
database::SqlResult<std::optional<MediaCatalogRow>> read_account_media_catalog_row(database::Connection& connection,
                                                                                   std::string_view account_id);

// The vault checks: the vault table ("account-sign-in-required" without it), the row joined to
// its version ("account-removed" without one), a positive revision equal to the active
// version's and a well-formed secret reference ("account-sign-in-required"), the origin
// ("account-origin-refused").
Result<VaultAuthorityRow> read_vault_authority_row(database::Connection& connection, std::string_view account_id,
                                                   StorageErrorMap map);

// The catalog checks against a vault row: the catalog table and row
// ("account-media-not-collected"), bound to the vault's revision and secret
// ("account-media-reference-revoked"), a positive revision and a well-formed batch id
// (`invalid_code`).
Result<MediaCatalogRow> read_catalog_in_force(database::Connection& connection, std::string_view account_id,
                                              const VaultAuthorityRow& vault, StorageErrorMap map,
                                              std::string_view invalid_code);

// The account's media authority: read_vault_authority_row, then read_catalog_in_force with
// "account-media-invalid"; storage failures through account_catalog_storage_error.
Result<AccountMediaAuthority> load_account_media_authority(database::Connection& connection,
                                                           std::string_view account_id);

// The caller's revisions against a loaded authority, the account's first:
// "account-revision-invalid", "account-revision-conflict", "account-media-revision-conflict".
Result<void> media_revision_conflict(const AccountMediaAuthority& authority, std::string_view expected_account,
                                     std::optional<std::string_view> expected_media);

// --- The channel listing.

inline constexpr std::size_t kListPageLimit = 64;
inline constexpr std::size_t kListPageBytes = 1048576;

// The `request` of list_iptv_account_channels.
struct ListRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_account_revision;
  std::optional<std::string> expected_media_revision;
  std::string after_id;  // empty for the first page
  std::uint64_t limit = 0;
};

// One page of the listing, ascending by channel id.
struct AccountMediaPage {
  std::uint8_t schema_version = 1;
  std::string account_id;
  std::string account_revision;
  std::string media_revision;
  std::vector<AccountMediaEntry> channels;
  std::optional<std::string> next_after_id;  // the last id when more channels follow
};

// "account-catalog-request-invalid" (schema, account id, limit 1 to 64, an after-id of this
// account with an expected media revision), then "account-revision-invalid".
Result<void> check_list_request(const ListRequest& request);

// Up to `limit` entries of the catalog in force after `after_id`, by channel id.
// Errors: "account-media-invalid" (arguments), media storage codes.
Result<std::vector<AccountMediaEntry>> read_media_entries(database::Connection& connection,
                                                          std::string_view account_id, std::int64_t account_revision,
                                                          std::string_view after_id, std::size_t limit);

// One page in one deferred transaction on a read-only connection: the request check, the
// authority and the caller's revisions, the rows (in order, unique stream references, within
// 1,048,576 bytes of JSON: "account-catalog-page-too-large" when not even the first fits), a
// one-row look-ahead for `nextAfterId`. Admission before, per row and after.
Result<AccountMediaPage> read_account_media_page(database::Connection& connection, const ListRequest& request,
                                                 const AdmissionCheck& admit);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::ListRequest> {
  using R = accounts::ListRequest;
  static constexpr std::string_view name = "ListRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedAccountRevision", &R::expected_account_revision),
      field("expectedMediaRevision", &R::expected_media_revision), field("afterId", &R::after_id),
      field("limit", &R::limit));
};

template <>
struct RecordInfo<accounts::AccountMediaPage> {
  using R = accounts::AccountMediaPage;
  static constexpr std::string_view name = "AccountMediaPage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("accountRevision", &R::account_revision), field("mediaRevision", &R::media_revision),
      field("channels", &R::channels), field("nextAfterId", &R::next_after_id, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
