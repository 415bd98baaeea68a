#include "commands/guide/guide_grabber_command.h"

#include <exception>
#include <utility>
#include <vector>

#include "commands/frame/network_frame.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/builtin_guide.h"
#include "guide/grabber_channels.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct GrabberArguments {
  std::string request_id;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::GrabberArguments> {
  using T = zorvex::guide_commands::GrabberArguments;
  static constexpr std::string_view name = "GrabberArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {
namespace {

using Identities = std::vector<std::string>;

std::shared_ptr<const GrabberNetwork> grabber_network(const shell::App& app) {
  if (auto registered = app.try_state<GrabberNetwork>()) return registered;
  return std::make_shared<const GrabberNetwork>();
}

// Runs `step`; a step that throws (out of memory on a large list) answers `lost`.
template <class Step>
auto guarded(std::string_view lost, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception&) {
    return fail(std::string(lost));
  }
}

// The download and the export, on the network pool while the request id is registered.
command_frame::WorkReply export_channels(const GrabberNetwork& network, const Identities& identities,
                                         std::stop_token stop) {
  // The download's only step that can throw is the list's parse.
  auto rows = guarded("guide-grabber-invalid", [&] {
    return guide::fetch_grabber_guides(network.guides_list_address, stop, network.access);
  });
  if (!rows) return command_frame::error_reply(std::move(rows.error()));
  auto list = guarded("guide-worker-failed", [&] {
    return guide::export_grabber_channels(
        *rows, identities, {.feed_catalog = guide::embedded_catalog(), .source = network.guides_list_address});
  });
  if (!list) return command_frame::error_reply(std::move(list.error()));
  return command_frame::json_reply(record::write_text(*list));
}

// The second step, once the identities are read: a tracked operation of its own and the request
// id, registered only now so a repeated id is refused after the catalog read.
void download_and_export(shell::App& app, shell::CommandCall& call, std::string request_id,
                         std::shared_ptr<const Identities> identities) {
  command_frame::RegisteredCommand command{.request_id = std::move(request_id),
                                           .admission = command_frame::NetworkAdmission::Operation,
                                           .canceled_code = "guide-grabber-canceled"};
  command_frame::run_registered(app, call, std::move(command),
                                [network = grabber_network(app), identities](std::stop_token stop) {
                                  return export_channels(*network, *identities, std::move(stop));
                                });
}

}  // namespace

void guide_grabber_channels(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<GrabberArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto identities = std::make_shared<Identities>();
  auto caller = std::make_shared<shell::CommandCall>(
      shell::CommandCall{call.label, call.name, call.args, std::move(call.resolver), call.raw});
  // The identities' read answers null to this resolver; its failure is the command's answer.
  shell::CommandCall read{call.label, call.name, call.args,
                          shell::Resolver([&app, caller, identities, request_id = std::move(args->request_id)](
                                              shell::Reply reply) mutable {
                            if (reply.kind == shell::Reply::Kind::Error) {
                              return std::move(caller->resolver).reject(std::move(reply.text));
                            }
                            download_and_export(app, *caller, std::move(request_id), std::move(identities));
                          }),
                          call.raw};
  run_guide_blocking(app, read, [identities](const database::ReadyStorage& ready) {
    return on_read_connection(ready, [&](database::Connection& connection) -> Result<void> {
      auto ids = guide::list_catalog_provider_ids(connection);
      if (!ids) return std::unexpected(std::move(ids.error()));
      *identities = std::move(*ids);
      return {};
    });
  });
}

}  // namespace zorvex::guide_commands
