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
#include "shell/shell.h"

namespace zorvex::guide_commands {

void guide_refresh_plan(shell::App& app, shell::CommandCall& call) {
  auto now = guide::guide_now_ms();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  run_guide_blocking(app, call, [now = *now](const database::ReadyStorage& ready) {
    return on_read_connection(ready, [now](database::Connection& reader) { return guide::plan_guide_refresh(reader, now); });
  });
}

}  // namespace zorvex::guide_commands
