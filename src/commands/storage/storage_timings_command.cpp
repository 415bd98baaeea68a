/*
 * Answers the call by taking a snapshot of the process-wide timing counters and resolving with its
 * JSON form.
 */
#include "commands/storage/storage_timings_command.h"

#include "database/storage_timings.h"
#include "shell/shell.h"

namespace zorvex::storage_commands {

void get_storage_timings(shell::App&, shell::CommandCall& call) {
  std::move(call.resolver)
      .resolve_json(database::storage_timings_json(database::storage_timings_snapshot()));
}

}  // namespace zorvex::storage_commands
