// Writer-lock operation runners: the writes of accounts, viewing settings and the guide each run
// through one small runner that opens its own read-write connection, passes the backup gate and
// runs exactly one write action of the owning area. The caller holds the storage writer lock
// (locked() below takes it); the runners add no transaction of their own.
#pragma once

#include <functional>
#include <optional>

#include "database/runners.h"
#include "database/storage_writer_lock.h"

namespace zorvex::database {

template <class T>
using WriteAction = std::function<Result<T>(Connection&)>;

// Takes the writer lock (waiting), runs `runner`, releases. Errors: "storage-writer-lock" (the
// runner does not run), else the runner's result unchanged.
template <class T>
Result<T> locked(StorageWriterLock& writer, const std::function<Result<T>()>& runner) {
  auto guard = writer.lock();
  if (!guard) return std::unexpected(guard.error());
  return runner();
}

// Plain runner: open read-write (2 s), the gate without a check, the action, close.
template <class T>
Result<T> run_plain_write(const ReadyStorage& storage, const WriteAction<T>& action) {
  auto connection = open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *connection, {});
      !gated) {
    return std::unexpected(gated.error());
  }
  return action(*connection);
}

// Runner with admission checks: check, open, the gate with the check, check, the action.
template <class T>
Result<T> run_admitted_write(const ReadyStorage& storage, const InterruptCheck& admission,
                             const WriteAction<T>& action) {
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  auto connection = open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto gated =
          backup_and_verify_database(storage.root.data_directory, *connection, admission);
      !gated) {
    return std::unexpected(gated.error());
  }
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  return action(*connection);
}

// What a two-phase runner's read step decided: an answer (nothing to store) or go on to write.
template <class T>
struct ReadDecision {
  std::optional<T> answer;
};

// Two-phase runner: check; a read step on a read-only connection; check; when the read step
// answered, that answer (no write connection, no backup); otherwise a write connection, the gate
// with the check, the check, and the write step.
template <class T>
Result<T> run_two_phase_write(const ReadyStorage& storage, const InterruptCheck& check,
                              const std::function<Result<ReadDecision<T>>(Connection&)>& read,
                              const WriteAction<T>& write) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  {
    auto reader = open_main_database(storage.root.database(), true, kBusySeconds);
    if (!reader) return std::unexpected(reader.error());
    auto decided = read(*reader);
    if (!decided) return std::unexpected(decided.error());
    if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
    if (decided->answer) return std::move(*decided->answer);
  }
  return run_admitted_write<T>(storage, check, write);
}

// The stored authority of an account's media catalog.
struct AccountMediaAuthority {
  std::string secret_reference;
  std::string media_batch_id;
  std::string server_origin;
  std::int64_t account_revision = 0;
  std::int64_t media_revision = 0;
};

// The account media store's reads, handed in by its owner.
struct AccountAuthorityActions {
  std::function<Result<AccountMediaAuthority>(Connection&, std::string_view account_id)> load;
  std::function<Result<void>(Connection&, std::string_view account_id,
                             std::string_view stream_reference, std::uint64_t generation,
                             const InterruptCheck& admission)>
      resolve;
};

struct AuthorityCheckContext {
  InterruptCheck admission;
  std::string account_id;
  std::string stream_reference;
  AccountMediaAuthority expected;
  std::uint64_t generation = 0;
  std::string reason;              // written on a revocation
  bool authority_confirmed = false;  // set once the five fields matched
};

// "account-authority-account-changed" (revision, secret or origin differ),
// "account-authority-media-changed" (media revision or batch differ), or nullopt when equal.
std::optional<std::string> authority_change(const AccountMediaAuthority& loaded,
                                            const AccountMediaAuthority& expected);

// The check itself, read-only with the given busy time-out (at most 2 s).
// Errors: opener codes, admission codes, "account-media-reference-revoked" (reason in the
// context), the actions' codes, the account storage mapping of BEGIN/COMMIT.
Result<void> check_account_authority(const ReadyStorage& storage, AuthorityCheckContext& context,
                                     const AccountAuthorityActions& actions,
                                     std::chrono::nanoseconds busy_timeout);

// One attempt on the writer lock: held → the check with `time_left` and its outcome (true);
// held by another writer → the check with a zero busy time-out, "sqlite-busy" answering false.
// No time left → "account-authority-read-admission-timeout" without opening anything.
// Errors: "storage-writer-lock" and the check's codes.
Result<bool> locked_account_authority_check(const ReadyStorage& storage, StorageWriterLock& writer,
                                            std::chrono::nanoseconds time_left,
                                            AuthorityCheckContext& context,
                                            const AccountAuthorityActions& actions);

// The account storage mapping: busy "sqlite-busy", locked "sqlite-locked", full
// "sqlite-storage-full", else "account-catalog-storage-failed".
Error account_catalog_storage_error(const SqliteFailure& failure);

}  // namespace zorvex::database
