/*
 * Answers the page's two close commands through the call's resolver. acknowledge_cleanup reads its
 * arguments in turn, rejects at the first that fails, and leaves the judgement of identity and
 * result to the close owner. force_exit does not go through the close sequence: it marks the state
 * and exits directly.
 */
#include "lifecycle/close_commands.h"

#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "platform/close_owner.h"
#include "shell/shell.h"

namespace zorvex::lifecycle {

void acknowledge_cleanup(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  const auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return shell::reject(std::move(call.resolver), generation.error());
  const auto result = args.required<platform::CleanupResult>("result");
  if (!result) return shell::reject(std::move(call.resolver), result.error());
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state) return std::move(call.resolver).reject("close-owner-lock");
  shell::resolve_null_or_error(std::move(call.resolver),
                               state->close_owner.apply_cleanup_ack({*request_id, *generation}, *result));
}

void force_exit(shell::App& app, shell::CommandCall& call) {
  // Without the state there is nothing to mark, and the exit still goes ahead.
  if (const auto state = app.try_state<command_frame::NativeState>()) mark_closing(*state);
  app.exit(0);
  std::move(call.resolver).resolve_json("null");
}

}  // namespace zorvex::lifecycle
