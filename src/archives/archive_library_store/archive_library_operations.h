// How everything after start-up reaches "archive.sqlite3": one library operation per storage
// action, with its own lock, authority check and connection, closed before it returns.
//
// A read takes the lock shared, opens the file read-only and checks only that the library is
// the bound one. A write takes the lock exclusively, reconciles the two copies, runs its read
// phase under "PRAGMA query_only=ON;", refreshes the backup, verifies the primary before and
// after its action (whose own "BEGIN IMMEDIATE" transaction advances the namespace), and
// refreshes the backup again when the action changed the library; an action that leaves the
// library in a state a write must never cause answers "archive-library-repair-required".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "database/archive_binding.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"

namespace zorvex::archives {

// What the storage state holds for the library and hands to every operation: made once, by the
// start-up's final check (check_archive_authority_binding), and never changed afterwards.
struct ArchiveLibraryHandle {
  std::filesystem::path data_directory;
  Binding binding;  // the one the main database's binding row holds
};

// The handle as the ready storage keeps it.
struct StoredArchiveLibraryHandle final : database::BoundArchiveLibrary {
  explicit StoredArchiveLibraryHandle(ArchiveLibraryHandle value) : handle(std::move(value)) {}
  ArchiveLibraryHandle handle;
};

// The handle the start-up left in a ready storage. Errors: "archive-library-repair-required"
// when the state holds none (a state not made by the start-up with the real library).
Result<ArchiveLibraryHandle> ready_archive_library(const database::ReadyStorage& ready);

// The authority record must be "active" with the handle's binding; answers the library
// directory. Errors: "archive-library-repair-required", the record's codes.
Result<std::filesystem::path> check_archive_authority(const ArchiveLibraryHandle& handle);

// An open read operation: the shared lock and the read-only connection, bound-checked.
struct LibraryReadSession {
  ArchiveLibraryLock lock;
  database::Connection connection;
};
Result<LibraryReadSession> open_library_read(const ArchiveLibraryHandle& handle);

template <class T>
Result<T> archive_library_read(const ArchiveLibraryHandle& handle,
                               const std::function<Result<T>(database::Connection&)>& action) {
  auto session = open_library_read(handle);
  if (!session) return std::unexpected(session.error());
  return action(session->connection);
}

// An open write operation between its steps.
struct LibraryWriteSession {
  ArchiveLibraryLock lock;
  std::filesystem::path directory;
  ArchiveNamespaceState before;  // S0, the reconciled state
  database::Connection connection;
};
// Steps up to the read phase: check, exclusive lock, authority, reconcile, open, query_only on.
Result<LibraryWriteSession> open_library_write(const ArchiveLibraryHandle& handle, const LibraryCheck& check);
// query_only off again (its failure replaces the read phase's outcome).
Result<void> end_library_read_phase(LibraryWriteSession& session);
// Before the action: backup refreshed, the primary verified and unchanged since the reconcile.
Result<void> prepare_library_action(LibraryWriteSession& session, const LibraryCheck& check);
// After the action: no transaction left open, the primary verified, no counter gone back, the
// backup following it. Answers the action's failure only when it changed nothing.
Result<void> finish_library_action(LibraryWriteSession& session, const std::optional<Error>& action_failure);

// What a read phase decides: go on to the action, a ready answer, or (as the Result's error) a
// failure.
struct Proceed {};
template <class T>
using ReadPhaseOutcome = std::variant<Proceed, T>;

template <class T>
Result<T> archive_library_write(const ArchiveLibraryHandle& handle, const LibraryCheck& check,
                                const std::function<Result<ReadPhaseOutcome<T>>(database::Connection&)>& read_phase,
                                const std::function<Result<T>(database::Connection&, const LibraryCheck&)>& action) {
  auto session = open_library_write(handle, check);
  if (!session) return std::unexpected(session.error());
  auto decided = read_phase ? read_phase(session->connection) : Result<ReadPhaseOutcome<T>>(Proceed{});
  if (auto ended = end_library_read_phase(*session); !ended) return std::unexpected(ended.error());
  if (!decided) return std::unexpected(decided.error());
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto* ready = std::get_if<T>(&*decided)) return std::move(*ready);
  if (auto prepared = prepare_library_action(*session, check); !prepared) return std::unexpected(prepared.error());
  auto result = action(session->connection, check);
  const std::optional<Error> failure = result ? std::nullopt : std::optional<Error>(result.error());
  if (auto finished = finish_library_action(*session, failure); !finished) return std::unexpected(finished.error());
  return result;
}

}  // namespace zorvex::archives
