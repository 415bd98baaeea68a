// The address of a favourites receiver as it travels between devices and to the front end: a
// private IPv4 address and a port, written "a.b.c.d:port". Pure; used by the exchange and by the
// browse (favorites_browse.h).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::sharing::favorites {

// {"name", "address"}: a receiver as `favorites_receive` answers and `favorites_discover` lists it.
struct FavoritesPeer {
  std::string name;
  std::string address;  // dotted IPv4, ":", decimal port
  friend bool operator==(const FavoritesPeer&, const FavoritesPeer&) = default;
};

// IPv4 10/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16; IPv6 fe80::/10, fc00::/7.
bool is_private_lan_address(const boost::asio::ip::address& address);

// Exactly a dotted IPv4 address, ":" and a decimal port, nothing around it; port 0 and addresses
// outside the private ranges are refused. Error: "favorites-invalid-address".
Result<boost::asio::ip::tcp::endpoint> parse_favorites_address(std::string_view text);

}  // namespace zorvex::sharing::favorites
