/*
 * Answers on the calling thread from a snapshot of the process's download owner, without a request
 * frame.
 */
#include "commands/archives/archive_commands.h"

#include "archives/archive_download_owner/archive_download_owner.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {

void archive_download_status(shell::App&, shell::CommandCall& call) {
  const auto status = archives::archive_download_status_snapshot(archives::archive_download_owner());
  // Passes on the error's code alone.
  if (!status) return std::move(call.resolver).reject(status.error().code);
  std::move(call.resolver).resolve_json(*status ? record::write_text(**status) : "null");
}

}  // namespace zorvex::archive_commands
