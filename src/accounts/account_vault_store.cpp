#include "accounts/account_vault_store.h"

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {

Result<std::optional<VaultAccount>> read_vault_account(database::Connection& connection,
                                                       std::string_view account_id) {
  auto row = database::query_row<std::string, std::string, std::string, std::optional<std::string>,
                                 bool, std::int64_t, std::string>(
      connection,
      "SELECT id,name,kind,server_origin,allow_http,revision,secret_ref FROM "
      "account_vault_meta_v1 WHERE id=?1",
      {account_id});
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) {
      return std::optional<VaultAccount>{};
    }
    return std::unexpected(database::map_storage_error(row.error(), "account-storage-failed"));
  }
  auto& [id, name, kind, server_origin, allow_http, revision, secret_ref] = *row;
  return VaultAccount{
      std::move(id), std::move(name), std::move(kind),      std::move(server_origin),
      allow_http,    revision,        std::move(secret_ref)};
}

}  // namespace zorvex::accounts
