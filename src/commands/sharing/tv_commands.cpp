#include "commands/sharing/tv_commands.h"

#include "common/command_arguments.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "sharing/send_to_tv/tv_companion.h"
#include "shell/shell.h"

namespace zorvex::sharing_commands {

namespace {

namespace tv = sharing::send_to_tv;

void answer(shell::CommandCall& call, const Result<void>& outcome) {
  shell::resolve_null_or_error(std::move(call.resolver), outcome);
}

// The nearby download as the commands see it. Starting a share is the nearby download's own
// command, not built in this build: every start answers its unavailability code.
tv::NearbyForTv nearby_of(shell::App& app) {
  auto owner = app.try_state<sharing::nearby_download::NearbyOwner>();
  return tv::NearbyForTv{
      .start = []() -> Result<void> { return fail("nearby-unavailable"); },
      .link = [owner]() -> std::optional<std::string> {
        if (!owner) return std::nullopt;
        return sharing::nearby_download::nearby_status_snapshot(*owner).url;
      },
      .arm_install_report = []() -> std::optional<std::string> { return std::nullopt; }};
}

}  // namespace

void tv_connect(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto host = args.required<std::string>("host");
  if (!host) return shell::reject(std::move(call.resolver), host.error());
  answer(call, tv::tv_connect(*host));
}

void tv_pair_start(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto host = args.required<std::string>("host");
  if (!host) return shell::reject(std::move(call.resolver), host.error());
  auto name = args.required<std::string>("name");
  if (!name) return shell::reject(std::move(call.resolver), name.error());
  answer(call, tv::tv_pair_start(*host, *name));
}

void tv_pair_finish(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto code = args.required<std::string>("code");
  if (!code) return shell::reject(std::move(call.resolver), code.error());
  answer(call, tv::tv_pair_finish(*code));
}

void tv_find(shell::App&, shell::CommandCall& call) { answer(call, tv::tv_simple("tvFind")); }
void tv_forget(shell::App&, shell::CommandCall& call) { answer(call, tv::tv_simple("tvForget")); }
void tv_status(shell::App&, shell::CommandCall& call) { answer(call, tv::tv_simple("tvStatus")); }
void tv_disconnect(shell::App&, shell::CommandCall& call) { answer(call, tv::tv_disconnect()); }
void tv_get_helper(shell::App&, shell::CommandCall& call) { answer(call, tv::tv_get_helper()); }
void tv_send_zorv(shell::App& app, shell::CommandCall& call) { answer(call, tv::tv_send_zorv(nearby_of(app))); }
void tv_open_zorv(shell::App& app, shell::CommandCall& call) { answer(call, tv::tv_open_zorv(nearby_of(app))); }

}  // namespace zorvex::sharing_commands
