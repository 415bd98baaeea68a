// The guide commands on stored guide data, which run in the guide frame (guide_frame.h). The
// upload commands are in guide_upload_commands.h, the previews in guide_preview_commands.h.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// The stored guide sources, ordered by id. Errors: "application-closing", "storage-lock", the
// storage state's code, mapped database codes, "guide-worker-failed".
void guide_sources(shell::App& app, shell::CommandCall& call);
// Arguments source (a GuideSource) and expectedRevision; answers the stored source. The owner
// forgets the source first. Errors: "guide-owner-lock", those of guide_sources,
// "storage-writer-lock", "sqlite-backup-failed" and those of guide::save_guide_source.
void guide_save_source(shell::App& app, shell::CommandCall& call);
// Arguments id and expectedRevision; answers null. The owner forgets the source first.
// Errors: as guide_save_source, with those of guide::delete_guide_source.
void guide_remove_source(shell::App& app, shell::CommandCall& call);

// Arguments sourceId, search, afterId (a channel cursor or null) and pageSize; answers a page of
// the source's channels. Errors: the frame's (as guide_sources) and guide::page_guide_channels'.
void guide_channels(shell::App& app, shell::CommandCall& call);
// Argument query (a ProgramQuery); answers a page of programmes. Errors: the frame's and
// guide::query_guide_programs'.
void guide_programs(shell::App& app, shell::CommandCall& call);
// Argument sourceId; answers the source's coverage. Errors: the frame's and
// guide::read_guide_source_coverage's.
void guide_coverage(shell::App& app, shell::CommandCall& call);

// Arguments catalogSourceId, appChannelId, atMs and requestId; answers the channel's summary.
// Errors: "application-closing", the request registry's, "canceled", "storage-lock", the storage
// state's code, "guide-worker-failed" and guide::build_selected_summary's.
void guide_selected_summary(shell::App& app, shell::CommandCall& call);
// Arguments channels, atMs and requestId; answers the summaries in the order asked. Errors: as
// guide_selected_summary, with guide::build_visible_summaries'.
void guide_visible_summaries(shell::App& app, shell::CommandCall& call);

// Arguments query (a listed-channels Query) and requestId; answers one ListedChannelsPage. The
// query's own checks answer before the request id is registered. Errors: those of
// guide::validate_listed_query, "application-closing", the request registry's, "canceled",
// "storage-not-ready", "storage-lock", "scan-manifest-worker-failed", "scan-manifest-root-changed"
// for a cursor listed under another storage root, and those of guide::listed_channels_job.
void guide_listed_channels(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
