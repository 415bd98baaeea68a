// The one LAN address probe: the private IPv4 address under which this machine is reachable on
// the local network. The nearby share serves on it, the favourites receiver listens on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvex::sharing::nearby_download {

// 10/8, 172.16/12 or 192.168/16, dotted text; carrier-grade NAT, link-local and loopback are not.
bool is_private_lan_ipv4(const std::string& address);

// The machine's IPv4 interface addresses in the system's stable listing order; none when the
// listing cannot be read.
std::optional<std::vector<std::string>> interface_ipv4_addresses();

// The probe's choice: the routed source address when it is private, else the first private
// interface address in list order. Errors: "nearby-no-network".
Result<std::string> choose_lan_address(const std::optional<std::string>& routed,
                                       const std::optional<std::vector<std::string>>& interfaces);

// Connects a datagram socket towards a documentation address (nothing is sent) to learn the
// routed source address, then chooses. Errors: "nearby-no-network".
Result<std::string> find_lan_address();

}  // namespace zorvex::sharing::nearby_download
