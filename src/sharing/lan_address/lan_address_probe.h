// The LAN address probe: the private IPv4 address under which this machine is reachable on the
// local network, and the list of the machine's own interface addresses. Both are quick system
// calls (a route selection and getifaddrs) that callers may make from a task.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace zorvex::sharing::lan_address {

// 10/8, 172.16/12 and 192.168/16 only: the ranges the probe may choose.
bool is_probe_private(const boost::asio::ip::address_v4& address);

// The probe's choice: the routed source address when it is private, else the first private IPv4
// address among `interfaces` in list order. Error: "nearby-no-network".
Result<boost::asio::ip::address_v4> choose_lan_address(const std::optional<boost::asio::ip::address_v4>& routed,
                                                       std::span<const boost::asio::ip::address> interfaces);

// A datagram socket connected towards a documentation address selects the route without sending
// anything (the routed source address); then the choice above over the interface addresses.
// Error: "nearby-no-network".
Result<boost::asio::ip::address_v4> find_lan_address();

// Every address of every interface of the machine, in list order. Error: "interfaces-unreadable".
Result<std::vector<boost::asio::ip::address>> list_interface_addresses();

}  // namespace zorvex::sharing::lan_address
