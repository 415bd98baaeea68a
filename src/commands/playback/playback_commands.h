// The playback and viewing commands: the viewing wake flag and its diagnostics, the back request
// acknowledgement, and the stored viewing settings. The wake commands and the acknowledgement
// touch no storage; the settings commands run in the storage frame with a request id, the
// equivalent channels in it without one.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::playback_commands {

// Sets the process-wide viewing flag first (the periodic backup holds back while it is set), then
// answers the wake status. Switching viewing off is never refused. Errors: "application-closing"
// (only when switching on), "viewing-wake-worker-unconfirmed" (the task was lost).
void set_viewing_active(shell::App& app, shell::CommandCall& call);
// What the core knows about keeping the screen awake: nothing is held on this platform. Errors:
// "application-closing", "viewing-wake-worker-unconfirmed".
void get_viewing_wake_diagnostics(shell::App& app, shell::CommandCall& call);
// Checks a native video request completely; this system has no native video surface, so a
// request that passes answers "native-video-unavailable". Errors: "native-video-invalid",
// "native-video-source-refused".
void native_video(shell::App& app, shell::CommandCall& call);
// The native live session commands: no storage, no admission; the owner's closed flag decides.
// Open answers {"session","url"} (the relay's loopback address to play); errors those of
// playback::open_native_live. Renew answers null or "native-live-stale" and the relay's renewal
// codes. Close answers null in every case, once the session's relay has stopped.
void native_live_open(shell::App& app, shell::CommandCall& call);
void native_live_renew(shell::App& app, shell::CommandCall& call);
void native_live_close(shell::App& app, shell::CommandCall& call);
// Keeps nothing; answers null once `requestId` is read.
void acknowledge_back(shell::App& app, shell::CommandCall& call);
// Puts the calling window into fullscreen or out of it: null, or "fullscreen-unavailable".
void set_fullscreen(shell::App& app, shell::CommandCall& call);

// Errors: the request admission's and storage job codes, "viewing-settings-storage".
void read_viewing_settings(shell::App& app, shell::CommandCall& call);
// Answers the settings as stored after the write. Errors: "viewing-settings-invalid" (before the
// request id is registered), the admission and storage codes, "storage-writer-lock", those of
// playback::write_viewing_settings_store.
void write_viewing_settings(shell::App& app, shell::CommandCall& call);

// The channels that carry the selected one's programme now (playback::find_equivalent_live_channels),
// read on a read-only connection that waits up to 2 s for a writer. Errors: "application-closing",
// "storage-lock", the stored failure code, the open's codes, those of the search,
// "equivalent-source-worker" (the job was lost).
void equivalent_live_channels(shell::App& app, shell::CommandCall& call);

// The account channels that carry the selected one's programme now
// (playback::find_equivalent_paid_channels), in the same frame as the live channels' command.
void equivalent_paid_channels(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::playback_commands
