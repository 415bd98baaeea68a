/*
 * Checks inside one read transaction that an account's stored authority still equals the captured
 * one and that its stream reference resolves. The authority is loaded and compared before the
 * reference is resolved, and the caller's context records how far the check came. The locked
 * variant wraps this check in a single attempt on the writer lock, which decides how long the
 * database may be waited for and whether a busy database is an error or a false answer.
 */
#include "accounts/account_stream_checks.h"

namespace zorvex::accounts {

using database::ask_check;

Error account_catalog_storage_error(const database::SqliteFailure& failure) {
  auto error = database::map_open_error(failure);
  // Just the general failure code is replaced; the more specific codes pass through unchanged.
  if (error.code == "sqlite-operation-failed") error.code = "account-catalog-storage-failed";
  return error;
}

std::optional<std::string> authority_change(const AccountMediaAuthority& loaded,
                                            const AccountMediaAuthority& expected) {
  // Account fields are compared first, so when both account and media have changed the account
  // reason is reported.
  if (loaded.account_revision != expected.account_revision ||
      loaded.secret_reference != expected.secret_reference ||
      loaded.server_origin != expected.server_origin) {
    return "account-authority-account-changed";
  }
  if (loaded.media_revision != expected.media_revision ||
      loaded.media_batch_id != expected.media_batch_id) {
    return "account-authority-media-changed";
  }
  return std::nullopt;
}

Result<void> check_account_authority(const database::ReadyStorage& storage,
                                     AuthorityCheckContext& context,
                                     const LoadMediaAuthority& load,
                                     const ResolveStreamReference& resolve,
                                     std::chrono::nanoseconds busy_timeout) {
  auto connection = database::open_database_checked(storage.root.database(), busy_timeout);
  if (!connection) return std::unexpected(connection.error());
  if (auto admitted = ask_check(context.admission); !admitted) return admitted;
  // A deferred transaction takes its snapshot at the first read, so the load fixes the state that
  // the resolution then sees too.
  auto snapshot = database::Transaction::begin(*connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(account_catalog_storage_error(snapshot.error()));
  auto loaded = load(*connection, context.account_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto change = authority_change(*loaded, context.expected)) {
    context.reason = *change;
    return fail("account-media-reference-revoked");
  }
  // Set before resolving, so after a failed resolution the flag still tells the caller that the
  // authority itself matched.
  context.authority_confirmed = true;
  if (auto resolved = resolve(*connection, context.account_id, context.stream_reference,
                              context.generation, context.admission);
      !resolved) {
    return resolved;
  }
  if (auto admitted = ask_check(context.admission); !admitted) return admitted;
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(account_catalog_storage_error(committed.error()));
  }
  return {};
}

Result<bool> locked_account_authority_check(const database::ReadyStorage& storage,
                                            database::StorageWriterLock& writer,
                                            std::chrono::nanoseconds time_left,
                                            AuthorityCheckContext& context,
                                            const LoadMediaAuthority& load,
                                            const ResolveStreamReference& resolve) {
  if (time_left <= std::chrono::nanoseconds::zero()) {
    return fail("account-authority-read-admission-timeout");
  }
  // An empty result means another writer holds the lock, while a filled one may still carry an
  // error. `attempt` stays in scope during the check, and in that branch "sqlite-busy" is returned
  // as an error, not as false.
  auto attempt = writer.try_lock();
  if (attempt) {
    if (!*attempt) return std::unexpected(attempt->error());
    auto checked = check_account_authority(storage, context, load, resolve, time_left);
    if (!checked) return std::unexpected(checked.error());
    return true;
  }
  auto checked =
      check_account_authority(storage, context, load, resolve, std::chrono::nanoseconds(0));
  if (!checked) {
    if (checked.error().code == "sqlite-busy") return false;
    return std::unexpected(checked.error());
  }
  return true;
}

}  // namespace zorvex::accounts
