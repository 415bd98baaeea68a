/*
 * Carries out the steps that the read and write templates string together. A read is lock,
 * authority record, open, binding check. A write goes through open_library_write,
 * end_library_read_phase, prepare_library_action and finish_library_action in that order, and the
 * state kept in session.before links them: the later steps compare the library with it to tell
 * whether it moved, and in which direction.
 */
#include "archives/archive_library_store/archive_library_operations.h"

#include "archives/archive_library_store/archive_authority.h"
#include "archives/archive_library_store/archive_library_repair.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "database/archive_binding.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::Connection;

// Equal counters pass, since an action may change nothing. With a sequence of 4 before, 4 and 5
// are accepted and 3 is not; a different binding fails whatever the counters say.
bool not_behind(const ArchiveNamespaceState& after, const ArchiveNamespaceState& before) {
  return after.binding == before.binding && after.sequence >= before.sequence && after.epoch >= before.epoch &&
         after.catalog_revision >= before.catalog_revision && after.bookmark_revision >= before.bookmark_revision;
}

Result<ArchiveNamespaceState> refresh_backup(LibraryWriteSession& session, const LibraryCheck& check) {
  return restore_archive_copy(session.connection, session.directory / kArchiveBackupName, check);
}

}  // namespace

Result<ArchiveLibraryHandle> ready_archive_library(const database::ReadyStorage& ready) {
  // The cast gives null both for an empty pointer and for another kind of BoundArchiveLibrary, so
  // one test covers both.
  const auto* stored = dynamic_cast<const StoredArchiveLibraryHandle*>(ready.archive_library.get());
  if (!stored) return repair_required("the ready storage holds no archive library");
  return stored->handle;
}

Result<fs::path> check_archive_authority(const ArchiveLibraryHandle& handle) {
  auto record = read_archive_authority(handle.data_directory);
  if (!record) return std::unexpected(record.error());
  // Two levels: the Result holds a read failure, the optional inside it tells whether a record
  // exists.
  if (!*record) return repair_required("no authority record");
  if ((*record)->phase != WitnessPhase::active || (*record)->binding != handle.binding) {
    return repair_required("authority record not active for this library");
  }
  return archive_library_directory(handle.data_directory, false);
}

Result<LibraryReadSession> open_library_read(const ArchiveLibraryHandle& handle) {
  auto lock = lock_archive_library(handle.data_directory, LibraryAccess::Shared, kArchiveLockTimeout);
  if (!lock) return std::unexpected(lock.error());
  auto directory = check_archive_authority(handle);
  if (!directory) return std::unexpected(directory.error());
  auto connection = open_archive_library_connection(*directory / kArchiveDatabaseName, false, true);
  if (!connection) return std::unexpected(connection.error());
  auto state = read_archive_namespace(*connection);
  if (!state) return std::unexpected(state.error());
  // The record was compared above; this compares the binding stored in the database itself, which
  // catches a file brought in from another library.
  if (state->binding != handle.binding) return repair_required("library of another binding");
  // Members are destroyed in reverse order, so the connection closes before the lock is released.
  // Keep lock declared first.
  return LibraryReadSession{std::move(*lock), std::move(*connection)};
}

Result<LibraryWriteSession> open_library_write(const ArchiveLibraryHandle& handle, const LibraryCheck& check) {
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  auto lock = lock_archive_library(handle.data_directory, LibraryAccess::Exclusive, kArchiveLockTimeout, check);
  if (!lock) return std::unexpected(lock.error());
  auto directory = check_archive_authority(handle);
  if (!directory) return std::unexpected(directory.error());
  // Must run before the session's own connection is opened, as it may have to put a copy right.
  // Its result becomes the state that the later steps compare against.
  auto before = repair_archive_library(*directory, handle.binding, check);
  if (!before) return std::unexpected(before.error());
  auto connection = open_archive_library_connection(*directory / kArchiveDatabaseName, false, false);
  if (!connection) return std::unexpected(connection.error());
  if (auto set = connection->execute_batch("PRAGMA query_only=ON;"); !set) return library_failure(set.error());
  return LibraryWriteSession{std::move(*lock), std::move(*directory), std::move(*before), std::move(*connection)};
}

Result<void> end_library_read_phase(LibraryWriteSession& session) {
  if (auto set = session.connection.execute_batch("PRAGMA query_only=OFF;"); !set) return library_failure(set.error());
  return {};
}

Result<void> prepare_library_action(LibraryWriteSession& session, const LibraryCheck& check) {
  if (auto refreshed = refresh_backup(session, check); !refreshed) return std::unexpected(refreshed.error());
  if (auto go_on = run_check(check); !go_on) return go_on;
  auto verified = commit_archive_library(session.connection, check);
  if (!verified) return std::unexpected(verified.error());
  // The whole state is compared, so any difference since the reconcile stops the write before the
  // action runs.
  if (*verified != session.before) return fail("archive-revision-stale", "library changed since the reconcile");
  return {};
}

Result<void> finish_library_action(LibraryWriteSession& session, const std::optional<Error>& action_failure) {
  if (!session.connection.autocommit()) {
    // Undoes the unfinished work, yet the operation still fails: an action must end its own
    // transaction.
    session.connection.rollback_if_open();
    return repair_required("the action left a transaction open");
  }
  // The caller's check is left out from here on. The action may have committed, so a cancelled
  // caller must not cut short the verification or the backup refresh.
  auto after = commit_archive_library(session.connection, {});
  if (!after) return repair_required("verification after the write: " + after.error().code);
  if (!not_behind(*after, session.before)) return repair_required("the write moved the library backwards");
  // The refresh comes before the action's failure is looked at, so both copies agree even when an
  // error is returned.
  if (*after != session.before) {
    if (auto refreshed = refresh_backup(session, {}); !refreshed) {
      return repair_required("backup refresh after the write: " + refreshed.error().code);
    }
  }
  if (action_failure) {
    if (*after != session.before) return repair_required("a failed action changed the library");
    return std::unexpected(*action_failure);
  }
  return {};
}

}  // namespace zorvex::archives
