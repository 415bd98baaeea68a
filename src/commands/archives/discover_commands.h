// The public archive discover step: one bounded search step over the public providers, its
// results stored in the archive library's provider catalog.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// Argument "request" (archives::PublicArchiveDiscoverRequest); answers the step's receipt.
// Errors: "public-archive-request-invalid", "archive-revision-invalid" before anything runs; the
// request frame's codes; those of archives::provider_discover_work.
void public_archive_discover_step(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
