// The page's two answers in the close protocol (request_exit itself is in close_sequence.h): the
// acknowledgement of "native-close-starting" that the close sequence waits for, and the forced
// exit the page offers when a close is blocked. Both answer at once.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::lifecycle {

// Arguments requestId, generation and result ("drained" or "failed"); answers null. Errors:
// "close-owner-lock" (also before setup registered the application state) and those of
// CloseOwner::apply_cleanup_ack.
void acknowledge_cleanup(shell::App& app, shell::CommandCall& call);

// Marks the application closing, so a storage choice or retry still running finds itself
// outdated, and exits with 0. Answers null, which may not reach the page before the process ends.
void force_exit(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::lifecycle
