// The commands that tie catalog channels to guide channels one by one: list, save and remove
// mappings (the guide frame), save a mapping with its receipt and ask the mapped channel's
// schedule status under that receipt (the tracked frame), and the schedule coverage of one
// guide channel over a window (under a request id, interruptible).
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// No arguments; answers every mapping ordered by catalog source id, then app channel id.
// Errors: "application-closing", "storage-lock", the storage state's code, mapped database
// codes, "guide-worker-failed".
void guide_mappings(shell::App& app, shell::CommandCall& call);
// Argument mapping (a GuideMapping); answers null. Errors: those of guide_mappings,
// "storage-writer-lock", the backup's codes and those of guide::store_guide_mapping.
void guide_save_mapping(shell::App& app, shell::CommandCall& call);
// Arguments catalogSourceId and appChannelId; answers null, also when there was no mapping.
// Errors: as guide_save_mapping, with those of guide::delete_guide_mapping.
void guide_remove_mapping(shell::App& app, shell::CommandCall& call);

// Arguments mapping and requestId; answers the Receipt. Errors: "application-closing", the
// request registry's, "canceled", "storage-not-ready", "storage-lock", "storage-writer-lock",
// the backup's codes, "scan-manifest-worker-failed" and those of
// guide::save_guide_mapping_with_receipt.
void guide_save_mapping_receipt(shell::App& app, shell::CommandCall& call);
// Arguments receipt, expectedSourceRevision and requestId; answers {kind, listed}. The receipt's
// own check answers before the request id is registered. Errors: "guide-mapping-receipt-invalid",
// "guide-clock-unavailable", "scan-manifest-root-changed", the frame's (as the receipt save,
// without the writer lock and backup) and those of guide::read_mapped_schedule_status.
void guide_mapped_schedule_status(shell::App& app, shell::CommandCall& call);

// Arguments query (a CoverageRequest) and requestId; answers the ChannelCoverage.
// Errors: "application-closing", the request registry's, "canceled", "storage-lock", the
// storage state's code, "guide-worker-failed" and those of guide::assess_channel_coverage.
void guide_channel_coverage(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
