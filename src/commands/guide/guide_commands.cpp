#include "commands/guide/guide_commands.h"

#include "commands/frame/native_state.h"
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
  const auto state = app.try_state<NativeState>();
  if (state && state->closing->load()) return std::move(call.resolver).reject("application-closing");
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  const auto received = guide::append_guide_upload(*guides, *upload_id, *offset, *bytes);
  if (!received) return std::move(call.resolver).reject(received.error().code);
  std::move(call.resolver).resolve_json(R"({"receivedBytes":)" + std::to_string(*received) + "}");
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
