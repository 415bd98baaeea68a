// series_identity_lookup: the user's series lookup in the network frame, cancellable by its
// request id. It needs no storage: it works while storage starts or has failed.
#include "catalog/series_identity.h"
#include "commands/catalog/catalog_commands.h"
#include "commands/catalog/catalog_network.h"
#include "commands/frame/network_frame.h"
#include "common/command_arguments.h"

namespace zorvex::catalog_commands {
namespace {

// Decodes a query and a request id, then runs the lookup as a registered command that can be
// cancelled through its stop token. Arguments that fail to decode are rejected before anything is
// registered. The lookup's result becomes either an error reply or JSON text.
struct SeriesLookupArguments {
  std::string query;
  std::string request_id;
};

}  // namespace
}  // namespace zorvex::catalog_commands

template <>
struct zorvex::record::RecordInfo<zorvex::catalog_commands::SeriesLookupArguments> {
  using T = zorvex::catalog_commands::SeriesLookupArguments;
  static constexpr std::string_view name = "SeriesLookupArguments";
  // The second member is called requestId in the JSON, unlike the field.
  static constexpr auto members = std::make_tuple(field("query", &T::query), field("requestId", &T::request_id));
};

namespace zorvex::catalog_commands {

void series_identity_lookup(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SeriesLookupArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  using namespace command_frame;
  RegisteredCommand command{args->request_id, NetworkAdmission::Operation, "series-canceled", {}};
  // The job owns its query and holds the network object itself, because `args` is a local that
  // ends with this function. The id was copied into the command above, so moving the query leaves
  // it intact.
  run_registered(app, call, std::move(command),
                 [network = catalog_network(app), query = std::move(args->query)](std::stop_token stop) {
                   auto reply = catalog::lookup_series_identity(query, network->series_host, network->access,
                                                                std::move(stop));
                   if (!reply) return error_reply(std::move(reply.error()));
                   return json_reply(record::write_text(*reply));
                 });
}

}  // namespace zorvex::catalog_commands
