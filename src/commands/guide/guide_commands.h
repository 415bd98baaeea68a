// The guide file upload's chunk commands: append the next chunk of an upload in progress, or
// discard the upload. The upload slot lives with the guide owner (guide/native_guide).
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// Arguments uploadId, offset and bytes; answers {"receivedBytes":n}. Errors: "application-closing",
// "guide-owner-lock" and those of guide::append_guide_upload.
void guide_file_append(shell::App& app, shell::CommandCall& call);
// Argument uploadId; answers null whether or not the upload existed, with no closing check.
// Errors: "guide-owner-lock".
void guide_file_discard(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
