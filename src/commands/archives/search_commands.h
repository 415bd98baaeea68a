// The Internet Archive search of the archive library view: one search step (one result page
// fetched, its items inspected and the accepted titles stored with the search's progress), and
// the stored progress of a search read without searching.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// Argument "request" (archives::StepRequest); answers the step result. Errors:
// "archive-discovery-invalid", "archive-discovery-view-invalid", "archive-revision-invalid"
// before anything runs; the request frame's codes; those of archives::archive_search_work.
void archive_discover_step(shell::App& app, shell::CommandCall& call);

// Argument "request" (archives::ProgressQuery); answers the discovery progress summary. Errors:
// the request frame's codes, those of archives::read_archive_discovery_progress,
// "scan-manifest-worker-failed".
void archive_discovery_progress(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
