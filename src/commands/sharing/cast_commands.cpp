/*
 * Answers the casting commands that deal with receivers. Validation and registration read their
 * arguments, pass admit_cast_command, then move the resolver and an in-flight guard into a
 * coroutine that replies later. Discovery takes the same route without a guard and hands its
 * capability check on as a callable. The network scope and the stored warnings are answered before
 * the command returns. The steps share NativeState, with its closing flag, and CastingManager; the
 * coroutines hold them through shared pointers because they outlive the command call.
 */
#include "commands/sharing/cast_commands.h"

#include <functional>

#include "commands/frame/device_capabilities.h"
#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "common/json/writer.h"
#include "sharing/casting/cast_discovery.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/casting/network_scope.h"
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

// Shared ownership of what admission found, so that a coroutine can suspend and resume without
// either object going away.
struct CastFrame {
  std::shared_ptr<command_frame::NativeState> state;
  std::shared_ptr<CastingManager> casting;
};

// Application admission (and the state the later steps need).
Result<CastFrame> admit_application(shell::App& app) {
  const auto state = app.try_state<command_frame::NativeState>();
  // A missing state counts as closing: the caller gets the same code whether it is absent or its
  // flag is set.
  if (!state || state->closing->load()) return fail("application-closing");
  const auto casting = app.try_state<CastingManager>();
  // Only the manager's presence is tested here. Its own closing flag is left to the later casting
  // steps, which answer with the same code.
  if (!casting) return fail("cast-application-closing");
  return CastFrame{state, casting};
}

// Frame steps 1 to 4: application, capabilities, casting, in-flight guard.
Result<std::pair<CastFrame, shell::OperationGuard>> admit_cast_command(shell::App& app) {
  auto frame = admit_application(app);
  if (!frame) return std::unexpected(frame.error());
  if (auto capable = command_frame::read_device_capabilities(*frame->state); !capable) {
    return std::unexpected(capable.error());
  }
  // The guard is entered last, so a refusal in an earlier step has nothing to release.
  auto guard = sharing::casting::enter_cast_command(*frame->casting);
  if (!guard) return std::unexpected(guard.error());
  return std::pair{std::move(*frame), std::move(*guard)};
}

// Parameters are taken by value because the coroutine runs on after cast_discover has returned and
// its call is gone.
boost::asio::awaitable<void> discover_task(shell::Resolver resolver, CastFrame frame, std::string request_id) {
  // Named: g++ 12 may destroy a temporary that stands in a co_await expression twice.
  std::function<Result<void>()> admit = [state = frame.state] {
    // The lambda holds its own share of the state, so the dereference stays valid for as long as
    // the callable exists.
    return command_frame::read_device_capabilities(*state);
  };
  auto records = co_await sharing::casting::run_cast_discover(frame.casting, std::move(request_id), std::move(admit));
  if (!records) {
    shell::reject(std::move(resolver), records.error());
    co_return;
  }
  std::move(resolver).resolve_json(sharing::casting::write_receiver_records(*records));
}

// The guard arrives from admission and lives in the coroutine frame, so the command stays in
// flight across the co_await.
boost::asio::awaitable<void> validate_task(shell::Resolver resolver, std::shared_ptr<CastingManager> casting,
                                           shell::OperationGuard guard, std::string device_id,
                                           sharing::casting::ReceiverNetworkScope expected, bool allow_unverified) {
  auto validation = co_await sharing::casting::validate_cast_receiver(casting, std::move(device_id),
                                                                      std::move(expected), allow_unverified);
  // Ending it here covers the failure and the success path alike; leaving it to the frame would
  // keep the command counted while the reply goes out.
  guard.end();  // released before the reply is written
  if (!validation) {
    shell::reject(std::move(resolver), validation.error());
    co_return;
  }
  std::move(resolver).resolve_json(sharing::casting::write_cast_validation(*validation));
}

boost::asio::awaitable<void> register_task(shell::Resolver resolver, std::shared_ptr<CastingManager> casting,
                                           shell::OperationGuard guard, std::string address, std::string name) {
  // A copy, since the call below moves from it and the manager's own check must remain for later
  // registrations.
  auto check = casting->known_receiver_check;
  auto record = co_await sharing::casting::register_cast_receiver(casting, std::move(address), std::move(name),
                                                                  std::move(check));
  // Same order as in validate_task: the work is over, so the guard ends before either reply.
  guard.end();
  if (!record) {
    shell::reject(std::move(resolver), record.error());
    co_return;
  }
  std::move(resolver).resolve_json(sharing::casting::cast_receiver_record(*record));
}

}  // namespace

void cast_discover(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  // Only the application step runs here. The capability check follows inside discover_task, and no
  // guard is entered in this command.
  auto frame = admit_application(app);
  if (!frame) return shell::reject(std::move(call.resolver), frame.error());
  shell::spawn_task(app.runtime(), call.name,
                    discover_task(std::move(call.resolver), std::move(*frame), std::move(*request_id)));
}

void cast_discovery_warnings(shell::App& app, shell::CommandCall& call) {
  // Stays empty when there is no manager or the lock yields nothing, so both cases answer []
  // instead of an error.
  std::vector<std::string> warnings;
  if (const auto casting = app.try_state<CastingManager>()) {
    // The list is copied under the lock, which is released at the end of this statement, before
    // any JSON is written.
    if (auto stored = casting->warnings.lock()) warnings = **stored;
  }
  json::Writer out;
  out.raw('[');
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    // The comma goes before every element but the first: for two warnings, i = 0 writes only the
    // string and i = 1 writes a comma and then the string.
    if (i > 0) out.raw(',');
    out.string(warnings[i]);
  }
  out.raw(']');
  std::move(call.resolver).resolve_json(out.take());
}

void cast_network_scope(shell::App& app, shell::CommandCall& call) {
  auto frame = admit_application(app);
  if (!frame) return shell::reject(std::move(call.resolver), frame.error());
  // The steps of admit_cast_command are spelled out here because this command needs the capability
  // values themselves, to give a television its own code.
  const auto capabilities = command_frame::device_capabilities_work(*frame->state);
  if (!capabilities) return shell::reject(std::move(call.resolver), capabilities.error());
  if (capabilities->is_television) return std::move(call.resolver).reject("casting-unavailable-on-television");
  // The flag is read again because closing may have begun while the capabilities were being
  // determined.
  if (frame->state->closing->load()) return std::move(call.resolver).reject("application-closing");
  auto guard = sharing::casting::enter_cast_command(*frame->casting);
  if (!guard) return shell::reject(std::move(call.resolver), guard.error());
  const auto scope = sharing::casting::current_cast_network_scope(*frame->casting);
  // The scope is already held in a local result, so the guard can end before the outcome is
  // examined, on both paths.
  guard->end();
  if (!scope) return shell::reject(std::move(call.resolver), scope.error());
  std::move(call.resolver).resolve_json(record::write_text(*scope));
}

// Arguments are read in a fixed order and before admission, so the first bad one is reported even
// when casting would be refused anyway.
void cast_validate_receiver(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto device_id = args.required<std::string>("deviceId");
  if (!device_id) return shell::reject(std::move(call.resolver), device_id.error());
  auto expected = args.required<sharing::casting::ReceiverNetworkScope>("expectedNetwork");
  if (!expected) return shell::reject(std::move(call.resolver), expected.error());
  const auto allow = args.required<bool>("allowUnverifiedIdentity");
  // This tests whether the argument could be read, not its value: an explicit false passes and
  // reaches the task as *allow.
  if (!allow) return shell::reject(std::move(call.resolver), allow.error());
  auto admitted = admit_cast_command(app);
  if (!admitted) return shell::reject(std::move(call.resolver), admitted.error());
  // The guard moves into the task with the resolver, so no gap opens between admission and the
  // work in which the command is not counted.
  shell::spawn_task(app.runtime(), call.name,
                    validate_task(std::move(call.resolver), admitted->first.casting, std::move(admitted->second),
                                  std::move(*device_id), std::move(*expected), *allow));
}

void cast_register_receiver(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto address = args.required<std::string>("address");
  if (!address) return shell::reject(std::move(call.resolver), address.error());
  auto name = args.required<std::string>("name");
  if (!name) return shell::reject(std::move(call.resolver), name.error());
  // Only the presence and type of the two strings have been checked so far. The rules for the
  // address and name are applied by register_cast_receiver, after admission.
  auto admitted = admit_cast_command(app);
  if (!admitted) return shell::reject(std::move(call.resolver), admitted.error());
  shell::spawn_task(app.runtime(), call.name,
                    register_task(std::move(call.resolver), admitted->first.casting, std::move(admitted->second),
                                  std::move(*address), std::move(*name)));
}

}  // namespace zorvex::sharing_commands

#pragma GCC diagnostic pop
