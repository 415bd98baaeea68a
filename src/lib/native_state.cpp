#include "lib/native_state.h"

#include "shell/shell.h"

namespace zorvex {

Result<OperationGuard> enter_operation(NativeState& state) {
  OperationGuard guard = state.operations->enter();
  if (state.closing->load()) return fail("application-closing");  // the guard ends, waking waiters
  return guard;
}

Result<void> native_state_or_closing(shell::App& app, Poisonable<RequestRegistration>* registration) {
  const auto state = app.try_state<NativeState>();
  // Registered before the first command can arrive; without it the application is ending.
  if (!state) return fail("application-closing");
  return database::check_closing_or_canceled(*state->closing, registration);
}

void mark_closing(NativeState& state) {
  state.closing->store(true);
  state.storage_choice->generation.fetch_add(1);
}

}  // namespace zorvex
