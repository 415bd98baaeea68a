// The title artwork command: a title's item tile picture fetched now, checked and answered
// inline.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// Argument "request" (archives::ArtworkRequest); answers the picture record or null. Errors:
// "archive-artwork-request-invalid" and the revision text's codes before anything runs; the
// request frame's codes; those of archives::run_title_artwork.
void archive_title_artwork(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
