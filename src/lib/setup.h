// The setup hook: creates the managed state and starts the background work, once, after the
// window "main" exists and before the first event. It never waits for storage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvex::shell {
class App;
}

namespace zorvex {

// What setup reads of the process: its arguments and VYT_DATA_DIR.
struct LaunchEnvironment {
  std::vector<std::string> arguments;  // the program's own name first
  std::optional<std::string> data_dir;  // VYT_DATA_DIR, raw, when set
};

Result<void> setup_application(shell::App& app, const LaunchEnvironment& launch);

}  // namespace zorvex
