// The provider accounts' commands that answer at once: so far the timing of the last account
// playback start, for diagnostics.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// The timing record of the account playback proxy, or null before a start was timed.
void account_playback_start_timing(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
