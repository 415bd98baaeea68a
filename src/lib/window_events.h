// The one window-event handler: a close request becomes the close protocol (the window stays
// open meanwhile; a signal's close that no page hears stops the native side and exits), the window's destruction marks the application closing, and losing the focus
// cancels a speech recognition in progress.
#pragma once

namespace zorvex::shell {
class App;
class WindowEvent;
}  // namespace zorvex::shell

namespace zorvex {

void on_window_event(shell::App& app, shell::WindowEvent& event);

}  // namespace zorvex
