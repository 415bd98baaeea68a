// The scan checkpoint commands: save a whole checkpoint, advance the stored one by a delta,
// discard it, read it back with its status, and read its progress counts. The three mutations
// share one body (apply_checkpoint_mutation): the closing flag, the optional request id
// (cancellable through cancel_playlist), the operation, then one storage job under the read and
// writer locks that runs the mutation inside the catalog apply's transaction.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void write_scan_checkpoint(shell::App& app, shell::CommandCall& call);
void advance_scan_checkpoint(shell::App& app, shell::CommandCall& call);
void discard_scan_checkpoint(shell::App& app, shell::CommandCall& call);
void read_scan_checkpoint(shell::App& app, shell::CommandCall& call);
void read_scan_checkpoint_summary(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::scan_commands
