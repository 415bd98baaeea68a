// The two backends as run_shell sees them: open the window or the server, then run the main
// loop on the calling thread until quit().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/shell_core.h"

namespace zorvex::shell {

class BackendHost : public Backend {
 public:
  // Creates the window or binds the server and starts loading the page; the main loop does not
  // run yet. Returns the address to open (bridge) or an empty text (desktop).
  // Errors: "shell-backend-failed" with the reason as context.
  virtual Result<std::string> open(ShellCore& core) = 0;
  // Runs the main loop until quit().
  virtual void run() = 0;
};

std::unique_ptr<BackendHost> make_desktop_window(const AppContext& context);
std::unique_ptr<BackendHost> make_bridge_server(const AppContext& context, std::uint16_t port);

}  // namespace zorvex::shell
