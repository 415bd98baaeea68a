// The platform's commands: the start-up milestone snapshots, the runtime info, the renderer
// recovery bootstrap, the thin update commands (cancel a download, ask for a restart) and the
// program file's checksum. None adds a closing check of its own.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::platform_commands {

void get_native_startup_milestones(shell::App& app, shell::CommandCall& call);
void get_native_root_selection_milestones(shell::App& app, shell::CommandCall& call);
// The platform and the storage data mode. Errors: "storage-initializing" before setup registered
// the application state, else those of database::storage_runtime_info.
void runtime_info(shell::App& app, shell::CommandCall& call);
void renderer_recovery_bootstrap(shell::App& app, shell::CommandCall& call);
// Both answer null.
void update_cancel(shell::App& app, shell::CommandCall& call);
void update_restart(shell::App& app, shell::CommandCall& call);
// The running program file's SHA-256 and size, hashed on the blocking pool. Error:
// "identity-file-unavailable", also when the job is lost.
void app_checksum(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::platform_commands
