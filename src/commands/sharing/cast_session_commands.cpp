/*
 * Starts, queries and stops cast sessions. cast_start reads its arguments, checks application,
 * capabilities and manager, enters an in-flight guard and hands everything to start_task.
 * cast_status and cast_stop share session_command, which needs just a session id and a usable
 * manager and checks no closing flag. Each command moves its resolver into a coroutine, which
 * sends the reply once the session work has finished.
 */
#include "commands/sharing/cast_session_commands.h"

#include "commands/frame/device_capabilities.h"
#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "sharing/casting/cast_sessions.h"
#include "sharing/casting/casting_manager.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing_commands {

namespace {

using sharing::casting::CastingManager;

// Owns the guard for the whole start, so the command counts as in flight until the session's reply
// text exists.
boost::asio::awaitable<void> start_task(shell::Resolver resolver, std::shared_ptr<CastingManager> casting,
                                        shell::OperationGuard guard, sharing::casting::CastStartRequest request) {
  auto status = co_await sharing::casting::run_cast_start(casting, std::move(request));
  // Filled only on success. Keeping the text in an optional lets one guard.end() serve both
  // outcomes, and an empty reply then means that status holds an error.
  std::optional<std::string> reply;
  if (status) reply = sharing::casting::write_cast_session_json(*status);
  guard.end();  // after the reply is built
  if (!reply) {
    shell::reject(std::move(resolver), status.error());
    co_return;
  }
  std::move(resolver).resolve_json(std::move(*reply));
}

// Takes no guard, unlike start_task, so a status query is not counted as a command in flight.
boost::asio::awaitable<void> status_task(shell::Resolver resolver, std::shared_ptr<CastingManager> casting,
                                         std::string session_id) {
  auto status = co_await sharing::casting::cast_session_status(casting, std::move(session_id));
  if (!status) {
    shell::reject(std::move(resolver), status.error());
    co_return;
  }
  std::move(resolver).resolve_json(sharing::casting::write_cast_session_json(*status));
}

boost::asio::awaitable<void> stop_task(shell::Resolver resolver, std::shared_ptr<CastingManager> casting,
                                       std::string session_id) {
  auto stopped = co_await sharing::casting::stop_cast_session(casting, std::move(session_id));
  if (!stopped) {
    shell::reject(std::move(resolver), stopped.error());
    co_return;
  }
  // Both values are successful answers: false is a reply like true, while an error was rejected
  // above.
  std::move(resolver).resolve_json(*stopped ? "true" : "false");
}

// The manager of a session command (no frame of its own).
std::shared_ptr<CastingManager> casting_of(shell::App& app) {
  auto casting = app.try_state<CastingManager>();
  // A manager without playback is treated like a missing one, so callers need a single null test
  // before they use the sessions.
  return casting && casting->playback ? casting : nullptr;
}

}  // namespace

// Arguments come before every admission step, so a malformed call is reported as such even while
// the application closes.
void cast_start(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto device_id = args.required<std::string>("deviceId");
  if (!device_id) return shell::reject(std::move(call.resolver), device_id.error());
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return shell::reject(std::move(call.resolver), session_id.error());
  auto selection = args.required<sharing::casting::MediaSelection>("selection");
  if (!selection) return shell::reject(std::move(call.resolver), selection.error());
  const auto allow_http = args.required<bool>("allowHttp");
  if (!allow_http) return shell::reject(std::move(call.resolver), allow_http.error());
  const auto allow_http_receiver = args.optional<bool>("allowHttpReceiver");
  // The outer result fails only when the argument cannot be read. An absent one succeeds with an
  // empty optional and becomes false below.
  if (!allow_http_receiver) return shell::reject(std::move(call.resolver), allow_http_receiver.error());

  const auto state = app.try_state<command_frame::NativeState>();
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  if (auto capable = command_frame::read_device_capabilities(*state); !capable) {
    return shell::reject(std::move(call.resolver), capable.error());
  }
  const auto casting = casting_of(app);
  if (!casting) return std::move(call.resolver).reject("cast-application-closing");
  // Entered after the other checks, so none of the refusals above has a guard to give back.
  auto guard = sharing::casting::enter_cast_command(*casting);
  if (!guard) return shell::reject(std::move(call.resolver), guard.error());
  sharing::casting::CastStartRequest request{std::move(*device_id), std::move(*session_id), std::move(*selection),
                                             *allow_http, allow_http_receiver->value_or(false)};
  // From here the task owns the resolver, the guard and the request; the command must not answer
  // any more.
  shell::spawn_task(app.runtime(), call.name,
                    start_task(std::move(call.resolver), casting, std::move(*guard), std::move(request)));
}

namespace {

// The status and the stop: the session id read, then `task` on the runtime for that session.
template <class Task>
void session_command(shell::App& app, shell::CommandCall& call, Task task) {
  // The id is read before the manager is looked up, so a bad argument is reported first.
  const record::CommandArguments args(call.name, call.args.get());
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return shell::reject(std::move(call.resolver), session_id.error());
  const auto casting = casting_of(app);
  // Without a usable manager no session can belong to the caller, so the code speaks of the
  // session, where cast_start reports closing for the same condition.
  if (!casting) return std::move(call.resolver).reject("cast-session-not-owned");
  shell::spawn_task(app.runtime(), call.name, task(std::move(call.resolver), casting, std::move(*session_id)));
}

}  // namespace

void cast_status(shell::App& app, shell::CommandCall& call) { session_command(app, call, status_task); }

void cast_stop(shell::App& app, shell::CommandCall& call) { session_command(app, call, stop_task); }

}  // namespace zorvex::sharing_commands

#pragma GCC diagnostic pop
