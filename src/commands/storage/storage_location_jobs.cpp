/*
 * Runs the two blocking jobs that can replace failed storage: trying the selected directory again
 * and moving to a new one. Both open the directory, verify its stored pair and put the result into
 * the shared storage cell, under a new generation. Retry begins its generation first and prepares
 * while holding the cell; the choice prepares first and takes the cell afterwards. Closing, a
 * moved choice generation and already working storage are tested along the way, and each of them
 * stops the replacement.
 */
#include "commands/storage/storage_location_jobs.h"

#include "database/bootstrap.h"
#include "catalog/record_store.h"
#include "commands/frame/native_state.h"
#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"

namespace zorvex::storage_commands {
namespace {

using database::StorageLocation;
using database::StorageState;

// The archive library is built for this one call and lives just as long as the preparation does.
Result<database::ReadyStorage> prepare(const StorageLocation& location) {
  archives::ArchiveLibrary library(location.directory);
  return database::prepare_storage_root(location, library, catalog::record_bootstrap_hooks());
}

// A context made at generation 4 is outdated as soon as the counter reads 5. Tests for inequality,
// so a change in either direction counts.
bool choice_outdated(const LocationJobContext& context) {
  return context.state.storage_choice->generation.load() != context.expected_choice_generation;
}

// After a successful preparation: closing and a moved choice generation still win.
Result<void> still_wanted(const LocationJobContext& context) {
  if (context.state.closing->load()) return fail("application-closing");
  if (choice_outdated(context)) return fail("storage-choice-canceled");
  return {};
}

// Returns the data mode and fills prepared on success alone. On an error prepared stays empty, so
// the caller must look at the result before using it.
Result<std::string> prepare_and_verify(const LocationJobContext& context,
                                       const StorageLocation& selection,
                                       std::optional<database::ReadyStorage>& prepared) {
  std::error_code error;
  // Applies to a directory known to have existed: its loss is reported and it is not created
  // again. An unknown one is left to the preparation. With the error code argument a failed lookup
  // counts as "not a directory" instead of throwing.
  if (selection.directory_present && !std::filesystem::is_directory(selection.directory, error)) {
    return fail("storage-choice-directory-unavailable");
  }
  auto ready = prepare(selection);
  if (!ready) return std::unexpected(ready.error());
  if (auto verified = catalog::verify_stored_pair(*ready); !verified) {
    return std::unexpected(verified.error());
  }
  // Asked again because preparation takes time, and closing or a new choice may have come in since
  // the first check.
  if (auto wanted = still_wanted(context); !wanted) return std::unexpected(wanted.error());
  // Copied before ready is moved from on the next line.
  std::string mode = ready->data_mode;
  prepared = std::move(*ready);
  return mode;
}

}  // namespace

Result<std::string> retry_storage_blocking(const LocationJobContext& context) {
  command_frame::NativeState& state = context.state;
  // Every retry starts a generation, refused or not: owners of the old one stop at their next step.
  auto cell = state.storage->begin_generation();
  if (!cell) return fail("storage-lock");
  if (state.closing->load()) return fail("application-closing");
  if (choice_outdated(context)) return fail("storage-choice-canceled");
  auto& contents = **cell;
  // Ready storage is verified in place. Whatever the outcome, its state in the cell is left as it
  // is.
  if (contents.state.is_ready()) {
    if (auto verified = catalog::verify_stored_pair(*contents.state.ready); !verified) {
      return std::unexpected(verified.error());
    }
    if (auto wanted = still_wanted(context); !wanted) return std::unexpected(wanted.error());
    return contents.state.ready->data_mode;
  }
  if (state.storage_ready->load()) return fail("storage-healthy-switch-refused");
  StorageLocation selection;
  // Copies the selection and lets go of its lock at the end of this if statement, so the lock is
  // not held during the preparation.
  if (auto slot = context.root.selection.lock()) {
    selection = **slot;
  } else {
    return std::unexpected(slot.error());
  }
  // A selection that already carries a failure is answered with it, and the cell keeps its earlier
  // state.
  if (selection.failure) return fail(*selection.failure);
  std::optional<database::ReadyStorage> prepared;
  auto outcome = prepare_and_verify(context, selection, prepared);
  if (!outcome) {
    // The new failure replaces the old one, so the recovery view shows the cause of the latest
    // attempt.
    contents.state = StorageState::failed(outcome.error().code);
    return outcome;
  }
  contents.state = StorageState::with(std::move(*prepared));
  return outcome;
}

Result<void> choose_storage_directory_blocking(const LocationJobContext& context,
                                               const std::string& path) {
  command_frame::NativeState& state = context.state;
  // Without usable bookmarks the choice could not be saved, so the job stops before it touches the
  // directory.
  if (!context.root.bookmarks) return std::unexpected(context.root.bookmarks.error());
  if (auto normal = database::normalize_storage_location(path); !normal) return normal;
  StorageLocation location;
  location.directory = path;
  location.mode = std::string(database::kModeExplicit);
  // Prepared and verified before any lock of the running storage is taken: a bad choice never
  // disturbs its readers.
  auto prepared = prepare(location);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto verified = catalog::verify_stored_pair(*prepared); !verified) {
    return std::unexpected(verified.error());
  }
  // From here on the cell and then the selection stay locked until the return, so state and
  // selection change together for anyone who takes these locks.
  auto cell = state.storage->begin_generation();
  if (!cell) return fail("storage-lock");
  auto slot = context.root.selection.lock();
  if (!slot) return fail("storage-lock");
  // Must come after the locks, as the preparation may have taken long. Closing is answered as a
  // canceled choice here, while retry has a code of its own for it.
  if (choice_outdated(context) || state.closing->load()) return fail("storage-choice-canceled");
  if (state.storage_ready->load() || (**cell).state.is_ready()) {
    return fail("storage-healthy-switch-refused");
  }
  // The choice is saved before it becomes active, so it is also the one found at the next start.
  if (auto saved = database::write_storage_bookmark(*context.root.bookmarks, path); !saved) {
    return saved;
  }
  (**cell).state = StorageState::with(std::move(*prepared));
  **slot = StorageLocation{std::nullopt, path, false, std::string(database::kModeExplicit), true, true};
  return {};
}

}  // namespace zorvex::storage_commands
