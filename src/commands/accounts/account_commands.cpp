/*
 * Reads the playback timing once and resolves the call with its JSON text; an absent record
 * becomes the literal null, not an error.
 */
#include "commands/accounts/account_commands.h"

#include "accounts/account_playback_proxy/timing.h"
#include "common/record.h"
#include "shell/shell.h"

namespace zorvex::account_commands {

void account_playback_start_timing(shell::App&, shell::CommandCall& call) {
  const auto timing = accounts::read_proxy_timing();
  std::move(call.resolver).resolve_json(timing ? record::write_text(*timing) : "null");
}

}  // namespace zorvex::account_commands
