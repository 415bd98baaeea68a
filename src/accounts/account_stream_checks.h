// The account stream checks of a live account playback start, each in one read snapshot of
// "zorv.sqlite3": the authority check (the account's stored media authority still equals the one
// the playback start captured) and the stream runner (the expected revisions still hold and the
// stream reference resolves). What is fixed here is the order of the reads, the admission checks
// and the codes. The account media catalog's reads are handed in (account_catalog_owner.h,
// account_stream_resolution.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sensitive_string.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"

namespace zorvex::accounts {

// The stored authority of an account's media catalog.
struct AccountMediaAuthority {
  std::string secret_reference;
  std::string media_batch_id;
  std::string server_origin;
  std::int64_t account_revision = 0;
  std::int64_t media_revision = 0;
};

// The account media catalog's read of an account's authority, on the check's connection.
using LoadMediaAuthority = std::function<Result<AccountMediaAuthority>(
    database::Connection&, std::string_view account_id)>;

// "account-authority-account-changed" (revision, secret or origin differ),
// "account-authority-media-changed" (media revision or batch differ), or nullopt when equal.
std::optional<std::string> authority_change(const AccountMediaAuthority& loaded,
                                            const AccountMediaAuthority& expected);

// The account storage mapping: busy "sqlite-busy", locked "sqlite-locked", full
// "sqlite-storage-full", else "account-catalog-storage-failed".
Error account_catalog_storage_error(const database::SqliteFailure& failure);

// --- The authority check.

struct AuthorityCheckContext {
  database::InterruptCheck admission;
  std::string account_id;
  std::string stream_reference;
  AccountMediaAuthority expected;
  std::uint64_t generation = 0;
  std::string reason;                // written on a revocation
  bool authority_confirmed = false;  // set once the five fields matched
};

// The account media catalog's resolution of the context's stream reference.
using ResolveStreamReference = std::function<Result<void>(
    database::Connection&, std::string_view account_id, std::string_view stream_reference,
    std::uint64_t generation, const database::InterruptCheck& admission)>;

// The check itself, read-only with the given busy time-out (at most 2 s).
// Errors: opener codes, admission codes, "account-media-reference-revoked" (reason in the
// context), the reads' codes, the account storage mapping of BEGIN/COMMIT.
Result<void> check_account_authority(const database::ReadyStorage& storage,
                                     AuthorityCheckContext& context,
                                     const LoadMediaAuthority& load,
                                     const ResolveStreamReference& resolve,
                                     std::chrono::nanoseconds busy_timeout);

// One attempt on the writer lock: held → the check with `time_left` and its outcome (true);
// held by another writer → the check with a zero busy time-out, "sqlite-busy" answering false.
// No time left → "account-authority-read-admission-timeout" without opening anything.
// Errors: "storage-writer-lock" and the check's codes.
Result<bool> locked_account_authority_check(const database::ReadyStorage& storage,
                                            database::StorageWriterLock& writer,
                                            std::chrono::nanoseconds time_left,
                                            AuthorityCheckContext& context,
                                            const LoadMediaAuthority& load,
                                            const ResolveStreamReference& resolve);

// --- The stream runner.

struct StreamRequest {
  std::string account_id;
  std::string expected_account_revision;
  std::string expected_media_revision;
  // Set for the authority form: the authority the playback start captured.
  std::optional<AccountMediaAuthority> captured;
  database::InterruptCheck admission;
  // The playback request's secrets; each is wiped when the request is released, on every path.
  std::vector<SensitiveString> sensitive;
};

// "account-revision-conflict" / "account-media-revision-conflict" or success.
using MediaRevisionConflict = std::function<Result<void>(
    const AccountMediaAuthority&, std::string_view account_revision,
    std::string_view media_revision)>;

// Both runners of a live account stream start: resolution (no captured authority) and
// authority (captured authority compared first by revisions, then texts). `resolve` is the
// stream reference's resolution, bound by the caller. Errors: opener codes, admission codes,
// the reads' codes, "account-media-reference-revoked", the account storage mapping of
// BEGIN/COMMIT.
template <class Stream>
Result<Stream> run_account_stream(const database::ReadyStorage& storage,
                                  const StreamRequest& request, const LoadMediaAuthority& load,
                                  const MediaRevisionConflict& media_revision_conflict,
                                  const std::function<Result<Stream>(database::Connection&)>& resolve) {
  auto connection =
      database::open_main_database(storage.root.database(), true, database::kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (!request.captured) {
    if (auto admitted = database::ask_check(request.admission); !admitted) {
      return std::unexpected(admitted.error());
    }
  }
  auto snapshot = database::Transaction::begin(*connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(account_catalog_storage_error(snapshot.error()));
  auto loaded = load(*connection, request.account_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto conflict = media_revision_conflict(*loaded, request.expected_account_revision,
                                              request.expected_media_revision);
      !conflict) {
    return std::unexpected(conflict.error());
  }
  if (request.captured && authority_change(*loaded, *request.captured)) {
    return fail("account-media-reference-revoked");
  }
  auto stream = resolve(*connection);
  if (!stream) return stream;
  if (auto admitted = database::ask_check(request.admission); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(account_catalog_storage_error(committed.error()));
  }
  return stream;
}

}  // namespace zorvex::accounts
