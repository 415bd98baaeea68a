#include "commands/sharing/sharing_commands.h"

#include "common/command_arguments.h"
#include "common/json/writer.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/shell.h"

namespace zorvex::sharing_commands {
namespace {

void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }

// The favourites commands read the session id first; the owner is always registered by setup.
template <class Act>
void with_favorites(shell::App& app, shell::CommandCall& call, Act act) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto id = args.required<std::string>("id");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  const auto owner = app.try_state<sharing::favorites::Owner>();
  if (!owner) return std::move(call.resolver).reject("favorites-network-unavailable");
  act(*owner, *id, args);
}

}  // namespace

void nearby_status(shell::App& app, shell::CommandCall& call) {
  const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>();
  if (!owner) return reply(call, record::write_text(sharing::nearby_download::NearbyStatus{}));
  reply(call, record::write_text(sharing::nearby_download::nearby_status_snapshot(*owner)));
}

// Always answers null; the event lets every view of the share refresh.
void nearby_stop(shell::App& app, shell::CommandCall& call) {
  if (const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>()) {
    sharing::nearby_download::stop_nearby_share(*owner);
  }
  app.emit("nearby-share-changed", "null");
  reply(call, "null");
}

void cast_cancel_discovery(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  const auto casting = app.try_state<sharing::casting::CastingManager>();
  if (!casting) return std::move(call.resolver).reject("cast-discovery-owner-lock");
  shell::resolve_null_or_error(std::move(call.resolver), sharing::casting::cancel_cast_discovery(*casting, *request_id));
}

void favorites_status(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    reply(call, sharing::favorites::write_favorites_status(sharing::favorites::read_favorites_status(owner, id)));
  });
}

void favorites_approve(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto& args) {
    const auto code = args.template required<std::string>("code");
    if (!code) return shell::reject(std::move(call.resolver), code.error());
    shell::resolve_null_or_error(std::move(call.resolver), sharing::favorites::approve_favorites_code(owner, id, *code));
  });
}

void favorites_take(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    const auto list = sharing::favorites::take_received_favorites(owner, id);
    if (!list) return reply(call, "null");
    json::Writer out;
    out.string(*list);
    reply(call, out.take());
  });
}

void favorites_stop(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    sharing::favorites::stop_favorites_session(owner, std::string_view(id));
    reply(call, "null");
  });
}

}  // namespace zorvex::sharing_commands
