// The catalog query cancellation commands: cancel a page query by its request id, and the
// registry's counters for diagnostics. Both answer at once; the registry lives in
// catalog/query_cancellation.h.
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

}  // namespace zorvex::catalog_commands
