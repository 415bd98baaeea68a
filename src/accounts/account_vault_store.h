// Provider accounts as the vault stores them in the main database (account_vault_meta_v1):
// so far only the read of one account row, which the account listing runs for each listed id.
// The account's credentials never live here: `secret_ref` names the protected secret file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

struct VaultAccount {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> server_origin;
  bool allow_http = false;
  std::int64_t revision = 0;
  std::string secret_ref;

  friend bool operator==(const VaultAccount&, const VaultAccount&) = default;
};

// The account with id `account_id`; none when it has no row. Runs on the caller's connection.
// Errors: "sqlite-busy", "sqlite-storage-full", else "account-storage-failed" (a missing vault
// table included).
Result<std::optional<VaultAccount>> read_vault_account(database::Connection& connection,
                                                       std::string_view account_id);

}  // namespace zorvex::accounts
