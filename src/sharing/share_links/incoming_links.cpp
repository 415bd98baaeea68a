/*
 * Answers the front end with the kept share link as JSON, or null when there is none, and empties
 * the store doing so.
 */
#include "sharing/share_links/incoming_links.h"

#include "common/json/writer.h"
#include "shell/shell.h"

namespace zorvex::sharing::share_links {

void take_incoming_link(shell::App& app, shell::CommandCall& call) {
  const auto links = app.try_state<IncomingLinks>();
  const auto link = links ? links->take() : std::nullopt;
  std::move(call.resolver).resolve_json(link ? json::quoted(*link) : "null");
}

}  // namespace zorvex::sharing::share_links
