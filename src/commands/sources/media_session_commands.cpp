/*
 * Opens and closes media sessions in the registry kept in the application state. Both commands
 * read the same arguments, take the registry's lock and answer with null or an error code. Opening
 * goes through the request frame and its admission, while closing works on the state directly.
 */
#include "commands/sources/source_commands.h"

#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "commands/sources/source_records.h"
#include "common/command_arguments.h"
#include "discovery/media_sessions.h"
#include "shell/shell.h"

namespace zorvex::source_commands {
namespace {

Result<SessionArguments> session_arguments(const shell::CommandCall& call) {
  return record::read_arguments<SessionArguments>(call.name, call.args.get());
}

void reply(shell::CommandCall& call, const Result<void>& result) {
  shell::resolve_null_or_error(std::move(call.resolver), result);
}

}  // namespace

void open_media_session(shell::App& app, shell::CommandCall& call) {
  const auto args = session_arguments(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Answered before the handler returns, counted as an operation until then.
  command_frame::run_request(app, call,
                             {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Caller},
                             [&args](const command_frame::RequestScope& scope) -> Result<void> {
                               // The lock is held until the lambda returns, so registration
                               // happens entirely under it.
                               auto registry = scope.state->media_sessions.lock();
                               if (!registry) return std::unexpected(registry.error());
                               return discovery::register_media_session(**registry, args->session_id);
                             });
}

void close_media_session(shell::App& app, shell::CommandCall& call) {
  const auto args = session_arguments(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto state = app.try_state<command_frame::NativeState>();
  // Without the application state there is no registry to lock, so the call is rejected here
  // before anything is dereferenced.
  if (!state) return std::move(call.resolver).reject("media-session-lock");
  auto registry = state->media_sessions.lock();
  if (!registry) return reply(call, std::unexpected(registry.error()));
  // The reply is null whatever the removal found, so closing an id that is not open is no error to
  // the caller.
  discovery::remove_media_session(**registry, args->session_id);  // neither closing nor the id's length is checked
  reply(call, {});
}

}  // namespace zorvex::source_commands
