/*
 * Reads each command's arguments, finds the owner it needs in the application's state and passes
 * the work to the sharing code. The nearby, cast and favourites commands finish on the caller's
 * thread, while work on the LAN server runs in a coroutine spawned on the runtime, which takes the
 * resolver and a shared pointer to the manager with it. Answering moves the resolver out of the
 * call, so every path must answer once and then return. Operations report either a value, written
 * as JSON, or an error code, used for the rejection.
 */
#include "commands/sharing/sharing_commands.h"

#include <boost/asio/ip/address.hpp>

#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_records.h"
#include "sharing/lan/lan_sharing.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/app_context.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::record {
// Maps the JSON names to the members a caller may set. The assets member is left out on purpose of
// this list's role as input: start_server fills it from the application context.
template <>
struct RecordInfo<sharing::lan::LanStartArguments> {
  static constexpr std::string_view name = "StartServerArguments";
  static constexpr auto members = std::make_tuple(
      field("bindAddress", &sharing::lan::LanStartArguments::bind_address),
      field("port", &sharing::lan::LanStartArguments::port),
      field("certPath", &sharing::lan::LanStartArguments::cert_path),
      field("keyPath", &sharing::lan::LanStartArguments::key_path),
      field("allowHttp", &sharing::lan::LanStartArguments::allow_http));
};

// These names form the reply to a successful start, as in {"address":...,"pairingSecret":...}, so
// renaming one changes what the front end receives.
template <>
struct RecordInfo<sharing::lan::LanStarted> {
  using T = sharing::lan::LanStarted;
  static constexpr std::string_view name = "LanStarted";
  static constexpr auto members = std::make_tuple(field("address", &T::address), field("pairingSecret", &T::pairing_secret));
};

template <>
struct RecordInfo<sharing::lan::SharedMedia> {
  using T = sharing::lan::SharedMedia;
  static constexpr std::string_view name = "SharedMedia";
  static constexpr auto members = std::make_tuple(field("revision", &T::revision), field("mediaId", &T::media_id));
};

// The reply to a selection change; a publicationRevision of 0 is what comes back when the earlier
// publication was not preserved.
template <>
struct RecordInfo<sharing::lan::SelectionChange> {
  using T = sharing::lan::SelectionChange;
  static constexpr std::string_view name = "SelectionChange";
  static constexpr auto members = std::make_tuple(field("generation", &T::generation),
                                                  field("publicationRevision", &T::publication_revision));
};
}  // namespace zorvex::record

namespace zorvex::sharing_commands {
namespace {

// The two lists matter only when controller is true; for a view-only invitation they are read but
// not used.
struct InviteArguments {
  bool controller = false;
  std::optional<std::vector<std::string>> channel_ids;
  std::optional<std::vector<sharing::lan::ControllerChannel>> channel_labels;
};

struct RevokeArguments {
  std::string viewer_id;
};

struct PublishArguments {
  std::string url;
  std::optional<std::uint64_t> generation;
};

// A request may leave out the optional members, so {"generation":5} is complete. The difference
// between absent and given survives until the command passes the values on.
struct SelectionArguments {
  std::uint64_t generation = 0;
  std::optional<std::string> command_id;
  std::optional<bool> preserve_publication;
};

}  // namespace
}  // namespace zorvex::sharing_commands

namespace zorvex::record {
// These specializations follow the argument structs because they take pointers to their members,
// and precede the commands because read_arguments needs them there.
template <>
struct RecordInfo<sharing_commands::InviteArguments> {
  static constexpr std::string_view name = "SharingInviteArguments";
  static constexpr auto members = std::make_tuple(field("controller", &sharing_commands::InviteArguments::controller),
                                                  field("channelIds", &sharing_commands::InviteArguments::channel_ids),
                                                  field("channelLabels", &sharing_commands::InviteArguments::channel_labels));
};
template <>
struct RecordInfo<sharing_commands::PublishArguments> {
  static constexpr std::string_view name = "SharingPublishArguments";
  static constexpr auto members = std::make_tuple(field("url", &sharing_commands::PublishArguments::url),
                                                  field("generation", &sharing_commands::PublishArguments::generation));
};
template <>
struct RecordInfo<sharing_commands::SelectionArguments> {
  static constexpr std::string_view name = "SharingSelectionArguments";
  static constexpr auto members =
      std::make_tuple(field("generation", &sharing_commands::SelectionArguments::generation),
                      field("commandId", &sharing_commands::SelectionArguments::command_id),
                      field("preservePublication", &sharing_commands::SelectionArguments::preserve_publication));
};
template <>
struct RecordInfo<sharing_commands::RevokeArguments> {
  static constexpr std::string_view name = "SharingRevokeArguments";
  static constexpr auto members = std::make_tuple(field("viewerId", &sharing_commands::RevokeArguments::viewer_id));
};
}  // namespace zorvex::record

namespace zorvex::sharing_commands {
namespace {

// The text must already be JSON, since it is passed on as it is: "null" answers the null value,
// not a string. The call has no resolver left afterwards.
void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }

// The favourites commands read the session id first; the owner is always registered by setup.
template <class Act>
void with_favorites(shell::App& app, shell::CommandCall& call, Act act) {
  // The id is checked before the owner is looked up, so a missing id is reported first. The action
  // runs before this function returns, which is why the callers' lambdas may capture by reference.
  const record::CommandArguments args(call.name, call.args.get());
  const auto id = args.required<std::string>("id");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  const auto owner = app.try_state<sharing::favorites::Owner>();
  if (!owner) return std::move(call.resolver).reject("favorites-network-unavailable");
  act(*owner, *id, args);
}

// Runs `work(manager)` on the runtime and answers its JSON text or its code.
template <class Work>
void answer_lan(shell::App& app, shell::CommandCall& call, Work work) {
  // The manager is looked up here, on the caller's thread, but its absence is reported from inside
  // the task, so callers need no test of their own unless they want a different answer.
  const auto manager = app.try_state<sharing::lan::LanManager>();
  // The lambda captures nothing on purpose: parameters of a coroutine are stored in its frame,
  // whereas captures would stay in this local object and be gone once the function returns.
  auto task = [](shell::Resolver resolver, std::shared_ptr<sharing::lan::LanManager> lan,
                 Work act) -> boost::asio::awaitable<void> {
    // Stands as the answer when there is no manager; otherwise the work's result replaces it.
    Result<std::string> answer = fail("lan-not-running");
    // The work object is a parameter of this frame, so the values it captured stay valid while its
    // own coroutine is awaited.
    if (lan) answer = co_await act(std::move(lan));
    if (!answer) {
      std::move(resolver).reject(answer.error().code);
      co_return;
    }
    std::move(resolver).resolve_json(std::move(*answer));
  };
  shell::spawn_task(app.runtime(), call.name, task(std::move(call.resolver), manager, std::move(work)));
}

// The JSON text of a LAN operation's result, or its code.
template <class T>
Result<std::string> as_json(const Result<T>& result) {
  // An error passes through with its code unchanged, whatever the value type.
  if (!result) return std::unexpected(result.error());
  // A void success has no value to write, so it becomes the JSON null. The branch must be chosen
  // at compile time, as the other one would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return record::write_text(*result);
  }
}
}  // namespace

void nearby_status(shell::App& app, shell::CommandCall& call) {
  const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>();
  // Without an owner a default status is answered instead of an error, so a view can ask at any
  // time.
  if (!owner) return reply(call, record::write_text(sharing::nearby_download::NearbyStatus{}));
  reply(call, record::write_text(sharing::nearby_download::nearby_status_snapshot(*owner)));
}

// Always answers null; the event lets every view of the share refresh.
void nearby_stop(shell::App& app, shell::CommandCall& call) {
  // The share is stopped before the event goes out, so a view that asks for the status on hearing
  // it finds the stopped state. The event is sent even when there was nothing to stop.
  if (const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>()) {
    sharing::nearby_download::stop_nearby_share(*owner);
  }
  app.emit("nearby-share-changed", "null");
  reply(call, "null");
}

void cast_cancel_discovery(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  // A missing request id is reported before the casting owner is looked up.
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  const auto casting = app.try_state<sharing::casting::CastingManager>();
  if (!casting) return std::move(call.resolver).reject("cast-discovery-owner-lock");
  // Cancelling an id whose discovery has not begun also succeeds, and the later begin then fails
  // with cast-discovery-canceled. The two requests may therefore arrive in either order.
  shell::resolve_null_or_error(std::move(call.resolver), sharing::casting::cancel_cast_discovery(*casting, *request_id));
}

void favorites_status(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    // An id without a session reads as idle, not as an error; the same holds after the session was
    // stopped.
    reply(call, sharing::favorites::write_favorites_status(sharing::favorites::read_favorites_status(owner, id)));
  });
}

void favorites_approve(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto& args) {
    // The argument reader has a deduced type in this lambda, so the template keyword is needed for
    // the compiler to read the angle brackets as a template argument.
    const auto code = args.template required<std::string>("code");
    if (!code) return shell::reject(std::move(call.resolver), code.error());
    // A code that differs from the one being shown is refused with an error and leaves the session
    // unapproved.
    shell::resolve_null_or_error(std::move(call.resolver), sharing::favorites::approve_favorites_code(owner, id, *code));
  });
}

void favorites_take(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    // The received text is written as a JSON string, not inserted as JSON, so its quotes are
    // escaped and the caller has to parse it again. Before the list is received, and after it was
    // taken once, the answer is null.
    reply(call, record::write_text(sharing::favorites::take_received_favorites(owner, id)));
  });
}

void favorites_stop(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    // Only the session with this id is stopped. A different id leaves the running session alone
    // and is still answered with null.
    sharing::favorites::stop_favorites_session(owner, std::string_view(id));
    reply(call, "null");
  });
}

void start_server(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  // The closing flag comes first, so while the application closes even malformed arguments get
  // this code.
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  auto args = record::read_arguments<sharing::lan::LanStartArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto manager = app.try_state<sharing::lan::LanManager>();
  if (!manager) return std::move(call.resolver).reject("lan-owner-closing");
  // The address is judged before the operation begins, so a malformed one reads no file.
  if (boost::system::error_code error; boost::asio::ip::make_address(args->bind_address, error), error) {
    return std::move(call.resolver).reject("lan-bind-address-invalid");
  }
  args->assets = app.context().assets;  // the viewer page is part of the application's table
  // Entering the operation can fail by itself and then supplies the code. On success the returned
  // guard marks the operation as running and has to be handed along, not dropped here.
  auto entered = command_frame::enter_operation(*state);
  if (!entered) return std::move(call.resolver).reject(entered.error().code);
  auto& runtime = app.runtime();
  const sharing::lan::LanExecutors executors{runtime.io_executor(), runtime.blocking_executor(),
                                             runtime.network_executor()};
  // As in answer_lan, everything the coroutine needs is a parameter, so it lives in the
  // coroutine's frame and not in this function.
  auto task = [](shell::Resolver resolver, std::shared_ptr<sharing::lan::LanManager> lan,
                 sharing::lan::LanStartArguments start, sharing::lan::LanExecutors on,
                 shell::OperationGuard guard) -> boost::asio::awaitable<void> {
    // The guard is given to the start, not kept in this frame, so the start decides when the
    // operation ends. It does not last as long as the server: none is in flight while a started
    // server runs.
    auto started = co_await sharing::lan::start_lan_server(std::move(lan), std::move(start), on, std::move(guard));
    if (!started) {
      std::move(resolver).reject(started.error().code);
      co_return;
    }
    std::move(resolver).resolve_json(record::write_text(*started));
  };
  shell::spawn_task(runtime, call.name,
                    task(std::move(call.resolver), manager, std::move(*args), executors, std::move(*entered)));
}

void stop_server(shell::App& app, shell::CommandCall& call) {
  const auto manager = app.try_state<sharing::lan::LanManager>();
  // Stopping is meant to be repeatable: with no manager there is nothing to stop, and the answer
  // is the same null as after a real stop.
  if (!manager) return reply(call, "null");
  auto task = [](shell::Resolver resolver, std::shared_ptr<sharing::lan::LanManager> lan) -> boost::asio::awaitable<void> {
    const auto code = co_await sharing::lan::stop_server_run(std::move(lan));
    // The sense is the reverse of a Result: a value here is an error code, and an empty one means
    // the server has stopped.
    if (code) {
      std::move(resolver).reject(*code);
    } else {
      std::move(resolver).resolve_json("null");
    }
  };
  shell::spawn_task(app.runtime(), call.name, task(std::move(call.resolver), manager));
}

void sharing_invite(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  auto args = record::read_arguments<InviteArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Left empty for a view-only invitation; only a checked grant makes it a controller's.
  std::optional<sharing::lan::ControllerGrant> grant;
  if (args->controller) {
    // A list left out counts as empty and goes through the same check. Two ids "x" and "x" without
    // labels end as controller-labels-invalid, before the server is asked for anything.
    auto checked = sharing::lan::controller_grant(args->channel_ids.value_or(std::vector<std::string>{}),
                                                  args->channel_labels.value_or(std::vector<sharing::lan::ControllerChannel>{}));
    if (!checked) return std::move(call.resolver).reject(checked.error().code);
    grant = std::move(*checked);
  }
  // The lambda is mutable because the grant is moved out of it, so it can serve a single call,
  // which is all answer_lan makes.
  answer_lan(app, call, [grant = std::move(grant)](std::shared_ptr<sharing::lan::LanManager> lan) mutable
                            -> boost::asio::awaitable<Result<std::string>> {
    co_return as_json(co_await sharing::lan::lan_invite(std::move(lan), std::move(grant)));
  });
}

void sharing_viewers(shell::App& app, shell::CommandCall& call) {
  // A server without paired devices answers an empty list, while a server that is not running is
  // an error.
  answer_lan(app, call, [](std::shared_ptr<sharing::lan::LanManager> lan) -> boost::asio::awaitable<Result<std::string>> {
    co_return as_json(co_await sharing::lan::lan_viewers(std::move(lan)));
  });
}

void sharing_revoke(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RevokeArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The id is owned by the lambda, since the command's arguments are gone by the time the task
  // runs. Revoking an unknown viewer also answers null.
  answer_lan(app, call, [id = std::move(args->viewer_id)](std::shared_ptr<sharing::lan::LanManager> lan)
                            -> boost::asio::awaitable<Result<std::string>> {
    co_return as_json(co_await sharing::lan::lan_revoke(std::move(lan), id));
  });
}

void next_remote_control(shell::App& app, shell::CommandCall& call) {
  // No waiting command is a success with null, but a stopped server is an error, so a caller that
  // polls can tell when to give up.
  answer_lan(app, call, [](std::shared_ptr<sharing::lan::LanManager> lan) -> boost::asio::awaitable<Result<std::string>> {
    co_return as_json(co_await sharing::lan::lan_next_control(std::move(lan)));
  });
}

void remote_control_active(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto id = args.required<std::string>("commandId");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  // Without a manager no command can be active, so the answer is false; leaving it to answer_lan
  // would turn it into an error.
  if (!app.try_state<sharing::lan::LanManager>()) return reply(call, "false");
  answer_lan(app, call, [id = std::move(*id)](std::shared_ptr<sharing::lan::LanManager> lan)
                            -> boost::asio::awaitable<Result<std::string>> {
    // This call yields a plain value and has no error to pass on, so it is written directly
    // instead of through as_json.
    co_return record::write_text(co_await sharing::lan::lan_control_active(std::move(lan), id));
  });
}

void remote_control_allows(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto id = args.required<std::string>("commandId");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  // Both arguments are read before the manager is looked up, so a missing one is reported even
  // when the answer would have been false.
  auto channel = args.required<std::string>("channelId");
  if (!channel) return shell::reject(std::move(call.resolver), channel.error());
  if (!app.try_state<sharing::lan::LanManager>()) return reply(call, "false");
  answer_lan(app, call, [id = std::move(*id), channel = std::move(*channel)](
                            std::shared_ptr<sharing::lan::LanManager> lan) -> boost::asio::awaitable<Result<std::string>> {
    // A server that was stopped also gives false here, in line with the early answer for a missing
    // manager.
    co_return record::write_text(co_await sharing::lan::lan_control_allows(std::move(lan), id, channel));
  });
}

void acknowledge_remote_control(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto id = args.required<std::string>("commandId");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  auto applied = args.required<bool>("applied");
  // This tests whether the argument was read, not its value: an applied of false passes and is
  // sent on as the outcome.
  if (!applied) return shell::reject(std::move(call.resolver), applied.error());
  answer_lan(app, call, [id = std::move(*id), applied = *applied](std::shared_ptr<sharing::lan::LanManager> lan)
                            -> boost::asio::awaitable<Result<std::string>> {
    // Acknowledging a command id that the server does not know is a success with the value false.
    co_return as_json(co_await sharing::lan::lan_acknowledge_control(std::move(lan), id, applied));
  });
}

void sharing_publish(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  auto args = record::read_arguments<PublishArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The whole argument record moves into the lambda, which keeps the address alive for the task. A
  // missing generation is passed on as missing, not replaced by 0.
  answer_lan(app, call, [held = std::move(*args)](std::shared_ptr<sharing::lan::LanManager> lan)
                            -> boost::asio::awaitable<Result<std::string>> {
    co_return as_json(co_await sharing::lan::lan_publish(std::move(lan), held.url, held.generation));
  });
}

void sharing_selection_changed(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  auto args = record::read_arguments<SelectionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  answer_lan(app, call, [held = std::move(*args)](std::shared_ptr<sharing::lan::LanManager> lan)
                            -> boost::asio::awaitable<Result<std::string>> {
    // Without preservePublication the publication is dropped. After a first publication,
    // generation 4 with true answers revision 1, and generation 5 without the field answers
    // revision 0.
    co_return as_json(co_await sharing::lan::lan_selection_changed(std::move(lan), held.generation, held.command_id,
                                                                   held.preserve_publication.value_or(false)));
  });
}

}  // namespace zorvex::sharing_commands
