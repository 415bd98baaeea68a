// guide_connect_cached_catalog: connects the catalog's unmapped channels to the guide data that
// is already stored, under a request id (the tracked frame).
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// Arguments expectedCatalogRevision, sources (CachedSource records), aliases (ReviewedAliases
// records, null or missing for none), requestId and cacheOnly (null or missing for false);
// answers a CachedMatchSummary. Only a dry run that found new mappings leads to the backup and
// the write, which repeats the whole matching inside its transaction. Errors: the tracked
// frame's ("application-closing", "request-lock", the registry's, "canceled",
// "storage-not-ready"), "scan-manifest-worker-failed", "scan-manifest-root-changed",
// "storage-writer-lock", the backup's, and those of the guide's cached matching steps
// (guide/cached_connect.h).
void guide_connect_cached_catalog(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
