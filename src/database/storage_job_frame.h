// The frame every storage job follows around its one action on the blocking pool: the checks
// before the storage read lock, the lock itself, the storage generation compare, the checks
// again under the lock, the stored failure code, then the action with the ready storage. The
// shapes differ only in which checks they make:
//
//   request-bound       closing, cancellation; lock; closing, cancellation, readiness
//   work context        admission; lock; generation; admission (and once more before the
//                       action with final admission)
//   closing/cancel      closing, cancellation; lock; closing, cancellation
//   lock only           lock (and the generation when one was captured)
//
// The read lock is held from the lock step to the end of the action and released on every path.
// Every early answer is the check's own code, or "storage-lock", "scan-manifest-root-changed",
// or a copy of the stored failure code; nothing is written before the action runs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "common/cancellation.h"

namespace zorvex::database {

// Why an action may need the generation it ran under: owners pass it to their next step.
template <class T>
struct Generational {
  T value;
  std::uint64_t generation;
};

struct FrameChecks {
  InterruptCheck before_lock;                 // none: no check
  InterruptCheck under_lock;                  // none: no check
  std::optional<std::uint64_t> captured;      // none: no generation compare
};

// The common frame. `action(ready, generation)` returns a Result.
template <class Action>
auto run_storage_frame(StorageCell& cell, const FrameChecks& checks, Action&& action)
    -> decltype(action(std::declval<const ReadyStorage&>(), std::uint64_t{})) {
  if (checks.before_lock) {
    if (auto checked = checks.before_lock(); !checked) return std::unexpected(checked.error());
  }
  auto guard = cell.read_lock();
  if (!guard) return std::unexpected(guard.error());
  const CellContents& contents = **guard;
  if (checks.captured && *checks.captured != contents.generation) {
    return fail("scan-manifest-root-changed");
  }
  if (checks.under_lock) {
    if (auto checked = checks.under_lock(); !checked) return std::unexpected(checked.error());
  }
  if (!contents.state.is_ready()) return fail(contents.state.failure);
  return action(*contents.state.ready, contents.generation);
}

// Request-bound jobs: the closing flag and the request's cancellation, then readiness under
// the lock. A null registration is a request without id.
inline FrameChecks request_bound_checks(const std::atomic<bool>& closing,
                                        const std::atomic<bool>& ready,
                                        Poisonable<RequestRegistration>* registration) {
  InterruptCheck interrupt = [&closing, registration] {
    return check_closing_or_canceled(closing, registration);
  };
  InterruptCheck with_readiness = [interrupt, &ready]() -> Result<void> {
    if (auto checked = interrupt(); !checked) return checked;
    if (!ready.load()) return fail("storage-not-ready");
    return {};
  };
  return {interrupt, with_readiness, std::nullopt};
}

// Closing-and-cancellation jobs: the same check before and under the lock, no readiness.
inline FrameChecks interrupt_checks(InterruptCheck check) { return {check, check, std::nullopt}; }

// Work-context jobs: admission before the lock and again after the generation compare.
inline FrameChecks work_context_checks(RequestAdmission& context,
                                       std::optional<std::uint64_t> captured) {
  InterruptCheck admit = [&context] { return admit_request(context); };
  return {admit, admit, captured};
}

// The work-context shape with its final admission: the action receives the admission check to
// poll while it runs, and answers with the generation it ran under.
template <class T, class Action>
Result<Generational<T>> run_work_context_job(RequestAdmission& context,
                                             std::optional<std::uint64_t> captured,
                                             bool final_admission, Action&& action) {
  const InterruptCheck admit = [&context] { return admit_request(context); };
  return run_storage_frame(
      *context.storage, work_context_checks(context, captured),
      [&](const ReadyStorage& ready, std::uint64_t generation) -> Result<Generational<T>> {
        if (final_admission) {
          if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
        }
        auto result = action(ready, admit);
        if (!result) return std::unexpected(result.error());
        return Generational<T>{std::move(*result), generation};
      });
}

}  // namespace zorvex::database
