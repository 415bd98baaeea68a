// The candidate manifest commands: begin, append a page, seal, find, read a page. Each reads its
// {"request", "requestId"} arguments, registers the request id (cancellable through
// cancel_playlist) and runs its storage work on the blocking pool. Append, seal and read run in
// three steps: a storage step that checks and prepares, the data protection with no storage lock
// held, and a storage step that checks again (against the same storage generation) and writes
// or authenticates.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void begin_scan_candidate_manifest(shell::App& app, shell::CommandCall& call);
void append_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call);
void seal_scan_candidate_manifest(shell::App& app, shell::CommandCall& call);
void find_scan_candidate_manifest(shell::App& app, shell::CommandCall& call);
void read_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::scan_commands
