// Process entry and run: reads the launch options, builds the application context on its own
// thread, and runs the application shell until the program exits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace zorvex {

struct LaunchArguments {
  bool serve = false;  // --serve: the browser bridge instead of the desktop window
  std::optional<std::uint16_t> port;  // --port N; 0 picks a free port (tests); none: the default
};

// Errors: "launch-argument-invalid" (context: the argument).
Result<LaunchArguments> parse_launch_arguments(std::span<const std::string_view> arguments);

// Returns the process's exit status.
int run_application(int argc, char** argv);

}  // namespace zorvex
