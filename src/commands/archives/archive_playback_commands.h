// The archive playback commands: an archive file streamed (or removed when the archive proves it
// gone) and a downloaded file started through the loopback proxy, a session renewed and stopped,
// its bookmark read and saved, and the archive owner's jobs on the storage pool that they hand to the
// owner (the download store's proof of a file, and its re-read by the session's authority).
#pragma once

#include <memory>

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::database {
struct RequestAdmission;
}

namespace zorvex::command_frame {
struct NativeState;
}

namespace zorvex::archive_commands {

void start_archive_playback(shell::App& app, shell::CommandCall& call);
void start_archive_download_playback(shell::App& app, shell::CommandCall& call);
void renew_archive_playback(shell::App& app, shell::CommandCall& call);
void stop_archive_playback(shell::App& app, shell::CommandCall& call);
void read_archive_bookmark(shell::App& app, shell::CommandCall& call);
void save_archive_bookmark(shell::App& app, shell::CommandCall& call);

// The admission of the application state alone (closing, storage readiness), for checks that
// outlive the command that made them: the same storage under a cancellation that never fires.
std::shared_ptr<database::RequestAdmission> state_admission(const command_frame::NativeState& state);

}  // namespace zorvex::archive_commands
