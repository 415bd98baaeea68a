// The paged listing of catalog channels with guide data in a window, under a request id: the
// query is checked before the id is registered, the listing runs as one job on the blocking
// pool under the storage read lock with the listed-channels cache, a cursor read under another
// storage root is refused before the listing, and a request cancelled meanwhile answers its code
// instead of the page.
#include <memory>
#include <string>

#include "commands/frame/request_frame.h"
#include "commands/frame/storage_steps.h"
#include "commands/guide/guide_commands.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/runners.h"
#include "guide/listed_channels_cache.h"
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

Result<guide::ListedChannelsPage> list_page(const command_frame::RequestScope& scope, const guide::ListedQuery& query,
                                            std::optional<std::uint64_t> cursor_generation,
                                            guide::ListedChannelsCache& cache) {
  const guide::ListedStop stop = [&scope] { return !scope.interrupt(); };
  auto page = run_tracked_storage(
      scope, cursor_generation,
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<guide::ListedChannelsPage> {
        const auto path = ready.root.database();
        // Stamped before the connection opens, so a file replaced after the stamp is seen.
        auto stamp = guide::listed_cache_stamp(path);
        if (!stamp) return std::unexpected(stamp.error());
        auto connection = database::open_main_database(path, true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        return guide::listed_channels_job(*connection, query, generation, stop, cache, path, *stamp);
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
  auto cursor = guide::validate_listed_query(args->query);
  if (!cursor) return shell::reject(std::move(call.resolver), cursor.error());
  auto cache = app.try_state<guide::ListedChannelsCache>();
  if (!cache) return std::move(call.resolver).reject("application-closing");
  // A follow-up page belongs to the storage root its cursor was listed under.
  std::optional<std::uint64_t> generation;
  if (*cursor) generation = (*cursor)->root_generation;
  command_frame::run_request(app, call, guide_tracked_request(args->request_id),
                             [query = std::move(args->query), generation, cache](const command_frame::RequestScope& scope) {
                               return list_page(scope, query, generation, *cache);
                             });
}

}  // namespace zorvex::guide_commands
