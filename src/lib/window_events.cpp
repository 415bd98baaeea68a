#include "lib/window_events.h"

#include "lib/native_state.h"
#include "lifecycle/close_sequence.h"
#include "platform/windows_speech.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

boost::asio::awaitable<void> close_request(shell::App& app) {
  co_await lifecycle::request_close(app);  // the close protocol reports its own outcome
}

// From now on nothing new is admitted and every registered request observes its cancellation.
// The owners of sharing and casting join these steps as those subsystems are built.
void window_destroyed(shell::App& app) {
  const auto state = app.try_state<NativeState>();
  if (!state) return;
  mark_closing(*state);
  if (auto registry = state->requests.lock()) close_request_registry(**registry);
}

}  // namespace

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEvent::Kind::CloseRequested:
      event.prevent_close();
      shell::spawn_task(app.runtime(), "close-request", close_request(app));
      return;
    case shell::WindowEvent::Kind::Destroyed:
      window_destroyed(app);
      return;
    case shell::WindowEvent::Kind::Focused:
      if (event.focused()) return;
      if (const auto speech = app.try_state<platform::WindowsSpeech>()) speech->release_on_exit();
      return;
  }
}

}  // namespace zorvex
