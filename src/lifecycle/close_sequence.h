// Closing the application: a protocol with the front end, not an exit call. A close request
// (request_exit, or the window's close button) starts or joins an attempt of the close owner;
// the close sequence then tells the page to clean up ("native-close-starting") and waits for its
// acknowledgement, refuses new work, cancels the registered requests, stops the native owners
// in a task of its own, drains in-flight work and exits with 0 - or reports the close blocked
// ("native-close-blocked") so the user can retry or force the exit. Every step is reported as
// "native-close-progress".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "common/error.h"
#include "platform/close_owner.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::lifecycle {

struct CloseLimits {
  std::chrono::milliseconds observation{5000};         // one request_exit call watches this long
  std::chrono::milliseconds acknowledgement{120000};   // before the native owners are stopped anyway
  std::chrono::milliseconds storage_choice_idle{3000};  // a busy storage choice may hold the stop
};

// What asked to close. A signal's close that no page hears (the headless bridge with no page
// open) cannot be acknowledged by anyone: its front-end half counts as settled, the native side
// stops as after an acknowledgement, and the application exits with 0. A window's close (the
// close button, request_exit) that no page hears is blocked with "cleanup-event-unavailable".
// A signal's close also reports its outcome on stderr, one "[Zorv close]" line.
enum class CloseTrigger { Window, Signal };

// The body of request_exit (and of the window's close request). Success when the observed
// attempt ended without error; else its code, or "cleanup-stop-timeout" when it was still running
// after the observation limit (the attempt goes on). `trigger` applies to an attempt this call
// creates; joining a running one keeps that one's.
boost::asio::awaitable<Result<void>> request_close(shell::App& app, CloseLimits limits = {},
                                                   CloseTrigger trigger = CloseTrigger::Window);

// Command request_exit: spawns request_close and answers with its outcome.
void request_exit(shell::App& app, shell::CommandCall& call);

// Emits "native-close-progress" with the attempt's status (nothing when it is not current).
// Answers whether a page listened for it.
bool emit_close_progress(shell::App& app, const platform::CloseIdentity& identity);

}  // namespace zorvex::lifecycle
