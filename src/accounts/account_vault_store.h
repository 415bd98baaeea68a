// Provider accounts as the vault stores them in the main database (account_vault_meta_v1):
// so far the read of one account row, and the listing's read of every listed id.
// The account's credentials never live here: `secret_ref` names the protected secret file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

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

// Reads each listed account with `read_vault_account` (none when it has no row), in order.
// Errors: the reader's codes; "account-storage-failed" for an id without a row.
template <class Account>
Result<std::vector<Account>> read_listed_vault_accounts(
    database::Connection& connection, std::span<const std::string> account_ids,
    const std::function<Result<std::optional<Account>>(database::Connection&, std::string_view)>&
        read_vault_account) {
  std::vector<Account> accounts;
  accounts.reserve(account_ids.size());
  for (const auto& id : account_ids) {
    auto account = read_vault_account(connection, id);
    if (!account) return std::unexpected(account.error());
    if (!*account) return fail("account-storage-failed", id);
    accounts.push_back(std::move(**account));
  }
  return accounts;
}

}  // namespace zorvex::accounts
