// The refresh commands. The plan is one read on the blocking pool. A refresh is admitted by the
// guide owner only while it is idle; otherwise the answer is "deferred" and neither the request
// id nor storage is touched. An admitted refresh registers its request id (so cancel_playlist
// reaches it) and runs as a task on the io threads, its storage steps and its parse on the
// blocking pool; the owner's operation ends with the work.
#include "commands/guide/guide_refresh_commands.h"

#include <cstdint>
#include <limits>
#include <string>

#include "commands/frame/request_frame.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/builtin_guide.h"
#include "guide/guide_refresh.h"
#include "guide/native_guide/guide_refresh_cycle.h"
#include "guide/native_guide/native_guides.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct RefreshDueArguments {
  std::string source_id;
  std::uint64_t expected_revision = 0;
  std::string request_id;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::RefreshDueArguments> {
  using T = zorvex::guide_commands::RefreshDueArguments;
  static constexpr std::string_view name = "RefreshDueArguments";
  static constexpr auto members =
      std::make_tuple(field("sourceId", &T::source_id), field("expectedRevision", &T::expected_revision),
                      field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {
namespace {

// What the refresh's task holds: the owner's operation ends when the work has ended, before the
// request id is released.
struct RefreshTask {
  guide::RefreshRequest request;
  std::shared_ptr<guide::NativeGuides> guides;
  guide::GuideOperation operation;
  guide::RefreshInputs inputs;

  boost::asio::awaitable<Result<guide::GuideRefreshDue>> operator()(const command_frame::RequestScope& scope) {
    guide::RefreshContext context{scope.app.runtime(), *guides, *scope.admission, operation.flag()};
    auto outcome = co_await guide::guide_refresh_work(request, context, inputs);
    operation.end();
    co_return outcome;
  }
};

}  // namespace

void guide_refresh_plan(shell::App& app, shell::CommandCall& call) {
  auto now = guide::guide_now_ms();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  run_guide_blocking(app, call, [now = *now](const database::ReadyStorage& ready) {
    return on_read_connection(ready, [now](database::Connection& reader) { return guide::plan_guide_refresh(reader, now); });
  });
}

void guide_refresh_due(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RefreshDueArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // No stored revision is that high: the due check would refuse it.
  if (args->expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::move(call.resolver).reject("guide-stale-revision");
  }
  guide::RefreshRequest request{args->source_id, static_cast<std::int64_t>(args->expected_revision),
                                args->request_id};
  auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("application-closing");
  auto admitted = guide::admit_guide_refresh(*guides, request.source_id, request.request_id);
  if (!admitted) return shell::reject(std::move(call.resolver), admitted.error());
  if (!*admitted) {
    auto deferred = guide::deferred_refresh(request);
    if (!deferred) return shell::reject(std::move(call.resolver), deferred.error());
    return std::move(call.resolver).resolve_json(record::write_text(*deferred));
  }
  // The work waits on the io threads; its storage steps and its parse go to the blocking pool.
  auto frame = guide_tracked_request(request.request_id);
  frame.pool = command_frame::Pool::Io;
  command_frame::run_request(app, call, std::move(frame),
                             RefreshTask{std::move(request), std::move(guides), std::move(**admitted),
                                         guide::guide_refresh_inputs()});
}

}  // namespace zorvex::guide_commands
