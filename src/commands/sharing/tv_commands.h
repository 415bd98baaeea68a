// The companion-television commands (src/sharing/send_to_tv/tv_companion.h): on this desktop
// build each answers "tv-unavailable" after its own checks, `tv_disconnect` null.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::sharing_commands {

void tv_connect(shell::App& app, shell::CommandCall& call);      // {host}
void tv_pair_start(shell::App& app, shell::CommandCall& call);   // {host, name}
void tv_pair_finish(shell::App& app, shell::CommandCall& call);  // {code}
void tv_find(shell::App& app, shell::CommandCall& call);
void tv_forget(shell::App& app, shell::CommandCall& call);
void tv_status(shell::App& app, shell::CommandCall& call);
void tv_disconnect(shell::App& app, shell::CommandCall& call);
void tv_get_helper(shell::App& app, shell::CommandCall& call);
void tv_send_zorv(shell::App& app, shell::CommandCall& call);
void tv_open_zorv(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::sharing_commands
