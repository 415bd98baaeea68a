#include "commands/sharing/tv_commands.h"

#include "commands/frame/request_frame.h"
#include "commands/sharing/nearby_commands.h"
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

// The nearby download as the commands see it once its start (or the running share) answered.
tv::NearbyForTv nearby_after(Result<void> started, std::shared_ptr<sharing::nearby_download::NearbyOwner> owner) {
  return tv::NearbyForTv{
      .start = [started = std::move(started)] { return started; },
      .link = [owner]() -> std::optional<std::string> { return sharing::nearby_download::nearby_status_snapshot(*owner).url; },
      .arm_install_report = [owner] { return sharing::nearby_download::issue_install_check_in(*owner); }};
}

// Sending the program to a television starts (or reuses) the nearby share first, then asks the
// television through the bridge. A free coroutine: its arguments live in its own frame.
template <class Send>
boost::asio::awaitable<Result<void>> send_after_start(const command_frame::RequestScope& scope,
                                                     std::shared_ptr<sharing::nearby_download::NearbyOwner> owner,
                                                     Send send) {
  auto status = co_await start_nearby_share(scope, owner);
  Result<void> started;
  if (!status) started = std::unexpected(status.error());
  co_return send(nearby_after(std::move(started), std::move(owner)));
}

template <class Send>
void after_nearby_start(shell::App& app, shell::CommandCall& call, Send send) {
  auto owner = app.try_state<sharing::nearby_download::NearbyOwner>();
  if (!owner) return std::move(call.resolver).reject("nearby-unavailable");
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Io,
       .worker_failed = "nearby-unavailable"},
      [owner, send](const command_frame::RequestScope& scope) { return send_after_start(scope, owner, send); });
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
void tv_send_zorv(shell::App& app, shell::CommandCall& call) {
  after_nearby_start(app, call, [](const tv::NearbyForTv& nearby) { return tv::tv_send_zorv(nearby); });
}
void tv_open_zorv(shell::App& app, shell::CommandCall& call) {
  after_nearby_start(app, call, [](const tv::NearbyForTv& nearby) { return tv::tv_open_zorv(nearby); });
}

}  // namespace zorvex::sharing_commands
