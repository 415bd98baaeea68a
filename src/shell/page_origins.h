// The origins under which the shell serves the program's own front end: the desktop window's
// custom scheme, the http and https origins of the shell's local host name, and, while the
// browser bridge serves the page, the bridge's own loopback origin. The local proxies admit
// cross-origin media requests from these only.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvex::shell {

inline constexpr std::string_view kShellOrigins[] = {"zorvex://app", "http://zorvex.localhost",
                                                     "https://zorvex.localhost"};

// "http://127.0.0.1:PORT" or "http://localhost:PORT" (the host name compared ignoring case): the
// page origin of a bridge listening on `port`.
bool is_bridge_origin(std::string_view origin, std::uint16_t port);

// Called once the bridge listens; 0 means no bridge serves the page.
void set_bridge_page_port(std::uint16_t port);

// True exactly for the fixed shell origins and, while a bridge listens, its page origin.
bool is_page_origin(std::string_view origin);

}  // namespace zorvex::shell
