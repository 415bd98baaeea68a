/*
 * Turns the interface addresses and the routing table that the kernel reports into one SHA-256
 * digest, and moves a generation and scope id forward when that digest differs from the stored
 * one. Addresses come from getifaddrs and routes from a netlink dump; each becomes a text line,
 * and the sorted, unique lines are written as JSON and hashed. Failing to read the addresses is an
 * error, while failing to read the routes just leaves them out of the digest. The last digest and
 * scope sit in the manager's shared state, which is compared and updated while its lock is held.
 */
#include "sharing/casting/network_scope.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "sharing/casting/casting_manager.h"

namespace zorvex::sharing::casting {

namespace {

// Text that does not parse as an address counts as not LAN, so an empty string from address_text
// is skipped rather than reported as an error.
bool counts_as_lan(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  return !error && is_private_lan_address(address);
}

// Deterministic, and changes with any of family, address, netmask, prefix length or broadcast.
std::string interface_line(const ScopeInterfaceAddress& a) {
  return a.interface_name + ":" + (a.ipv6 ? "inet6" : "inet") + " " + a.address + " mask " + a.netmask + " /" +
         std::to_string(a.prefix_length) + " brd " + (a.broadcast.empty() ? "-" : a.broadcast);
}

std::string route_line(const ScopeRoute& r) {
  return std::to_string(r.interface_index) + ":" + r.destination + "/" + std::to_string(r.prefix_length) + ":" +
         r.next_hop + ":" + std::to_string(r.metric) + ":" + std::to_string(r.protocol);
}

// std::unique drops adjacent equals, so the sort has to come first: b, a, b becomes a, b. It also
// makes the digest independent of the order in which the kernel lists its rows.
void sort_unique(std::vector<std::string>& lines) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
}

void write_lines(json::Writer& out, const std::vector<std::string>& lines) {
  out.raw('[');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.raw(',');
    out.string(lines[i]);
  }
  out.raw(']');
}

std::string address_text(const sockaddr* address) {
  if (address == nullptr) return {};
  // INET6_ADDRSTRLEN has room for either family, and the zero fill makes the result an empty
  // string should inet_ntop fail.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text.data(), text.size());
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text.data(), text.size());
  } else {
    return {};
  }
  return text.data();
}

unsigned prefix_of(const sockaddr* netmask) {
  if (netmask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (netmask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    size = 4;
  } else if (netmask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    size = 16;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return bits;
}

std::optional<std::vector<ScopeInterfaceAddress>> read_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // Frees the whole list on every way out; the entries and their strings belong to it, so the loop
  // copies what it keeps.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  std::vector<ScopeInterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces that have no address with a null ifa_addr, which must be skipped
    // before the family is read.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    ScopeInterfaceAddress address;
    address.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.ipv6 = family == AF_INET6;
    address.address = address_text(entry->ifa_addr);
    address.netmask = address_text(entry->ifa_netmask);
    address.prefix_length = prefix_of(entry->ifa_netmask);
    // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so it holds
    // a broadcast address only when this flag is set.
    if (family == AF_INET && (entry->ifa_flags & IFF_BROADCAST) != 0) {
      address.broadcast = address_text(entry->ifa_broadaddr);
    }
    addresses.push_back(std::move(address));
  }
  return addresses;
}

std::string route_address_text(int family, const void* data) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, data, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

// One row of the dump; rows of families other than IPv4 and IPv6 give nothing.
std::optional<ScopeRoute> read_route(const rtmsg& message, const char* attributes, std::size_t size) {
  const int family = message.rtm_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  const std::size_t address_size = family == AF_INET ? 4 : 16;
  const std::array<unsigned char, 16> zero{};
  ScopeRoute route;
  route.prefix_length = message.rtm_dst_len;
  route.protocol = message.rtm_protocol;
  route.destination = route_address_text(family, zero.data());  // a default route carries no RTA_DST
  route.next_hop = route.destination;                           // an on-link route no RTA_GATEWAY
  // Attributes are copied out with memcpy rather than read through a cast pointer, which keeps the
  // reads free of alignment rules. The walk moves by the aligned length, so an attribute of 6
  // bytes advances the offset by 8.
  for (std::size_t offset = 0; offset + sizeof(rtattr) <= size;) {
    rtattr attribute;
    std::memcpy(&attribute, attributes + offset, sizeof attribute);
    // A length below the header size could keep the loop from advancing, and one past the end
    // would read outside the row. Either ends the walk, and the route keeps what was read so far.
    if (attribute.rta_len < sizeof attribute || offset + attribute.rta_len > size) break;
    const char* data = attributes + offset + RTA_ALIGN(sizeof(rtattr));
    const std::size_t data_size = attribute.rta_len - RTA_ALIGN(sizeof(rtattr));
    offset += RTA_ALIGN(attribute.rta_len);
    // An address of the wrong size for the family is ignored, leaving the all-zero default in
    // place.
    if (attribute.rta_type == RTA_DST && data_size == address_size) {
      route.destination = route_address_text(family, data);
    } else if (attribute.rta_type == RTA_GATEWAY && data_size == address_size) {
      route.next_hop = route_address_text(family, data);
    } else if (attribute.rta_type == RTA_OIF && data_size == 4) {
      std::memcpy(&route.interface_index, data, 4);
    } else if (attribute.rta_type == RTA_PRIORITY && data_size == 4) {
      std::memcpy(&route.metric, data, 4);
    }
  }
  return route;
}

// One route dump of both families over netlink; absent when it cannot be read whole or holds
// more rows than the observation takes.
std::optional<std::vector<ScopeRoute>> read_routes() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Ties the descriptor to the scope, so each of the early returns below closes it.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  // Limits each recv to one second, so a dump that stalls ends as absent routes instead of
  // blocking the caller.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<ScopeRoute> routes;
  std::vector<char> buffer(65536);
  std::size_t rows = 0;
  for (;;) {
    const ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
    if (received <= 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(received);
    // One datagram can hold many messages, and the dump can span many datagrams; only the
    // NLMSG_DONE message ends it successfully.
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      // Unlike a bad attribute in read_route, a bad message length discards the whole dump, since
      // the messages after it can no longer be found.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > length) return std::nullopt;
      const char* payload = buffer.data() + offset + NLMSG_HDRLEN;
      const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
      offset += NLMSG_ALIGN(header.nlmsg_len);
      if (header.nlmsg_type == NLMSG_DONE) return rows > kMaxScopeRoutes ? std::nullopt : std::optional(routes);
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header.nlmsg_type != RTM_NEWROUTE || payload_size < sizeof(rtmsg)) continue;
      // Counts every route row, including those that read_route will turn away for their family.
      if (++rows > kMaxScopeRoutes) continue;  // read to the end, then refuse the whole table
      rtmsg message;
      std::memcpy(&message, payload, sizeof message);
      if (auto route = read_route(message, payload + NLMSG_ALIGN(sizeof(rtmsg)),
                                  payload_size - std::min(payload_size, NLMSG_ALIGN(sizeof(rtmsg))))) {
        routes.push_back(std::move(*route));
      }
    }
  }
}

}  // namespace

Result<NetworkObservation> observe_cast_network(std::span<const ScopeInterfaceAddress> addresses,
                                                const std::optional<std::vector<ScopeRoute>>& routes) {
  std::vector<std::string> interface_lines;
  for (const auto& address : addresses) {
    if (!counts_as_lan(address.address)) continue;
    // Checked before the push and before duplicates are removed: with 32 lines stored, the next
    // private address fails even if it repeats one of them. A long name on an address that is not
    // LAN has already been skipped.
    if (address.interface_name.size() > kMaxScopeInterfaceName || interface_lines.size() >= kMaxScopeInterfaceLines) {
      return fail("cast-network-interface-limit");
    }
    interface_lines.push_back(interface_line(address));
  }
  if (interface_lines.empty()) return fail("cast-network-no-lan-interface");
  sort_unique(interface_lines);
  const bool with_routes = routes && routes->size() <= kMaxScopeRoutes;
  // The hashed text is [[interfaces],[routes]] or [[interfaces],null], so an empty routing table
  // and an unread one give different digests. JSON quoting keeps the borders between lines
  // unambiguous.
  json::Writer out;
  out.raw('[');
  write_lines(out, interface_lines);
  out.raw(',');
  if (with_routes) {
    std::vector<std::string> route_lines;
    route_lines.reserve(routes->size());
    for (const auto& route : *routes) route_lines.push_back(route_line(route));
    sort_unique(route_lines);
    write_lines(out, route_lines);
  } else {
    out.raw("null");
  }
  out.raw(']');
  const auto digest = sha256(out.take());
  return NetworkObservation{lower_hex(digest), with_routes};
}

Result<NetworkObservation> enumerate_cast_interfaces() {
  const auto addresses = read_interface_addresses();
  if (!addresses) return fail("cast-network-interfaces-unavailable");
  // Counted before the routes are read, so a machine without a LAN costs no netlink dump.
  if (auto checked = observe_cast_network(*addresses, std::nullopt); !checked) return checked;
  return observe_cast_network(*addresses, read_routes());
}

Result<ReceiverNetworkScope> cast_network_generation(NetworkScopeState& state, const NetworkObservation& observation) {
  // The same digest returns the stored scope with its id untouched. A digest stored without a
  // scope is an inconsistent state and is refused.
  if (state.last_digest && *state.last_digest == observation.digest) {
    if (!state.scope) return fail("cast-network-unavailable");
    return *state.scope;
  }
  std::uint64_t next = 0;
  if (state.scope) {
    if (state.scope->generation == std::numeric_limits<std::uint64_t>::max()) {
      return fail("cast-network-generation-limit");
    }
    // The count goes on from the stored scope even after last_digest was reset, so generation 4 is
    // followed by 5 and not by 0.
    next = state.scope->generation + 1;
  }
  // Drawn before anything is written to the state, so a failure here leaves the old scope and
  // digest in place.
  auto scope_id = new_receiver_id();
  if (!scope_id) return std::unexpected(scope_id.error());
  state.scope = ReceiverNetworkScope{
      next, std::move(*scope_id),
      std::string(observation.routes_included ? kObservationInterfacesAndRoutes : kObservationInterfacesOnly)};
  state.last_digest = observation.digest;
  return *state.scope;
}

Result<ReceiverNetworkScope> current_cast_network_scope(CastingManager& manager) {
  // Reading the system can take as long as the netlink timeouts allow, so it is done before the
  // lock is taken.
  const auto observation = enumerate_cast_interfaces();
  auto state = manager.network_scope.lock();
  if (!state) return std::unexpected(state.error());
  // Only the digest is dropped; the scope stays, because its generation is the base for the next
  // one.
  if (!observation) {
    (*state)->last_digest.reset();
    return std::unexpected(observation.error());
  }
  return cast_network_generation(**state, *observation);
}

}  // namespace zorvex::sharing::casting
