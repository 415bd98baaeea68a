// The guide page queries: a page of one source's channels, a page of the programmes of mapped
// catalog channels in a window (cut short by the application's close), and what is stored for
// one source. Each reads in one read transaction (the query's own) on its own read-only
// connection, in the guide frame; none writes.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/guide/guide_commands.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/builtin_guide.h"
#include "guide/guide_coverage.h"
#include "guide/guide_queries.h"
#include "guide/guide_snapshots.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct ChannelPageArguments {
  std::string source_id;
  std::string search;
  std::optional<guide::GuideChannelCursor> after_id;
  std::uint64_t page_size = 0;
};

struct ProgramPageArguments {
  guide::ProgramQuery query;
};

struct CoverageArguments {
  std::string source_id;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::ChannelPageArguments> {
  using T = zorvex::guide_commands::ChannelPageArguments;
  static constexpr std::string_view name = "ChannelPageArguments";
  static constexpr auto members =
      std::make_tuple(field("sourceId", &T::source_id), field("search", &T::search),
                      field("afterId", &T::after_id, Presence::OptionalDefaulted), field("pageSize", &T::page_size));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::ProgramPageArguments> {
  using T = zorvex::guide_commands::ProgramPageArguments;
  static constexpr std::string_view name = "ProgramPageArguments";
  static constexpr auto members = std::make_tuple(field("query", &T::query));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::CoverageArguments> {
  using T = zorvex::guide_commands::CoverageArguments;
  static constexpr std::string_view name = "CoverageArguments";
  static constexpr auto members = std::make_tuple(field("sourceId", &T::source_id));
};

namespace zorvex::guide_commands {

void guide_channels(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ChannelPageArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_guide_blocking(app, call, [args = std::move(*args)](const database::ReadyStorage& ready) {
    return on_read_connection(ready, [&](database::Connection& connection) {
      return guide::page_guide_channels(connection, args.source_id, args.search, args.after_id, args.page_size);
    });
  });
}

void guide_programs(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ProgramPageArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  command_frame::run_storage_command(
      app, call, guide_storage_command(),
      [query = std::move(args->query)](const command_frame::StorageJob& job, const database::ReadyStorage& ready) {
        return on_read_connection(ready, [&](database::Connection& connection) {
          // The close interrupts a page that is still being read, so it never waits for one.
          return guide::query_guide_programs(connection, query, [&job] { return !job.interrupt(); });
        });
      });
}

void guide_coverage(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<CoverageArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_guide_blocking(app, call, [source_id = std::move(args->source_id)](const database::ReadyStorage& ready) {
    return guide::run_guide_snapshot<guide::GuideSourceCoverage>(ready, [&](database::Connection& connection) {
      return guide::read_guide_source_coverage(connection, source_id, guide::guide_now_ms);
    });
  });
}

}  // namespace zorvex::guide_commands
