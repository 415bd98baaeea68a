// The storage state cell and admission. All storage work of the process goes through one
// StorageCell: a poisonable reader-writer lock over the current storage state (a failure code
// such as "storage-initializing", or the ready storage root), a 64-bit generation that starts at
// 1 and only grows, and a start-up pending flag. Every blocking storage body reads it under the
// read lock; every command that touches storage first passes admit_request.
//
// Thread-safe. Lock order: an admission's own lock is released before the cell's lock is taken;
// the cell's lock is taken before the storage-location slot's. A poisoned cell lock answers
// "storage-lock" to every later user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/cancellation.h"
#include "common/poisonable.h"
#include "database/storage_root.h"

namespace zorvex::database {

class BoundArchiveLibrary;  // database/archive_binding.h

// A ready storage state: the checked root, the data mode text runtime info reports and the
// archive library the start-up bound (absent only where a test builds the state by hand). Caches
// that later owners keep per root join here.
struct ReadyStorage {
  StorageRoot root;
  std::string data_mode;
  std::shared_ptr<const BoundArchiveLibrary> archive_library;
};

// The storage state: a failure code, or the ready storage.
struct StorageState {
  std::string failure;                        // empty when ready
  std::shared_ptr<const ReadyStorage> ready;  // set exactly when failure is empty

  static StorageState failed(std::string code) { return {std::move(code), nullptr}; }
  static StorageState with(ReadyStorage ready) {
    return {{}, std::make_shared<const ReadyStorage>(std::move(ready))};
  }
  bool is_ready() const { return ready != nullptr; }
};

struct CellContents {
  StorageState state = StorageState::failed("storage-initializing");
  std::uint64_t generation = 1;
  bool startup_pending = true;
};

using StorageLocationSlot = Poisonable<StorageLocation>;

class StorageCell {
 public:
  using ReadGuard = Poisonable<CellContents>::SharedGuard;
  using WriteGuard = Poisonable<CellContents>::Guard;

  StorageCell() = default;
  // For tests and restores: a cell starting at a given generation.
  explicit StorageCell(CellContents contents) : lock_("storage-lock", std::move(contents)) {}

  // Read access, metered as readAdmission. Errors: "storage-lock".
  Result<ReadGuard> read_lock();
  // A new generation for a state replacement; the caller writes the state through the guard.
  // Metered as replacementAdmission. Errors: "storage-lock", "storage-generation-exhausted".
  Result<WriteGuard> begin_generation();
  // Unmetered exclusive access for the short replacements below.
  Result<WriteGuard> write_lock() { return lock_.lock(); }

 private:
  Poisonable<CellContents> lock_{"storage-lock"};
};

// Installs the start-up's state when `expected` is still the generation and start-up is still
// pending. Errors: "storage-lock", "application-closing" (closing; state kept),
// "storage-startup-obsolete". A state that cannot be installed is discarded.
Result<void> install_storage_state(StorageCell& cell, std::uint64_t expected, StorageState state,
                                   const std::atomic<bool>& closing);

// As install_storage_state, storing `location` into the slot first. A poisoned slot leaves it
// untouched, sets the state to "storage-lock" and clears pending. Errors: as above.
Result<void> install_startup_storage_state(StorageCell& cell, std::uint64_t expected,
                                           StorageState state, const std::atomic<bool>& closing,
                                           StorageLocation location, StorageLocationSlot& slot);

// Records a failed verification after maintenance. True when it was recorded (new generation,
// state "storage-maintenance-verification-failed"); false when the generation is stale or
// start-up is pending. Errors: "storage-lock", "storage-generation-exhausted".
Result<bool> storage_maintenance_outcome(StorageCell& cell, std::uint64_t expected);

// Runs `verify` on the ready root under the read lock; a failure whose generation is still
// current and that no earlier verification outweighs becomes the cell's state under a new
// generation. `verified` is the caller's job-wide flag, set once a verification succeeded.
// Errors: "storage-lock", "storage-initializing", the state's failure code, the verification's
// code, "storage-generation-exhausted".
template <class T>
using RootVerification = std::function<Result<T>(const ReadyStorage&)>;
Result<void> check_storage_revisions_erased(StorageCell& cell, std::atomic<bool>& verified,
                                            const RootVerification<void>& verify);
template <class T>
Result<T> check_storage_revisions(StorageCell& cell, std::atomic<bool>& verified,
                                  const RootVerification<T>& verify) {
  std::optional<T> value;
  auto checked = check_storage_revisions_erased(
      cell, verified, [&](const ReadyStorage& ready) -> Result<void> {
        auto result = verify(ready);
        if (!result) return std::unexpected(result.error());
        value = std::move(*result);
        return {};
      });
  if (!checked) return std::unexpected(checked.error());
  return std::move(*value);
}

// For the guide capture: "storage-not-ready" before start-up finished, the state's failure, or
// `read` on the ready root. Errors: "storage-lock" and the codes above.
Result<void> storage_not_ready_state_erased(StorageCell& cell, const std::atomic<bool>& ready_flag,
                                            const RootVerification<void>& read);

struct RuntimeInfo {
  std::string platform;  // "linux" in this build
  std::string data_mode;
};
// Errors: "storage-lock", or the state's failure code. Replied as a plain record; its JSON
// writer comes with the record framework.
Result<RuntimeInfo> storage_runtime_info(StorageCell& cell);

// Shared between a command and its storage job.
struct RequestAdmission {
  std::shared_ptr<StorageCell> storage;
  std::shared_ptr<std::atomic<bool>> storage_ready;
  std::shared_ptr<std::atomic<bool>> closing;
  Poisonable<RequestRegistration> registration{"request-lock"};
};

// The admission check, in this order: "application-closing" (closing flag), "request-lock"
// (the admission's poisoned lock), "canceled" (the cancellation fired or its sender dropped;
// the receiver is then removed so every later check also answers "canceled"),
// "storage-not-ready".
Result<void> admit_request(RequestAdmission& admission);

// "application-closing" once the closing flag is set.
Result<void> ensure_not_closing(const std::atomic<bool>& closing);

// "application-closing", then "canceled" when the registration's cancellation fired; a null
// registration is a request without id.
Result<void> check_closing_or_canceled(const std::atomic<bool>& closing,
                                       Poisonable<RequestRegistration>* registration);

// Runs `step`; its error is returned as is; success with `cancel` set gives "canceled".
Result<void> check_step_canceled(const std::function<Result<void>()>& step,
                                 const std::atomic<bool>& cancel);

}  // namespace zorvex::database
