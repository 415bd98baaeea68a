// The now-and-next summaries of one selected catalog channel, or of up to 64 visible ones, under
// a request id that cancel_playlist cancels: the request is registered before the job, asked
// before and under the storage read lock, and interrupts a running statement.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/guide/guide_commands.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/guide_summary.h"
#include "shell/shell.h"

template <>
struct zorvex::record::RecordInfo<zorvex::guide::SummaryRequest> {
  using T = zorvex::guide::SummaryRequest;
  // This names the command's argument record and differs from the C++ type, which the summary
  // builder takes directly as its request.
  static constexpr std::string_view name = "SelectedSummaryArguments";
  static constexpr auto members =
      std::make_tuple(field("catalogSourceId", &T::catalog_source_id), field("appChannelId", &T::app_channel_id),
                      field("atMs", &T::at_ms), field("requestId", &T::request_id));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide::VisibleSummariesRequest> {
  using T = zorvex::guide::VisibleSummariesRequest;
  static constexpr std::string_view name = "VisibleSummariesArguments";
  // The channel list is passed on as parsed. An empty one is refused with
  // guide-summary-channel-limit, not as an argument error.
  static constexpr auto members = std::make_tuple(field("channels", &T::channels), field("atMs", &T::at_ms),
                                                  field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {

void guide_selected_summary(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<guide::SummaryRequest>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The id is copied before the request is moved into the job. Reading it from args inside the
  // call below could find it already moved away, because the order in which arguments are
  // evaluated is not fixed.
  const std::string request_id = args->request_id;
  // The frame hands the job a cancellation check next to the connection, and the builder receives
  // both, so it can ask while it works.
  run_guide_cancellable_read(app, call, request_id,
              [request = std::move(*args)](database::Connection& connection, const guide::SummaryCancelled& cancelled) {
                return guide::build_selected_summary(connection, request, cancelled);
              });
}

void guide_visible_summaries(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<guide::VisibleSummariesRequest>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Copied first for the same reason as in the selected summary: the move below empties args.
  const std::string request_id = args->request_id;
  run_guide_cancellable_read(app, call, request_id,
              [request = std::move(*args)](database::Connection& connection, const guide::SummaryCancelled& cancelled) {
                return guide::build_visible_summaries(connection, request, cancelled);
              });
}

}  // namespace zorvex::guide_commands
