// The paged listing of catalog channels with guide data in a window, under a request id: the
// query is checked before the id is registered, the listing runs as one job on the blocking
// pool under the storage read lock, and a request cancelled meanwhile answers its code instead
// of the page.
#include <memory>
#include <string>

#include "commands/frame/request_frame.h"
#include "commands/frame/storage_steps.h"
#include "commands/guide/guide_commands.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/runners.h"
#include "guide/listed_channels.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct ListedArguments {
  guide::ListedQuery query;
  std::string request_id;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::ListedArguments> {
  using T = zorvex::guide_commands::ListedArguments;
  static constexpr std::string_view name = "ListedArguments";
  static constexpr auto members = std::make_tuple(field("query", &T::query), field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {
namespace {

Result<guide::ListedChannelsPage> list_page(const command_frame::RequestScope& scope, const guide::ListedQuery& query) {
  const guide::ListedStop stop = [&scope] { return !scope.interrupt(); };
  auto page = run_tracked_storage(
      scope, std::nullopt,
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<guide::ListedChannelsPage> {
        auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        return guide::run_listed_channels(*connection, query, generation, stop);
      });
  if (!page) return page;
  // Cancelled or closing while the listing ran: its code, not the page.
  if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
  return page;
}

}  // namespace

void guide_listed_channels(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ListedArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (auto valid = guide::validate_listed_query(args->query); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  command_frame::run_request(app, call, guide_tracked_request(args->request_id),
                             [query = std::move(args->query)](const command_frame::RequestScope& scope) {
                               return list_page(scope, query);
                             });
}

}  // namespace zorvex::guide_commands
