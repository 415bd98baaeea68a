// The catalog page query and its cancellation: one page of the catalog (catalog/catalog_query.h)
// on a blocking worker, the cancellation of a page query by its request id, and the
// cancellation registry's counters for diagnostics (catalog/query_cancellation.h).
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

}  // namespace zorvex::catalog_commands
