// The cast network scope: a small identity of the local network as this process sees it (the
// private interface addresses and the routing table), with a generation that grows and a scope id
// drawn anew whenever that observation changes, so that receivers found or validated under an
// older network are recognised as stale. Nothing of it is stored: a new process starts again at
// generation 0 with a new scope id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "sharing/casting/receiver_records.h"

namespace zorvex::sharing::casting {

struct CastingManager;
struct NetworkScopeState;

inline constexpr std::size_t kMaxScopeInterfaceLines = 32;
inline constexpr std::size_t kMaxScopeInterfaceName = 256;
inline constexpr std::size_t kMaxScopeRoutes = 4096;

// One unicast address as the adapter enumeration reports it (addresses in their text form).
struct ScopeInterfaceAddress {
  std::string interface_name;
  bool ipv6 = false;
  std::string address;
  std::string netmask;
  unsigned prefix_length = 0;
  std::string broadcast;  // empty when there is none
};

// One row of the routing table; rows of families other than IPv4 and IPv6 never get here.
struct ScopeRoute {
  std::uint32_t interface_index = 0;
  std::string destination;
  unsigned prefix_length = 0;
  std::string next_hop;
  std::uint32_t metric = 0;
  unsigned protocol = 0;
};

struct NetworkObservation {
  std::string digest;  // 64 lowercase hexadecimal digits
  bool routes_included = false;
};

// The digest of what the system reported: private-LAN addresses only (loopback, link-local,
// shared and public ones are skipped), both line lists sorted and made unique. `routes` absent, or
// longer than 4096 rows, leaves the routes out. Errors: "cast-network-interface-limit" (a 33rd
// private address, duplicates counted, or an interface name over 256 bytes),
// "cast-network-no-lan-interface".
Result<NetworkObservation> observe_cast_network(std::span<const ScopeInterfaceAddress> addresses,
                                                const std::optional<std::vector<ScopeRoute>>& routes);

// The system's addresses (getifaddrs) and routes (a netlink dump of both families; absent when it
// cannot be read). Errors: "cast-network-interfaces-unavailable" and those of observe_cast_network.
Result<NetworkObservation> enumerate_cast_interfaces();

// The scope for a successful observation: the stored one when the digest is unchanged, else a new
// scope id with the next generation (0 for the first). Errors: "cast-network-generation-limit",
// "cast-id-entropy", "cast-network-unavailable"; on every error the state is unchanged.
Result<ReceiverNetworkScope> cast_network_generation(NetworkScopeState& state, const NetworkObservation& observation);

// Observes the system outside the scope lock, then updates the state under it. A failed
// observation forgets the stored digest, so the next success starts a new generation. Errors:
// those of enumerate_cast_interfaces and cast_network_generation, and the scope lock's code.
Result<ReceiverNetworkScope> current_cast_network_scope(CastingManager& manager);

}  // namespace zorvex::sharing::casting
