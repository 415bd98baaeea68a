// The commits of preview tickets and their discard. A commit reads its ticket (which stays in the
// guide owner until the commit succeeds), is tracked under the request id the ticket holds (so
// cancelling the preview's request also cancels its commit), re-checks the ticket's retention
// scope, takes the storage writer lock and writes in one transaction, with or without matching;
// its storage steps refuse a storage root changed since the preview.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// Arguments ticket, expectedRevision, allowEmpty; answers the new source revision. Errors: those
// of guide::admit_ticket_commit, the request registry's and admission's ("duplicate-request-id",
// "request-lock", "canceled", "storage-not-ready", "application-closing"),
// "guide-retention-scope-missing", "guide-retention-scope-stale", "guide-source-missing",
// "guide-retention-identity-unavailable", "storage-lock", "scan-manifest-root-changed",
// "storage-writer-lock", backup codes, "guide-clock-unavailable", the import's codes,
// "scan-manifest-worker-failed".
void guide_commit(shell::App& app, shell::CommandCall& call);
// As guide_commit, with matching; answers {sourceRevision, matched, unmatched, preservedMappings}.
void guide_commit_and_match(shell::App& app, shell::CommandCall& call);
// Arguments ticket, expectedGuideRevision, expectedCatalogRevision, aliases (optional); commits
// only a guide of use to the catalog. Answers {committed, sourceRevision, matched, unmatched,
// preservedMappings}. Errors: as guide_commit_and_match, also "catalog-revision-invalid",
// "catalog-revision-stale" and the alias codes.
void guide_commit_if_matched(shell::App& app, shell::CommandCall& call);
// Argument ticket; drops it (a commit of it still running is cancelled) and answers null, known
// ticket or not, also while the application closes. Errors: "guide-owner-lock",
// "guide-worker-failed".
void guide_discard(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
