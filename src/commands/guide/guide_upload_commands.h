// The guide file commands: a file source's XMLTV file handed over from the user's device,
// either in chunks held in the guide owner's single upload slot (begin, append, finish, discard)
// or in one call whose raw body is the file. Both end in the preview runner
// (guide_preview_commands.h); the chunked form continues the upload's own admission, the raw
// form supersedes the source like a fetch preview.
#pragma once

#include <string_view>

#include "common/error.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// The identifier rule of upload source and request ids: 1 to 128 ASCII letters, digits, "_"
// or "-". Errors: "guide-file-header-invalid".
Result<void> check_upload_identifier(std::string_view id);

// Arguments sourceId, requestId and totalBytes; answers {"uploadId","chunkBytes"}. Errors:
// "guide-file-header-invalid", "application-closing", "storage-lock" and the storage state's
// code, "guide-source-missing", "guide-worker-failed", "guide-input-kind-mismatch" (not a file
// source), "request-lock" and the registry's upload checks, and guide::begin_guide_upload's.
void guide_file_begin(shell::App& app, shell::CommandCall& call);
// Arguments uploadId, offset and bytes; answers {"receivedBytes":n}. Errors: "application-closing",
// "guide-owner-lock" and those of guide::append_guide_upload.
void guide_file_append(shell::App& app, shell::CommandCall& call);
// Argument uploadId; previews the complete upload and answers the preview result. Errors:
// "application-closing", those of guide::finish_guide_upload and of the preview runner.
void guide_file_finish(shell::App& app, shell::CommandCall& call);
// Argument uploadId; answers null whether or not the upload existed, with no closing check.
// Errors: "guide-owner-lock".
void guide_file_discard(shell::App& app, shell::CommandCall& call);
// The raw body is the file; headers "x-zorv-guide-source" and "x-zorv-guide-request" name the
// source and the request. Errors: "guide-file-header-invalid", "guide-file-body-invalid" (a JSON
// body), "guide-input-too-large", and those of the preview runner.
void guide_preview_file(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
