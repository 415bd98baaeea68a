// The mapping review aids: the guide channels of one source that fit a catalog channel, and the
// public mirror's feeds that carry the most of the catalog's provider ids. Both read in the guide
// frame (guide_frame.h) on a read-only connection and write nothing.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// Argument query (a GuideSuggestionQuery); answers a GuideMappingSuggestion. Errors: the frame's
// ("application-closing", "storage-lock", the storage state's code, "guide-worker-failed") and
// those of guide::suggest_guide_mapping.
void guide_suggest_mapping(shell::App& app, shell::CommandCall& call);
// No arguments; answers at most 16 GuidePackSuggestion rows. Errors: the frame's,
// "guide-catalog-channel-limit", mapped storage codes.
void guide_pack_suggestions(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
