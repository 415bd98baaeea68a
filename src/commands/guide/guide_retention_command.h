// The guide retention cleanup on demand: the page's guide maintenance loop calls it while guide
// sources exist, with a fresh request id each time, and cancels it with cancel_playlist when it
// abandons the call. A new call supersedes a cleanup still running.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// Argument requestId; answers {maintenance: {value, compaction, fatalVerification},
// rootGeneration, quarantined, quarantineError}. Errors: "application-closing",
// "guide-preview-busy" and the owner's codes, the request registry's, "canceled",
// "storage-not-ready", "scan-manifest-worker-failed", and those of
// guide::guide_retention_cleanup_work.
void guide_retention_cleanup(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
