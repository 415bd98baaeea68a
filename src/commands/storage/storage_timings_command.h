// get_storage_timings: the storage timing tables as one diagnostics document. Answers at once
// from any state of storage (the counters exist for the whole process); never fails.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::storage_commands {

void get_storage_timings(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::storage_commands
