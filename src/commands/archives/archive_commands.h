// The public archive's commands that answer at once: so far the running download's status.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// The running download's progress, or null when none runs. Errors:
// "archive-download-owner-lock".
void archive_download_status(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
