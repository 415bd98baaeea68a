/*
 * Tells whether an origin is the program's own, from a fixed list and one process-wide bridge
 * port.
 */
#include "shell/page_origins.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/ascii_case.h"

namespace zorvex::shell {
namespace {

std::atomic<std::uint16_t> bridge_port{0};

}  // namespace

bool is_bridge_origin(std::string_view origin, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || equals_ignoring_ascii_case(origin, "http://localhost" + suffix);
}

void set_bridge_page_port(std::uint16_t port) { bridge_port.store(port); }

bool is_page_origin(std::string_view origin) {
  if (std::ranges::find(kShellOrigins, origin) != std::end(kShellOrigins)) return true;
  // Loaded once, so the zero check and the comparison see the same port even if another thread
  // changes it.
  const std::uint16_t port = bridge_port.load();
  return port != 0 && is_bridge_origin(origin, port);
}

}  // namespace zorvex::shell
