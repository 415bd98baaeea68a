// The scan commit commands: commit_scan_batch ({"batch", "requestId"}), commit_scan_window
// ({"window", "requestId"}) and read_scan_commit_revisions ({"requestId"}). Each reads its
// arguments whole, registers the request id (cancellable through cancel_playlist) and runs one
// job on the blocking pool: the closing flag and the cancellation before and under the storage
// read lock, then readiness ("storage-not-ready") and the stored failure code. The commits then
// wait for the storage writer lock and run their storage step (scan/scan_commit_storage.h); the
// read asks closing and cancellation once more after it has read.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void commit_scan_batch(shell::App& app, shell::CommandCall& call);
void commit_scan_window(shell::App& app, shell::CommandCall& call);
void read_scan_commit_revisions(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::scan_commands
