// The item file commands: the next page of one title's files read from the Internet Archive on
// an explicit user action, and the page of titles whose file listing is still being paged.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// Argument "request" (archives::FileStepRequest); answers the step result. Errors: the request
// frame's codes, those of archives::run_archive_item_files_step.
void archive_item_files_step(shell::App& app, shell::CommandCall& call);

// Argument "request" (archives::FileProgressQuery); answers the page of pending file pages.
// Errors: the request frame's codes, those of archives::query_archive_titles.
void archive_item_files_progress(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
