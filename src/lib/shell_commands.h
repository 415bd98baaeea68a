// The commands that the shell answers at once, on the thread that delivers them: the probes of
// optional scan features, the start-up diagnostics, cancellation, the close acknowledgement and
// forced exit, and the thin update commands. None adds a closing check of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::shell_commands {

void scan_batch_capabilities(shell::App& app, shell::CommandCall& call);
void scan_window_capabilities(shell::App& app, shell::CommandCall& call);
void scan_checkpoint_capabilities(shell::App& app, shell::CommandCall& call);
void scan_candidate_manifest_capabilities(shell::App& app, shell::CommandCall& call);
void scan_resume_capabilities(shell::App& app, shell::CommandCall& call);
void get_native_startup_milestones(shell::App& app, shell::CommandCall& call);
void get_native_root_selection_milestones(shell::App& app, shell::CommandCall& call);
void update_cancel(shell::App& app, shell::CommandCall& call);
void cancel_playlist(shell::App& app, shell::CommandCall& call);
void acknowledge_cleanup(shell::App& app, shell::CommandCall& call);
void force_exit(shell::App& app, shell::CommandCall& call);
void runtime_info(shell::App& app, shell::CommandCall& call);
void update_restart(shell::App& app, shell::CommandCall& call);
void nearby_status(shell::App& app, shell::CommandCall& call);
void nearby_stop(shell::App& app, shell::CommandCall& call);
void cast_cancel_discovery(shell::App& app, shell::CommandCall& call);
void favorites_status(shell::App& app, shell::CommandCall& call);
void favorites_approve(shell::App& app, shell::CommandCall& call);
void favorites_take(shell::App& app, shell::CommandCall& call);
void favorites_stop(shell::App& app, shell::CommandCall& call);
void cancel_catalog_query(shell::App& app, shell::CommandCall& call);
void query_cancellation_snapshot(shell::App& app, shell::CommandCall& call);
void account_playback_start_timing(shell::App& app, shell::CommandCall& call);
void archive_download_status(shell::App& app, shell::CommandCall& call);
void renderer_recovery_bootstrap(shell::App& app, shell::CommandCall& call);
void guide_file_append(shell::App& app, shell::CommandCall& call);
void guide_file_discard(shell::App& app, shell::CommandCall& call);

// The reply of scan_resume_capabilities for the versions the front end asked about.
std::string scan_resume_capabilities_reply(std::optional<std::uint8_t> window_version,
                                           std::optional<std::uint8_t> take_timing_version);

}  // namespace zorvex::shell_commands
