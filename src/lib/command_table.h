// The command channel's entrance: the origin check and the table that maps every command name
// to its handler. To find a command's handler, look its name up in command_table.cpp; the
// handler lives in the module of the subsystem whose work it does.
#pragma once

#include <span>
#include <string_view>

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex {

// A handler answers its call exactly once, through call.resolver, now or from a task it spawns.
using CommandHandler = void (*)(shell::App& app, shell::CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
};

inline constexpr std::string_view kMainWindow = "main";
// Names are 7 to 39 bytes; anything else is never found.
inline constexpr std::size_t kMinCommandName = 7;
inline constexpr std::size_t kMaxCommandName = 39;

// The command handler given to the shell: calls from any webview but "main" are answered
// "native-command-origin-refused" without being read; the others are dispatched.
bool guard_command_origin(shell::App& app, shell::CommandCall& call);

// Hands the call to its handler and returns true, or returns false for an unknown name (exact,
// case-sensitive match), which the shell answers "Command NAME not found".
bool dispatch_command(shell::App& app, shell::CommandCall& call);

// Every command of the table (for tests and diagnostics); null when the name is unknown.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);
// Whether the command's subsystem is not built yet (it answers "not-implemented").
bool is_not_implemented(std::string_view name);

}  // namespace zorvex
