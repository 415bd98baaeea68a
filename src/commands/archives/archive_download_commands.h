// The download commands of the public archive: start one download (answered when it is committed
// or has failed, with "archive-download-progress" events meanwhile), list the saved downloads,
// remove one, and stop the running download. start, list and remove are cancellable requests
// (cancel_playlist with their requestId); stop counts itself without the closing check, so it
// also answers while the application closes.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

void start_archive_download(shell::App& app, shell::CommandCall& call);
void list_archive_downloads(shell::App& app, shell::CommandCall& call);
void remove_archive_download(shell::App& app, shell::CommandCall& call);
void stop_archive_downloads(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
