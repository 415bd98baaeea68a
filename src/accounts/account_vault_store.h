// The account vault's tables in the main database and every statement that touches them:
//
//   account_vault_versions_v1  one row per identifier ever saved, never deleted: its revision
//                              only grows (after a removal: the last plus one, active 0), so a
//                              stale writer can never revive a removed account
//   account_vault_meta_v1      one row per existing account (at most 64): its descriptor and
//                              the `secret_ref` naming its secret file
//   account_vault_references_v1  references other areas issue under an account revision; every
//                              save and removal deletes the account's, revoking them
//
// The credentials never live here: `secret_ref` names the protected secret file
// (account_vault_secrets.h). Every step is a synchronous function over a connection the caller
// opened (read-only for the reads and guards, read-write for the writers, which run under the
// storage writer lock); each step that takes `admit` asks it at the points its comment names
// and stops with its code, rolling back an open transaction. Every database failure answers
// "account-storage-failed".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_records.h"
#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::size_t kMaxAccounts = 64;
// Largest size of a secret file (protected bytes).
inline constexpr std::uintmax_t kSecretFileBytes = 16384;

using AdmissionCheck = database::InterruptCheck;

// The check's verdict; an empty check admits.
Result<void> admitted(const AdmissionCheck& admit);

// Creates the three tables when missing, in one batch. Errors: "account-storage-failed".
Result<void> create_vault_tables(database::Connection& connection);

// Checks a save request against the stored state and answers the plan; writes no row (may
// create the tables). In order: admission; the metadata rule; the tables; the identity (a new
// account: fewer than 64 stored, else "account-limit", and a new identifier; an update: the id
// rule and an expected revision of 1..9223372036854775806, else "account-revision-invalid",
// the row ("account-removed" without one) at that revision ("account-revision-conflict");
// only one of id and revision: "account-revision-invalid"); the kind rules; the secret size
// rule; admission; a new secret reference ("account-random-unavailable").
Result<AccountSavePlan> prepare_account_save(database::Connection& connection, const Put& put,
                                             std::uint64_t storage_generation, const AdmissionCheck& admit);

struct UpsertOutcome {
  AccountDescriptor descriptor;                  // as stored
  std::optional<std::string> replaced_secret_ref;  // the previous secret file, for an update
};

// Stores a plan whose secret file is written. In order: admission; the plan's storage
// generation must be `storage_generation` ("account-storage-changed"); the secret file a
// regular file of 1 to 16,384 bytes ("account-vault-unavailable"); BEGIN IMMEDIATE; the
// decision (a new account: no meta row, no versions row, fewer than 64 accounts, else
// "account-limit"; an update: meta and versions rows at the expected revision; anything else
// "account-revision-conflict"); the versions row, the meta row, the account's references
// deleted; admission; COMMIT.
Result<UpsertOutcome> upsert_vault_account(database::Connection& connection, const AccountSavePlan& plan,
                                           std::uint64_t storage_generation, const AdmissionCheck& admit);

// Removes an account: admission; schema 1, the id rule and an expected revision of
// 1..9223372036854775806 ("account-reference-invalid"); the tables; BEGIN IMMEDIATE; the row
// ("account-removed") at that revision ("account-revision-conflict"); its references and meta
// row deleted, its versions row moved one revision on and made inactive; admission; COMMIT.
// Answers the removed row's secret_ref.
Result<std::string> delete_vault_account(database::Connection& connection, const Remove& remove,
                                         const AdmissionCheck& admit);

// The account's descriptor (requires_sign_in false), none without a row. A row whose revision
// is not positive or whose kind is not a wire name is a storage failure.
Result<std::optional<AccountDescriptor>> read_vault_account(database::Connection& connection,
                                                            std::string_view account_id);

// Whether account_vault_meta_v1 exists.
Result<bool> vault_table_exists(database::Connection& connection);

// Every account by name, then identifier (bytes); empty without the table. More than 64
// accounts: "account-limit"; a row that vanished between the id query and its read:
// "account-storage-failed".
Result<std::vector<AccountDescriptor>> list_vault_accounts(database::Connection& connection);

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
    if (!*account) return fail("account-storage-failed");
    accounts.push_back(std::move(**account));
  }
  return accounts;
}

struct SignInCheck {
  AccountDescriptor descriptor;
  std::uint64_t storage_generation = 0;
};

// The guard before an account's secret is read: admission; the id rule
// ("account-reference-invalid"); the table ("account-sign-in-required" without it); the row
// ("account-removed") at `expected_revision` ("account-revision-conflict"); admission.
Result<SignInCheck> require_account_signed_in(database::Connection& connection, std::string_view account_id,
                                              std::int64_t expected_revision, std::uint64_t storage_generation,
                                              const AdmissionCheck& admit);

// The guard after work with a read secret: admission; the same storage generation
// ("account-storage-changed"); the row ("account-removed") with the same revision, secret_ref,
// allow_http and server_origin ("account-revision-conflict"); admission.
Result<SignedInAccount> verify_account_unchanged(database::Connection& connection, SignedInAccount account,
                                                 std::uint64_t storage_generation, const AdmissionCheck& admit);

// Whether a meta row names `secret_ref`. Errors: "account-storage-failed".
Result<bool> secret_ref_in_use(database::Connection& connection, std::string_view secret_ref);

}  // namespace zorvex::accounts
