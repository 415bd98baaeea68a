// The catalog read side's commands: one page of the catalog (catalog/catalog_query.h) on a
// blocking worker, the catalog query cancellation (cancel by request id, and the registry's
// counters; both answer at once, the registry lives in catalog/query_cancellation.h), the channel
// health document, and the channel checks with slow flags.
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
//   mutate_catalog_group        a required requestId equal to the request's own; like the check
//                               writers, one transaction under the writer lock; CatalogGroupReceipt
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::catalog_commands {

// Argument requestId. Answers null; an id not registered yet is cancelled when it comes. Errors:
// "request-lock" (also before setup registered the application state) and those of
// cancel_request_id.
// Argument query (a CatalogPageQuery). Answers the CatalogPage. Errors: the frame's admission
// codes, "canceled" (cancelled by request id or closing), "catalog-query-worker-failed", and
// those of run_catalog_query.
void query_catalog_page(shell::App& app, shell::CommandCall& call);

void cancel_catalog_query(shell::App& app, shell::CommandCall& call);
void query_cancellation_snapshot(shell::App& app, shell::CommandCall& call);

// The local favourites file (catalog/local_favorites.h), read or replaced by one blocking job;
// no storage admission. local_favorites_read answers the stored or the empty document;
// local_favorites_save takes `favorites` and answers the saved document. Errors: those of the
// store, "application-closing", "local-favorites-worker-failed" (the job was lost).
void local_favorites_read(shell::App& app, shell::CommandCall& call);
void local_favorites_save(shell::App& app, shell::CommandCall& call);

// Arguments query and requestId: the series identity lookup (catalog/series_identity.h) at the
// service of the registered CatalogNetwork, cancellable by the request id. Errors: the lookup's,
// "application-closing", "request-lock", the codes of register_request_id, "series-canceled".
void series_identity_lookup(shell::App& app, shell::CommandCall& call);

// Arguments request ({schemaVersion 1, channelIds, expectedRevision}) and requestId: the logos
// of up to 32 catalog channels as data URLs, one batch at a time in the process, within 25 s.
// A channel without a usable logo is listed in attemptedChannelIds without an image. Errors:
// "channel-logo-request-invalid", "channel-logo-catalog-stale", "scan-manifest-root-changed",
// "channel-logo-timeout", "channel-logo-batch-limit", the logo list's fetch and parse codes when
// no copy of it is at hand, "scan-manifest-worker-failed", and the admission's codes.
void channel_logos(shell::App& app, shell::CommandCall& call);
// Arguments health, expectedCatalogRevision, expectedHealthRevision (texts), requestId (optional).
void write_health(shell::App& app, shell::CommandCall& call);
// No arguments.
void read_scan_health(shell::App& app, shell::CommandCall& call);

// Arguments request (a CatalogGroupRequest) and requestId, which must equal the request's own
// ("catalog-group-invalid-request", before any registration). The job refuses with
// "storage-not-ready" until storage verified, stops on closing or cancellation of the request id,
// and applies the mutation under the writer lock in one transaction. Answers the
// CatalogGroupReceipt. Errors: the admission's, "storage-worker-failed", those of
// catalog::locked_mutate_catalog_group.
void mutate_catalog_group(shell::App& app, shell::CommandCall& call);

// Arguments request (the batch), requestId.
void record_channel_checks(shell::App& app, shell::CommandCall& call);
// Arguments sinceMs, slowPass (optional), requestId; sinceMs within the 48 hours before now.
void record_scan_channel_checks(shell::App& app, shell::CommandCall& call);
// Arguments channelId, startMs, requestId.
void record_channel_start(shell::App& app, shell::CommandCall& call);
// Argument requestId.
void read_channel_checks(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::catalog_commands
