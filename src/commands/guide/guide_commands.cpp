/*
 * Handles the two calls on an upload in progress: one appends a chunk of bytes, the other drops
 * the upload. Both check their arguments first and reject with the first bad one, so a malformed
 * call never reaches the guide owner. The append then runs through the request frame with its
 * closing check, while the discard answers directly and so still works during closing.
 */
#include "commands/guide/guide_commands.h"

#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "guide/native_guide/native_guides.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

void guide_file_append(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return shell::reject(std::move(call.resolver), upload_id.error());
  const auto offset = args.required<std::uint64_t>("offset");
  if (!offset) return shell::reject(std::move(call.resolver), offset.error());
  const auto bytes = args.required<std::vector<std::uint8_t>>("bytes");
  if (!bytes) return shell::reject(std::move(call.resolver), bytes.error());
  // The job captures the parsed arguments by reference, so it must finish before this function
  // returns; a pool that ran it later would read dead locals.
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::ClosingFlag, .pool = command_frame::Pool::Caller, .missing_state = {}},
      [&](const command_frame::RequestScope& scope) -> Result<command_frame::JsonText> {
        const auto guides = scope.app.try_state<guide::NativeGuides>();
        if (!guides) return fail("guide-owner-lock");
        const auto received = guide::append_guide_upload(*guides, *upload_id, *offset, *bytes);
        if (!received) return fail(received.error().code);
        // A first chunk of two bytes at offset 0 answers {"receivedBytes":2}.
        return command_frame::JsonText{R"({"receivedBytes":)" + std::to_string(*received) + "}"};
      });
}

void guide_file_discard(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return shell::reject(std::move(call.resolver), upload_id.error());
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  shell::resolve_null_or_error(std::move(call.resolver), guide::discard_guide_upload(*guides, *upload_id));
}

}  // namespace zorvex::guide_commands
