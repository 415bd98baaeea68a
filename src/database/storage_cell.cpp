/*
 * Guards the storage state with a shared lock and a generation number. Readers use the state while
 * holding the lock, so it cannot be replaced under them. Work that outlasts a lock remembers the
 * generation it started from and names it when it reports back; if the number has moved on, its
 * result is not applied to the newer state. The functions at the end are the checks a request
 * passes, with closing tested before cancellation.
 */
#include "database/storage_cell.h"

#include <chrono>
#include <limits>

#include "common/cancellation.h"
#include "common/desktop_platform.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

// At this value another increment would wrap to 0 and let old generation numbers match again, so
// every increment here is refused first.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// Meters a lock wait from construction until the end of the operation, on every path.
using WaitMeter = ScopedTiming;

// Under the registration's lock: a fired (or abandoned) cancellation removes the receiver, so
// the answer stays "canceled" from then on. Errors: "request-lock", "canceled".
Result<void> observe_cancellation(Poisonable<RequestRegistration>& registration) {
  auto locked = registration.lock();
  if (!locked) return std::unexpected(locked.error());
  auto& receiver = (*locked)->receiver;
  // An earlier call already saw the cancellation and removed the receiver.
  if (!receiver) return fail("canceled");
  if (receiver->fired()) {
    receiver.reset();
    return fail("canceled");
  }
  return {};
}

// The caller must hold the write lock. The state is moved from only on success, so a refused
// install leaves the contents as they were.
Result<void> install_locked(CellContents& contents, std::uint64_t expected, StorageState& state,
                            const std::atomic<bool>& closing) {
  if (contents.generation != expected || !contents.startup_pending) {
    return fail("storage-startup-obsolete");
  }
  if (closing.load()) return fail("application-closing");
  contents.state = std::move(state);
  contents.startup_pending = false;
  return {};
}

}  // namespace

Result<StorageCell::ReadGuard> StorageCell::read_lock() {
  // The meter ends when this function returns, so it measures the wait for the lock and not the
  // time the guard is held.
  WaitMeter meter(TimingKind::ReadAdmission);
  return lock_.lock_shared();
}

Result<StorageCell::WriteGuard> StorageCell::begin_generation() {
  WaitMeter meter(TimingKind::ReplacementAdmission);
  auto guard = lock_.lock();
  if (!guard) return guard;
  if ((*guard)->generation == kLastGeneration) return fail("storage-generation-exhausted");
  // Raising the number and clearing the pending flag make a start-up still under way obsolete: its
  // install fails on either. The guard is returned still locked, so the caller can go on without a
  // gap.
  ++(*guard)->generation;
  (*guard)->startup_pending = false;
  return guard;
}

Result<void> install_storage_state(StorageCell& cell, std::uint64_t expected, StorageState state,
                                   const std::atomic<bool>& closing) {
  auto guard = cell.write_lock();
  if (!guard) return std::unexpected(guard.error());
  return install_locked(**guard, expected, state, closing);
}

Result<void> install_startup_storage_state(StorageCell& cell, std::uint64_t expected,
                                           StorageState state, const std::atomic<bool>& closing,
                                           StorageLocation location, StorageLocationSlot& slot) {
  auto guard = cell.write_lock();
  if (!guard) return std::unexpected(guard.error());
  auto& contents = **guard;
  // Checked before the slot is touched, so an obsolete start-up cannot overwrite the location of a
  // newer one.
  if (contents.generation != expected || !contents.startup_pending) {
    return fail("storage-startup-obsolete");
  }
  if (closing.load()) return fail("application-closing");
  // The slot's lock is taken while the cell's is held; taking them in the opposite order elsewhere
  // could deadlock.
  auto stored = slot.lock();
  if (!stored) {
    // Start-up ends as failed here, so later readers get an error and do not wait on a pending
    // state.
    contents.state = StorageState::failed("storage-lock");
    contents.startup_pending = false;
    return fail("storage-lock");
  }
  **stored = std::move(location);
  return install_locked(contents, expected, state, closing);
}

Result<bool> storage_maintenance_outcome(StorageCell& cell, std::uint64_t expected) {
  auto guard = cell.write_lock();
  if (!guard) return std::unexpected(guard.error());
  auto& contents = **guard;
  // False means that the outcome belongs to an older generation or that a start-up is pending, and
  // nothing was changed.
  if (contents.generation != expected || contents.startup_pending) return false;
  if (contents.generation == kLastGeneration) return fail("storage-generation-exhausted");
  ++contents.generation;
  contents.startup_pending = false;
  contents.state = StorageState::failed("storage-maintenance-verification-failed");
  return true;
}

Result<void> check_storage_revisions_erased(StorageCell& cell, std::atomic<bool>& verified,
                                            const RootVerification<void>& verify) {
  std::uint64_t captured = 0;
  Result<void> result;
  {
    auto guard = cell.read_lock();
    if (!guard) return std::unexpected(guard.error());
    if ((*guard)->startup_pending) return fail("storage-initializing");
    captured = (*guard)->generation;
    const auto& state = (*guard)->state;
    if (!state.is_ready()) {
      result = fail(state.failure);
    } else {
      result = verify(*state.ready);
      // Set while the shared lock is held, so a failing check that later gets the write lock sees
      // this success.
      if (result) verified.store(true);
    }
  }
  if (result) return result;
  // The shared lock was released above, so the state may have changed before this lock is granted.
  // The failure is recorded only if the generation is still the captured one and no check has
  // succeeded: captured 4 and now 5 leaves the new state alone. The caller gets the error in both
  // cases.
  auto guard = cell.write_lock();
  if (!guard) return std::unexpected(guard.error());
  auto& contents = **guard;
  if (contents.generation == captured && !verified.load()) {
    if (contents.generation == kLastGeneration) return fail("storage-generation-exhausted");
    ++contents.generation;
    contents.state = StorageState::failed(result.error().code);
  }
  return result;
}

Result<void> storage_not_ready_state_erased(StorageCell& cell, const std::atomic<bool>& ready_flag,
                                            const RootVerification<void>& read) {
  auto guard = cell.read_lock();
  if (!guard) return std::unexpected(guard.error());
  // Tested before the state, so a cleared flag hides the state's own failure code.
  if (!ready_flag.load()) return fail("storage-not-ready");
  const auto& state = (*guard)->state;
  if (!state.is_ready()) return fail(state.failure);
  return read(*state.ready);
}

Result<RuntimeInfo> storage_runtime_info(StorageCell& cell) {
  auto guard = cell.read_lock();
  if (!guard) return std::unexpected(guard.error());
  const auto& state = (*guard)->state;
  if (!state.is_ready()) return fail(state.failure);
  return RuntimeInfo{std::string(kDesktopPlatform), state.ready->data_mode};
}

Result<void> admit_request(RequestAdmission& admission) {
  // The order decides the answer when several apply: closing, then canceled, then not ready.
  if (admission.closing->load()) return fail("application-closing");
  if (auto observed = observe_cancellation(admission.registration); !observed) return observed;
  if (!admission.storage_ready->load()) return fail("storage-not-ready");
  return {};
}

Result<void> ensure_not_closing(const std::atomic<bool>& closing) {
  if (closing.load()) return fail("application-closing");
  return {};
}

Result<void> check_closing_or_canceled(const std::atomic<bool>& closing,
                                       Poisonable<RequestRegistration>* registration) {
  if (closing.load()) return fail("application-closing");
  // Without a registration there is nothing to cancel, and only closing is tested.
  if (registration) return observe_cancellation(*registration);
  return {};
}

Result<void> check_step_canceled(const std::function<Result<void>()>& step,
                                 const std::atomic<bool>& cancel) {
  // The step's own error wins over a cancellation, but a step that succeeded is still answered
  // with "canceled" if the flag was set meanwhile.
  if (auto done = step(); !done) return done;
  if (cancel.load()) return fail("canceled");
  return {};
}

}  // namespace zorvex::database
