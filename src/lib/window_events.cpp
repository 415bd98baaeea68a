/*
 * Turns window events into shutdown and focus steps. A close request is held back and handed to
 * the close protocol as a task, while a destroyed window is torn down directly in the handler,
 * apart from casting, which finishes in a task of its own.
 */
#include "lib/window_events.h"

#include "commands/frame/native_state.h"
#include "lifecycle/close_sequence.h"
#include "platform/speech_recognition.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

// The trigger is copied into the coroutine, but `app` is only referenced and must outlive the
// task.
boost::asio::awaitable<void> close_request(shell::App& app, lifecycle::CloseTrigger trigger) {
  co_await lifecycle::request_close(app, {}, trigger);  // the close protocol reports its own outcome
}

// From now on nothing new is admitted and every registered request observes its cancellation;
// then the sharing owners stop. Each step runs when its state exists (setup may have failed early).
void window_destroyed(shell::App& app) {
  if (const auto state = app.try_state<command_frame::NativeState>()) {
    mark_closing(*state);
    // The registry is not owned here; lock() comes back empty once it is gone, and the step is
    // skipped.
    if (auto registry = state->requests.lock()) close_request_registry(**registry);
  }
  if (const auto nearby = app.try_state<sharing::nearby_download::NearbyOwner>()) {
    sharing::nearby_download::stop_nearby_share(*nearby);
  }
  if (const auto favorites = app.try_state<sharing::favorites::Owner>()) {
    sharing::favorites::stop_favorites_session(*favorites, std::nullopt);
  }
  if (auto casting = app.try_state<sharing::casting::CastingManager>()) {
    shell::spawn_task(app.runtime(), "cast-shutdown", sharing::casting::shutdown_casting(std::move(casting)));
  }
}

}  // namespace

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEvent::Kind::CloseRequested:
      // The handler returns without waiting for the protocol, so the default close must be stopped
      // here.
      event.prevent_close();
      shell::spawn_task(app.runtime(), "close-request",
                        close_request(app, event.by_signal() ? lifecycle::CloseTrigger::Signal
                                                             : lifecycle::CloseTrigger::Window));
      return;
    case shell::WindowEvent::Kind::Destroyed:
      window_destroyed(app);
      return;
    case shell::WindowEvent::Kind::Focused:
      if (event.label() != "main") return;
      if (const auto speech = app.try_state<platform::WindowsSpeech>()) {
        speech->set_main_focused(event.focused());
        // Both focus changes are recorded, but only a loss cancels speech.
        if (!event.focused()) speech->cancel_on_focus_loss();
      }
      return;
  }
}

}  // namespace zorvex
