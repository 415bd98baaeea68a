// The bounded resume commands: open a plan over the stored checkpoint, take candidates, probe
// one, defer or release reservations, close the plan or clean up after an opening. Each reads
// its {"request", "requestId"} arguments (close_scan_resume_open only "openingRequestId"),
// registers the request id (cancellable through cancel_playlist) and runs its work as a task of
// the runtime; storage, data protection and network steps run on the blocking pool, each after
// a fresh admission check, and a lost step answers "scan-manifest-worker-failed".
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void open_scan_resume_plan(shell::App& app, shell::CommandCall& call);
void take_scan_resume_candidates(shell::App& app, shell::CommandCall& call);
void probe_scan_resume_candidate(shell::App& app, shell::CommandCall& call);
void defer_scan_resume_candidates(shell::App& app, shell::CommandCall& call);
void release_scan_resume_candidates(shell::App& app, shell::CommandCall& call);
void close_scan_resume_plan(shell::App& app, shell::CommandCall& call);
void close_scan_resume_open(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::scan_commands
