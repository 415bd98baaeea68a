// The catalog read side's commands: the catalog query cancellation (cancel by request id, and the
// registry's counters; both answer at once, the registry lives in catalog/query_cancellation.h),
// the channel health document, and the channel checks with slow flags.
//
// The health and check commands run in the storage frame (commands/frame/storage_frame.h):
//   write_health                the optional requestId; the job under the writer lock replaces
//                               the stored health document when both expected revisions are
//                               current; answers CommitRevisions
//   read_scan_health            after storage start-up; the stored health verified against the
//                               stored catalog (a failure becomes the storage state); ScanHealth
//   record_channel_checks       the batch checked and the clock read first ("channel-check-invalid",
//   record_scan_channel_checks  "channel-check-clock-invalid"), then a required requestId; the
//   record_channel_start        writers refuse with "storage-not-ready" until storage verified,
//   read_channel_checks         and write under the writer lock in one transaction
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::catalog_commands {

// Argument requestId. Answers null; an id not registered yet is cancelled when it comes. Errors:
// "request-lock" (also before setup registered the application state) and those of
// cancel_request_id.
void cancel_catalog_query(shell::App& app, shell::CommandCall& call);
void query_cancellation_snapshot(shell::App& app, shell::CommandCall& call);

// Arguments health, expectedCatalogRevision, expectedHealthRevision (texts), requestId (optional).
void write_health(shell::App& app, shell::CommandCall& call);
// No arguments.
void read_scan_health(shell::App& app, shell::CommandCall& call);

// Arguments request (the batch), requestId.
void record_channel_checks(shell::App& app, shell::CommandCall& call);
// Arguments sinceMs, slowPass (optional), requestId; sinceMs within the 48 hours before now.
void record_scan_channel_checks(shell::App& app, shell::CommandCall& call);
// Arguments channelId, startMs, requestId.
void record_channel_start(shell::App& app, shell::CommandCall& call);
// Argument requestId.
void read_channel_checks(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::catalog_commands
