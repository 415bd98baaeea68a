/*
 * Settles on one private IPv4 address from two sources: the source address the kernel picks for an
 * outgoing route, and the list of interface addresses. find_lan_address gathers both and passes
 * them to choose_lan_address, which makes no system calls and decides from its arguments alone.
 * Either source may come back empty without ending the search. Nothing is kept between calls.
 */
#include "sharing/lan_address/lan_address_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace zorvex::sharing::lan_address {
namespace asio = boost::asio;

bool is_probe_private(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 pass: 31 & 0xF0 is
  // 16, but 32 & 0xF0 is 32.
  return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
}

namespace {

// The local address a connected datagram socket got for the documentation address 192.0.2.1:9.
std::optional<asio::ip::address_v4> routed_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::optional<asio::ip::address_v4> found;
  // The chain stops at the first failure, leaving `found` empty, and still reaches the close
  // below. getsockname has to follow connect, because until then the socket is bound only to the
  // wildcard address 0.0.0.0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    found = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return found;
}

}  // namespace

Result<asio::ip::address_v4> choose_lan_address(const std::optional<asio::ip::address_v4>& routed,
                                                std::span<const asio::ip::address> interfaces) {
  if (routed && is_probe_private(*routed)) return *routed;
  for (const auto& address : interfaces) {
    if (address.is_v4() && is_probe_private(address.to_v4())) return address.to_v4();
  }
  return fail("nearby-no-network");
}

Result<asio::ip::address_v4> find_lan_address() {
  const auto addresses = list_interface_addresses();
  // An unreadable interface list becomes an empty span, so a private routed address can still win.
  // The span views `addresses`, which outlives the call.
  return choose_lan_address(routed_address(), addresses ? std::span<const asio::ip::address>(*addresses)
                                                        : std::span<const asio::ip::address>());
}

Result<std::vector<asio::ip::address>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("interfaces-unreadable");
  std::vector<asio::ip::address> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may give an entry with no address, which must be skipped before its family is
    // read.
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      addresses.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      // Both sides hold the sixteen bytes in network order, so no swap is needed. The scope id is
      // not carried over.
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace zorvex::sharing::lan_address
