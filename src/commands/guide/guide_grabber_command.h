// The guide grabber's channel list: the catalog's guide identities read in the guide frame, then
// the public guides list downloaded under the request id (which cancel_playlist cancels) and the
// channel list written from both (guide/grabber_channels.h). Nothing is stored; the page saves
// the reply's document as a file.
#pragma once

#include <memory>
#include <string>

#include "common/settings.h"
#include "discovery/http_client.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// How the export reaches the guides list. Production registers nothing and gets the setting and
// direct connections; tests register their own, routing it to a loopback server.
struct GrabberNetwork {
  discovery::NetworkAccess access;
  std::string guides_list_address = std::string(settings::kGuidesListAddress);
};

// Argument requestId; answers a GrabberChannelList. Errors: "application-closing", the guide
// frame's ("storage-lock", the storage state's code, "guide-worker-failed"),
// "guide-catalog-channel-limit", "guide-database-operation-failed", "request-lock", the request
// registry's codes, "guide-grabber-canceled" and the codes of the download and the export.
void guide_grabber_channels(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
