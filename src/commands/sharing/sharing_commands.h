// The sharing commands that answer at once: the nearby download's status and stop, the cancel of
// a cast discovery, and the favourites exchange session (status, code approval, taking the
// received list, stop), and the LAN share server's start and stop. The owners live in src/sharing;
// only the start adds a closing check.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::sharing_commands {

void nearby_status(shell::App& app, shell::CommandCall& call);
void nearby_stop(shell::App& app, shell::CommandCall& call);
void cast_cancel_discovery(shell::App& app, shell::CommandCall& call);
// The favourites commands take the session's "id" first.
void favorites_status(shell::App& app, shell::CommandCall& call);
void favorites_approve(shell::App& app, shell::CommandCall& call);
void favorites_take(shell::App& app, shell::CommandCall& call);
void favorites_stop(shell::App& app, shell::CommandCall& call);
// The favourites commands that reach the network (favorites_commands.cpp): open a receiving
// session and answer its {name, address}; start sending a list to a receiver (null at once, the
// outcome through favorites_status); list the receivers advertised nearby.
void favorites_receive(shell::App& app, shell::CommandCall& call);
void favorites_send(shell::App& app, shell::CommandCall& call);
void favorites_discover(shell::App& app, shell::CommandCall& call);

// The LAN share server: start on an explicit private or loopback address with the user's
// certificate and key files ({address, pairingSecret}), and stop (null).
void start_server(shell::App& app, shell::CommandCall& call);
void stop_server(shell::App& app, shell::CommandCall& call);
// The host's sharing on the running server: a view-only or controller invitation code, the
// paired devices' viewer ids, and disconnecting one device.
void sharing_invite(shell::App& app, shell::CommandCall& call);
void sharing_viewers(shell::App& app, shell::CommandCall& call);
void sharing_revoke(shell::App& app, shell::CommandCall& call);
// The channel the host plays, published to the viewers ({revision, mediaId}), and the host's
// selection change ({generation, publicationRevision}).
void sharing_publish(shell::App& app, shell::CommandCall& call);
void sharing_selection_changed(shell::App& app, shell::CommandCall& call);
// The host's side of remote control: the next command from a controller (or null within about
// 250 ms), whether a command is still active or allows a channel, and the outcome.
void next_remote_control(shell::App& app, shell::CommandCall& call);
void remote_control_active(shell::App& app, shell::CommandCall& call);
void remote_control_allows(shell::App& app, shell::CommandCall& call);  // also sharing_control_allows
void acknowledge_remote_control(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::sharing_commands
