// The storage commands: the recovery view's status, retry and directory choice, and the record
// store's reads and writes of the catalog and preferences records. Each handler admits its call,
// hands one job to the blocking pool and replies with its value or its code; a job that ends
// abnormally answers "storage-worker-failed".
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::storage_commands {

void storage_recovery_status(shell::App& app, shell::CommandCall& call);
void retry_storage(shell::App& app, shell::CommandCall& call);
void choose_storage_directory(shell::App& app, shell::CommandCall& call);
void read_record(shell::App& app, shell::CommandCall& call);
void read_record_pair(shell::App& app, shell::CommandCall& call);
void write_record(shell::App& app, shell::CommandCall& call);
void write_record_pair(shell::App& app, shell::CommandCall& call);
void write_record_receipt(shell::App& app, shell::CommandCall& call);
void read_guide_capture(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::storage_commands
