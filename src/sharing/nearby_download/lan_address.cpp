/*
 * Picks the private IPv4 address that other devices on the local network can use. It asks the
 * kernel which source address it would route from and lists the interface addresses, then hands
 * both to choose_lan_address, which does no system calls itself. A failed probe arrives there as
 * an empty optional and simply drops out of the choice.
 */
#include "sharing/nearby_download/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvex::sharing::nearby_download {

bool is_private_lan_ipv4(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const auto value = ntohl(parsed.s_addr);
  return (value >> 24) == 10 || (value >> 20) == ((172U << 4) | 1U) || (value >> 16) == ((192U << 8) | 168U);
}

std::optional<std::vector<std::string>> interface_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> addresses;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

Result<std::string> choose_lan_address(const std::optional<std::string>& routed,
                                       const std::optional<std::vector<std::string>>& interfaces) {
  if (routed && is_private_lan_ipv4(*routed)) return *routed;
  if (interfaces) {
    for (const auto& address : *interfaces) {
      if (is_private_lan_ipv4(address)) return address;
    }
  }
  return fail("nearby-no-network");
}

namespace {

std::optional<std::string> routed_source_address() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a datagram socket makes the kernel choose a route and with it the local address,
  // which getsockname then reads.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) found = text;
  }
  close(fd);
  return found;
}

}  // namespace

Result<std::string> find_lan_address() { return choose_lan_address(routed_source_address(), interface_ipv4_addresses()); }

}  // namespace zorvex::sharing::nearby_download
