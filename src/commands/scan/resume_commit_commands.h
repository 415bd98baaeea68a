// The resume commands of the commit side: commit_scan_resume_candidates ({"request": Commit,
// "requestId"}) and read_scan_resume_publication_projection ({"request": Read, "requestId"}).
// Each registers its request id (cancellable through cancel_playlist) and runs its work as a
// task of its own; a lost task answers "scan-manifest-worker-failed".
//
// The commit checks the request, admits it, leases the open plan, reads the storage generation
// the plan was opened under and runs the plan's commit owner on the blocking pool under the
// storage read lock ("scan-manifest-root-changed" when storage moved on since the plan opened).
// The read admits the request and pages the plan's publication projection.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void commit_scan_resume_candidates(shell::App& app, shell::CommandCall& call);
void read_scan_resume_publication_projection(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::scan_commands
