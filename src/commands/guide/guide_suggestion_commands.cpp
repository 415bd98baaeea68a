/*
 * Answers two questions about mapping channels to guides, each as a blocking guide job that reads
 * through on_read_connection. The mapping question parses its arguments first, so a bad record is
 * rejected before a job starts. The feed question takes no arguments: its job loads the catalog's
 * provider ids once and uses that list for both the embedded catalog and the official rows.
 */
#include "commands/guide/guide_suggestion_commands.h"

#include <vector>

#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/builtin_guide.h"
#include "guide/mapping_suggestion.h"
#include "guide/official_schedule.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct SuggestionArguments {
  guide::GuideSuggestionQuery query;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::SuggestionArguments> {
  using T = zorvex::guide_commands::SuggestionArguments;
  static constexpr std::string_view name = "SuggestionArguments";
  static constexpr auto members = std::make_tuple(field("query", &T::query));
};

namespace zorvex::guide_commands {
namespace {

// The official schedules' rows, in the order pack_suggestions puts each at the front: Comet,
// then the children's feed, so the children's feed leads.
std::vector<guide::GuidePackSuggestion> official_rows(const std::vector<std::string>& provider_ids) {
  std::vector<guide::GuidePackSuggestion> rows;
  // A builder may yield no row, and that one is left out. The row is taken by value because the
  // elements of a braced list are const and could not be moved from.
  for (auto row : {guide::official_comet_feed_row(provider_ids), guide::official_kids_feed_row(provider_ids)}) {
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

void guide_suggest_mapping(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SuggestionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The job owns the query, since args ends with this function.
  run_guide_blocking(app, call, [query = std::move(args->query)](const database::ReadyStorage& ready) {
    return on_read_connection(ready, [&](database::Connection& connection) {
      return guide::suggest_guide_mapping(connection, query);
    });
  });
}

void guide_pack_suggestions(shell::App& app, shell::CommandCall& call) {
  run_guide_blocking(app, call, [](const database::ReadyStorage& ready) {
    using Rows = std::vector<guide::GuidePackSuggestion>;
    return on_read_connection(ready, [&](database::Connection& connection) -> Result<Rows> {
      auto ids = guide::list_catalog_provider_ids(connection);
      // Without the ids there is nothing to count, so the read's error becomes the answer.
      if (!ids) return std::unexpected(ids.error());
      return guide::pack_suggestions(guide::embedded_catalog(), *ids, official_rows(*ids));
    });
  });
}

}  // namespace zorvex::guide_commands
