// The three account playback commands: start_iptv_playback (a live channel of an account),
// start_iptv_vod_playback (a film or an episode) and stop_iptv_playback (by generation). Each
// start runs through the process's account playback owner, resolves the stream from the
// account's stored catalog or login, starts an account proxy session and answers its loopback
// media address; no upstream address ever reaches the reply.
#pragma once

#include "accounts/account_operations.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

void start_iptv_playback(shell::App& app, shell::CommandCall& call);
void start_iptv_vod_playback(shell::App& app, shell::CommandCall& call);
void stop_iptv_playback(shell::App& app, shell::CommandCall& call);

// The owner's stop of an account's playback, for the vault's save, refresh and removal.
accounts::AccountPlaybackStop account_playback_stop();

}  // namespace zorvex::account_commands
