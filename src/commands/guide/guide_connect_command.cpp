// The cached catalog connect command. Its work runs on the blocking pool, one storage step after
// the other, each under the storage read lock with the request's admission: the check of the
// sources, the reviewed crosswalk when the default guide source is named, then the matching step
// under the storage writer lock, which runs the dry run and only when that found something the
// backup and the write. The matching step refuses a storage root reopened since the first step.
#include "commands/guide/guide_connect_command.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/frame/request_frame.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "guide/cached_connect.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct ConnectArguments {
  std::string expected_catalog_revision;
  std::vector<guide::CachedSource> sources;
  std::optional<std::vector<guide::ReviewedAliases>> aliases;
  std::string request_id;
  std::optional<bool> cache_only;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::ConnectArguments> {
  using T = zorvex::guide_commands::ConnectArguments;
  static constexpr std::string_view name = "ConnectArguments";
  static constexpr auto members = std::make_tuple(
      field("expectedCatalogRevision", &T::expected_catalog_revision), field("sources", &T::sources),
      field("aliases", &T::aliases, Presence::Optional), field("requestId", &T::request_id),
      field("cacheOnly", &T::cache_only, Presence::Optional));
};

namespace zorvex::guide_commands {
namespace {

using guide::CachedMatchRequest;
using guide::CachedMatchSummary;

// One storage step on a read-only connection of its own; its value with the storage generation.
template <class T, class Step>
Result<database::Generational<T>> connection_step(const command_frame::RequestScope& scope,
                                                  std::optional<std::uint64_t> expected, Step step) {
  return run_tracked_storage(
      scope, expected,
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<database::Generational<T>> {
        auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        auto value = step(*connection);
        if (!value) return std::unexpected(value.error());
        return database::Generational<T>{std::move(*value), generation};
      });
}

// The matching step, under the generation of the first step: the writer lock for the whole
// step, the dry run, and only when it found new mappings the verified backup and the write.
Result<CachedMatchSummary> matching_step(const command_frame::RequestScope& scope, std::uint64_t generation,
                                         const CachedMatchRequest& request, const guide::CachedStop& stop) {
  return run_tracked_storage(
      scope, generation, [&](const database::ReadyStorage& ready, std::uint64_t) -> Result<CachedMatchSummary> {
        auto held = database::process_storage_writer_lock().lock_polling(scope.interrupt);
        if (!held) return std::unexpected(held.error());
        return database::run_two_phase_write<CachedMatchSummary>(
            ready, scope.interrupt,
            [&](database::Connection& reader) -> Result<database::ReadDecision<CachedMatchSummary>> {
              auto dry = guide::dry_run_cached_match(reader, request, stop);
              if (!dry) return std::unexpected(dry.error());
              return database::ReadDecision<CachedMatchSummary>{std::move(*dry)};
            },
            [&](database::Connection& writer) { return guide::write_cached_mappings(writer, request, stop); });
      });
}

// The crosswalk outcome and table for a request that names the default guide source.
Result<guide::ReviewedCrosswalkSnapshot> crosswalk_for(const CachedMatchRequest& request,
                                                       const database::InterruptCheck& admission) {
  if (request.cache_only) return guide::reviewed_crosswalk_snapshot();  // never the network
  return guide::fetch_reviewed_crosswalk(admission);
}

Result<CachedMatchSummary> connect_cached_catalog_work(const command_frame::RequestScope& scope,
                                                       CachedMatchRequest request) {
  const guide::CachedStop stop = [&scope] { return !scope.interrupt(); };
  if (auto limited = guide::check_cached_alias_limits(request.aliases); !limited) {
    return std::unexpected(limited.error());
  }
  if (request.sources.empty()) {
    auto summary = connection_step<CachedMatchSummary>(scope, std::nullopt, [&](database::Connection& connection) {
      return guide::summarize_unconnected_catalog(connection, request, stop);
    });
    if (!summary) return std::unexpected(summary.error());
    return std::move(summary->value);
  }
  auto checked = connection_step<bool>(scope, std::nullopt, [&](database::Connection& connection) {
    return guide::check_cached_sources(connection, request, stop);
  });
  if (!checked) return std::unexpected(checked.error());
  if (checked->value) {
    auto crosswalk = crosswalk_for(request, scope.interrupt);
    if (!crosswalk) return std::unexpected(crosswalk.error());
    request.crosswalk = std::move(crosswalk->identities);
    request.crosswalk_outcome = std::move(crosswalk->outcome);
  }
  if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
  return matching_step(scope, checked->generation, request, stop);
}

}  // namespace

void guide_connect_cached_catalog(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ConnectArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  CachedMatchRequest request{.expected_catalog_revision = std::move(args->expected_catalog_revision),
                             .sources = std::move(args->sources),
                             .aliases = std::move(args->aliases).value_or(std::vector<guide::ReviewedAliases>{}),
                             .cache_only = args->cache_only.value_or(false)};
  command_frame::run_request(app, call, guide_tracked_request(args->request_id),
                             [request = std::move(request)](const command_frame::RequestScope& scope) {
                               return connect_cached_catalog_work(scope, request);
                             });
}

}  // namespace zorvex::guide_commands
