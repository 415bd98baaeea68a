// The platform's commands: the start-up milestone snapshots, the runtime info, the renderer
// recovery bootstrap, the update commands (check the release feed, cancel a download, ask for a
// restart), the program file's checksum, the event history, the playback trace and the VPN state.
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
void update_check(shell::App& app, shell::CommandCall& call);
// {version}: the checked release file fetched and verified, with "update-progress" events.
// Errors: "application-closing", "update-unavailable", "update-not-checked", "update-busy",
// those of platform::download_update.
void update_download(shell::App& app, shell::CommandCall& call);
// {version}: the downloaded file put in place of the program file. Errors:
// "application-closing", "update-unavailable", "update-not-downloaded", "update-file-missing",
// "update-digest-mismatch", those of platform::install_update.
void update_install(shell::App& app, shell::CommandCall& call);
// {target}: one of the support pages opened in the user's browser. Errors:
// "donation-target-refused", "application-closing", "donation-browser-unavailable".
void open_donation(shell::App& app, shell::CommandCall& call);
// Both answer null.
void update_cancel(shell::App& app, shell::CommandCall& call);
void update_restart(shell::App& app, shell::CommandCall& call);
// The running program file's SHA-256 and size, hashed on the blocking pool. Error:
// "identity-file-unavailable", also when the job is lost.
void app_checksum(shell::App& app, shell::CommandCall& call);
// {isTelevision, nativeEmbeddedPlayback}, both false on the desktop. Error: "application-closing".
void device_capabilities(shell::App& app, shell::CommandCall& call);

// The running copy's version, platform and build kind; answers at once.
void app_identity(shell::App& app, shell::CommandCall& call);

// The event history: one job each on the blocking pool while the application is not closing.
// Errors: "application-closing", "diagnostics-worker-failed", those of the store.
void read_diagnostic_events(shell::App& app, shell::CommandCall& call);
void append_diagnostic_event(shell::App& app, shell::CommandCall& call);
void clear_diagnostic_events(shell::App& app, shell::CommandCall& call);

// {request: {action, record?}}: the report for start, stop, read and clear, {active, recorded}
// for a record. Errors: "playback-trace-invalid", "application-closing", "playback-trace-worker",
// those of the store.
void playback_trace(shell::App& app, shell::CommandCall& call);
// There is no export destination on this platform: "playback-trace-export-unsupported" once the
// report could be read.
void export_playback_trace(shell::App& app, shell::CommandCall& call);

// {connected, name?}. Error: "vpn-status-failed".
void vpn_status(shell::App& app, shell::CommandCall& call);

// The station page (action, url, rect, viewport): the result record of the action. Errors:
// "invalid args …" from the argument reader, "web-page-invalid", "web-page-unavailable" for
// "open" (this build's window shells have no child page).
void web_page(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::platform_commands
