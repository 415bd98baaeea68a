/*
 * Carries the steps the account commands share: admitting the vault directory, taking the account
 * gate, and signing in to a stored account. A sign-in checks the account in one database job,
 * reads its secret from the vault directory in a blocking job with no database connection of its
 * own, then checks in a second database job that the account is still the same. A failing step
 * ends the chain and its error reaches the caller unchanged.
 */
#include "commands/accounts/account_frame.h"

#include "accounts/account_vault_store.h"
#include "database/connections.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/storage_steps.h"

namespace zorvex::account_commands {
namespace detail {

// Opens the connection the job asks for and runs the step on it. Only the write path hands admit
// on; a read-only step has to consult it itself, as the sign-in checks below do by passing it
// along.
Result<void> with_vault_connection(const database::ReadyStorage& ready, const VaultJob& job,
                                   const database::InterruptCheck& admit,
                                   const std::function<Result<void>(database::Connection&)>& run) {
  const std::function<Result<void>()> open_and_run = [&]() -> Result<void> {
    if (job.read_write) return database::run_admitted_write<void>(ready, admit, run);
    auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
    if (!connection) return std::unexpected(connection.error());
    return run(*connection);
  };
  if (!job.writer_lock) return open_and_run();
  // The opening happens inside the lock too, so a read-only connection is closed again before the
  // lock is released.
  return database::locked<void>(database::process_storage_writer_lock(), open_and_run);
}

}  // namespace detail

Result<std::filesystem::path> admitted_vault_directory(const command_frame::RequestScope& scope) {
  auto directory = accounts::vault_directory(scope.app);
  if (!directory) return directory;
  // A request cancelled by now gets its cancellation error instead of a directory.
  if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
  return directory;
}

// The gate comes first and is tried, not waited for, so a second change is refused before it
// touches the vault directory. The permit moves into the answer: the caller has to keep the
// AccountChange for as long as the change runs.
Result<AccountChange> begin_account_change(const command_frame::RequestScope& scope) {
  auto permit = accounts::account_operation_gate().try_take();
  if (!permit) return std::unexpected(permit.error());
  auto directory = admitted_vault_directory(scope);
  if (!directory) return std::unexpected(directory.error());
  return AccountChange{std::move(*permit), std::move(*directory)};
}

accounts::ProtectBytes vault_protection() {
  return [](std::string_view entropy, std::span<const std::uint8_t> input, accounts::ProtectionDirection direction) {
    // This check admits every time, so a cancelled request does not stop a protection step through
    // it; callers check for cancellation around the step.
    const database::InterruptCheck always = [] { return Result<void>{}; };
    return scan::protection_step(always, entropy, input,
                                 direction == accounts::ProtectionDirection::Protect ? scan::ProtectDirection::Protect
                                                                                     : scan::ProtectDirection::Unprotect);
  };
}

namespace {

// The coroutines keep internal linkage: their frames hold the lambdas' types.
boost::asio::awaitable<Result<accounts::SignedInAccount>> recheck(const command_frame::RequestScope& scope,
                                                                  const accounts::SignedInAccount& account,
                                                                  std::optional<std::uint64_t> pinned) {
  auto verified = co_await vault_job<accounts::SignedInAccount>(
      scope, {.pinned = pinned},
      [&account](database::Connection& c, std::uint64_t generation, const database::InterruptCheck& admit) {
        return accounts::verify_account_unchanged(c, account, generation, admit);
      });
  if (!verified) co_return std::unexpected(verified.error());
  co_return std::move(verified->value);
}

// The first check yields what is needed to read the secret, and the recheck covers the time that
// read took, when a save or removal could have changed the account.
boost::asio::awaitable<Result<accounts::SignedInAccount>> sign_in(const command_frame::RequestScope& scope,
                                                                  const std::filesystem::path& dir,
                                                                  const std::string& account_id, std::int64_t expected,
                                                                  std::optional<std::uint64_t> pinned,
                                                                  RecheckPin recheck_pin) {
  auto checked = co_await vault_job<accounts::SignInCheck>(
      scope, {.pinned = pinned},
      [&account_id, expected](database::Connection& c, std::uint64_t generation,
                              const database::InterruptCheck& admit) {
        return accounts::require_account_signed_in(c, account_id, expected, generation, admit);
      });
  if (!checked) co_return std::unexpected(checked.error());
  // A request cancelled during the first check stops here, before the secret is read.
  if (auto ok = scope.interrupt(); !ok) co_return std::unexpected(ok.error());
  const accounts::SignInCheck& check = checked->value;
  const accounts::ProtectBytes protection = vault_protection();
  auto secret = co_await blocking_job<accounts::SignedInAccount>(
      scope, "account-vault-worker-failed",
      [&dir, &check, &protection] { return accounts::read_account_secret(dir, check, protection); });
  if (!secret) co_return std::unexpected(secret.error());
  // If the first check ran on generation 7 with no pin given, SignInGeneration pins the recheck to
  // 7; otherwise the recheck gets the caller's pin again, here none.
  const std::optional<std::uint64_t> second =
      recheck_pin == RecheckPin::SignInGeneration ? std::optional(checked->generation) : pinned;
  co_return co_await recheck(scope, *secret, second);
}

}  // namespace

// Not a coroutine itself: it passes its references on to one that starts only when awaited, so
// scope and account must outlive the returned awaitable. The same holds for signed_in_account and
// its references.
boost::asio::awaitable<Result<accounts::SignedInAccount>> recheck_account(const command_frame::RequestScope& scope,
                                                                          const accounts::SignedInAccount& account,
                                                                          std::optional<std::uint64_t> pinned) {
  return recheck(scope, account, pinned);
}

boost::asio::awaitable<Result<accounts::SignedInAccount>> signed_in_account(const command_frame::RequestScope& scope,
                                                                            const std::filesystem::path& dir,
                                                                            const std::string& account_id,
                                                                            std::int64_t expected,
                                                                            std::optional<std::uint64_t> pinned,
                                                                            RecheckPin recheck_pin) {
  return sign_in(scope, dir, account_id, expected, pinned, recheck_pin);
}

// Succeeds without doing anything when no stop is managed or its function is empty. The id is
// taken by value, so the coroutine owns it however late it is awaited.
boost::asio::awaitable<Result<void>> stop_account_playback(shell::App& app, std::string account_id) {
  const auto owner = app.try_state<accounts::AccountPlaybackStop>();
  if (!owner || !owner->stop) co_return Result<void>{};
  co_return co_await owner->stop(std::move(account_id));
}

}  // namespace zorvex::account_commands
