/*
 * Admits, registers and cancels requests against the shared application state. A request enters an
 * operation, registers its id, then passes the admission check; the resulting admission keeps the
 * operation counted until its last holder lets go. Cancelling goes by id through up to three
 * registries, and marking the application closing makes later admissions fail.
 */
#include "commands/frame/native_state.h"

#include "guide/native_guide/native_guides.h"
#include "shell/shell.h"

namespace zorvex::command_frame {

using shell::OperationGuard;

Result<OperationGuard> enter_operation(NativeState& state) {
  return enter_operation(*state.operations, *state.closing);
}

Result<void> native_state_or_closing(shell::App& app, Poisonable<RequestRegistration>* registration) {
  const auto state = app.try_state<NativeState>();
  // Registered before the first command can arrive; without it the application is ending.
  if (!state) return fail("application-closing");
  return database::check_closing_or_canceled(*state->closing, registration);
}

Result<void> cancel_request(shell::App& app, NativeState& state, std::string_view id) {
  {
    // The inner block releases the request lock before the scan and guide cancellations run.
    auto registry = state.requests.lock();
    if (!registry) return std::unexpected(registry.error());
    if (auto canceled = cancel_request_id(**registry, id); !canceled) return canceled;
  }
  const auto resume = scan::cancel_scan_resume_request(*state.scan_resume_registry, id);
  // Starts as success, which stands when no guide state is registered. The scan result is kept
  // aside so that its failure does not skip the guide; if both fail, the scan's error is returned.
  Result<void> guide;
  if (const auto guides = app.try_state<guide::NativeGuides>()) guide = guide::cancel_guide_request(*guides, id);
  return resume ? guide : resume;
}

Result<RequestRegistration> register_request(NativeState& state, std::string_view id) {
  auto registry = state.requests.lock();
  if (!registry) return std::unexpected(registry.error());
  return register_request_id(**registry, id);
}

Result<std::shared_ptr<database::RequestAdmission>> begin_registered_request(shell::App& app, std::string_view id) {
  const auto state = app.try_state<NativeState>();
  if (!state) return fail("application-closing");
  auto operation = enter_operation(*state);
  if (!operation) return std::unexpected(operation.error());
  auto registration = register_request(*state, id);
  if (!registration) return std::unexpected(registration.error());
  // The command's operation counts for as long as its admission is held anywhere.
  struct Held {
    Held(NativeState& native, OperationGuard guard)
        : admission{native.storage, native.storage_ready, native.closing}, operation(std::move(guard)) {}
    database::RequestAdmission admission;
    OperationGuard operation;
  };
  auto held = std::make_shared<Held>(*state, std::move(*operation));
  // An aliasing pointer: callers see the admission but share ownership of the whole Held, so the
  // operation guard lives as long as they do.
  std::shared_ptr<database::RequestAdmission> admission(held, &held->admission);
  if (auto locked = admission->registration.lock()) **locked = std::move(*registration);
  // A refusal returns with held and admission as the last owners, so the Held and its operation
  // guard are destroyed on the way out.
  if (auto admitted = database::admit_request(*admission); !admitted) return std::unexpected(admitted.error());
  return admission;
}

bool request_admission_refused(database::RequestAdmission& admission) {
  return !database::admit_request(admission).has_value();
}

void mark_closing(NativeState& state) {
  state.closing->store(true);
  state.storage_choice->generation.fetch_add(1);
}

}  // namespace zorvex::command_frame
