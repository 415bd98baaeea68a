// The cast session commands: cast_start (the casting frame, then the start of
// src/sharing/casting/cast_sessions.h under its 40-second deadline), cast_status and cast_stop
// (no frame: they work as long as their session is in the table, also while casting closes).
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::sharing_commands {

// {deviceId, sessionId, selection, allowHttp, allowHttpReceiver?}
void cast_start(shell::App& app, shell::CommandCall& call);
void cast_status(shell::App& app, shell::CommandCall& call);  // {sessionId}
void cast_stop(shell::App& app, shell::CommandCall& call);    // {sessionId}: true or false

}  // namespace zorvex::sharing_commands
