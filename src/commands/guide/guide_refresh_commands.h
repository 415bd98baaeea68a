// The automatic guide refresh's commands: the plan of the sources that may be refreshed and when
// each is next due, and the refresh of one due source under a request id. The core keeps no timer:
// the page's guide scheduler asks for the plan, waits, and calls the refresh one source at a time.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// No arguments; answers {nowMs, sources: [{sourceId, sourceRevision, nextDueMs}]} in source id
// order, empty while automatic guide updates are off. Errors: "guide-clock-unavailable",
// "application-closing", "storage-lock", the storage state's code, "guide-worker-failed",
// guide::plan_guide_refresh's.
void guide_refresh_plan(shell::App& app, shell::CommandCall& call);

// Arguments sourceId, expectedRevision and requestId; answers {requestId, sourceId, status,
// sourceRevision, nextDueMs, updatedMs} with status "refreshed", "not-modified", "not-due" or
// "deferred" (the guide owner was busy: nothing was registered or read). Errors: the owner's
// admission codes, the request registry's, "canceled", "storage-not-ready",
// "scan-manifest-worker-failed", and those of guide::guide_refresh_work.
void guide_refresh_due(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
