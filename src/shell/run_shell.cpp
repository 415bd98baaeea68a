/*
 * Runs the program's shell: it creates the chosen backend, the runtime and the core, opens the
 * backend, sets up the core, and returns the core's exit code once the backend's run() returns.
 */
#include <iostream>
#include <thread>

#include "shell/backend_host.h"
#include "shell/runtime.h"

namespace zorvex::shell {
namespace {

Runtime::Options runtime_options() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 2. Blocking
  // threads range from 4 to 16: 6 cores give 12, and 12 cores give 16.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  return {.io_threads = 2, .blocking_threads = std::min(cores * 2, 16u)};
}

}  // namespace

Result<int> run_shell(const AppContext& context, ShellHooks hooks, const LaunchOptions& options) {
  // Destruction order matters: the runtime is stopped (and its pending resolvers answered)
  // while the backend and the core still exist.
  std::unique_ptr<BackendHost> backend = options.backend == LaunchOptions::Backend::Desktop
                                             ? make_desktop_window(context)
                                             : make_bridge_server(context, options.port);
  Runtime runtime(runtime_options());
  ShellCore core(context, std::move(hooks), runtime, *backend);

  auto address = backend->open(core);
  if (!address) {
    // Locals are destroyed in reverse order, the core before the runtime, so each return from here
    // on stops the runtime first.
    runtime.stop();
    return std::unexpected(address.error());
  }
  if (auto ready = core.setup(); !ready) {
    runtime.stop();
    return std::unexpected(ready.error());
  }
  if (options.on_address && !address->empty()) options.on_address(*address);
  backend->run();
  runtime.stop();
  return core.exit_code();
}

}  // namespace zorvex::shell
