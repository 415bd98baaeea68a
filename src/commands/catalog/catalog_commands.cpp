#include "commands/catalog/catalog_commands.h"

#include "catalog/query_cancellation.h"
#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::catalog_commands {

void cancel_catalog_query(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("request-lock");
  shell::resolve_null_or_error(
      std::move(call.resolver),
      catalog::cancel_catalog_query_request(catalog::query_cancellation_registry(), state->requests, *request_id));
}

void query_cancellation_snapshot(shell::App&, shell::CommandCall& call) {
  std::move(call.resolver)
      .resolve_json(record::write_text(catalog::snapshot_query_cancellations(catalog::query_cancellation_registry())));
}

}  // namespace zorvex::catalog_commands
