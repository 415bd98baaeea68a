/*
 * Reads the machine's network interfaces into plain records and picks the first one that looks
 * like a VPN. list_network_adapters does the system reading, from getifaddrs and /sys;
 * judge_vpn_adapters takes such a list as an argument and touches no system state, so it can be
 * run on made-up adapters. The name it reports goes through clean_adapter_name, which bounds it
 * and may leave none. Both word lists are matched as lower-case substrings.
 */
#include "platform/vpn_status.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

namespace zorvex::platform {
namespace {

constexpr std::size_t kAdapterLimit = 256;
constexpr std::size_t kNameLimit = 64;
// Entries must be lower case, since they are searched for in text that went through lower.
constexpr std::array<std::string_view, 5> kTunnelWords = {"teredo", "isatap", "6to4", "ip-https", "loopback"};
constexpr std::array<std::string_view, 11> kVpnWords = {"nordlynx", "wireguard", "wintun",  "tap-windows",
                                                        "tap-nordvpn", "openvpn", "vpn", "proton",
                                                        "expressvpn", "surfshark", "mullvad"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.find(word) != text.npos; });
}

std::string lower(std::string text) {
  // Only ASCII letters change, so the bytes of UTF-8 sequences pass through intact.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The first line of a small file under /sys, empty when it cannot be read.
std::string sys_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The DEVTYPE of the interface's uevent ("wireguard", "vlan", ...), empty when it has none.
std::string device_kind(const std::string& interface) {
  std::ifstream in("/sys/class/net/" + interface + "/uevent");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

}  // namespace

std::optional<std::string> clean_adapter_name(std::string_view text) {
  // Characters are counted as UTF-8 code points; C0, DEL and the C1 range (two bytes, C2 80 to
  // C2 9F) are dropped.
  std::string kept;
  std::size_t characters = 0;
  // Dropped characters do not count towards the limit; a 100-letter name stops after 64.
  for (std::size_t i = 0; i < text.size() && characters < kNameLimit;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte (80 to BF) counts as one
    // character.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is shortened to what is left, which also keeps the
    // read of text[i + 1] below in bounds.
    length = std::min(length, text.size() - i);
    const bool control = lead < 0x20 || lead == 0x7F ||
                         (lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!control) {
      kept.append(text.substr(i, length));
      ++characters;
    }
    i += length;
  }
  // Trimming comes after the cut, so 63 letters, two spaces and a tail are cut to 64 characters
  // and end up as 63.
  const auto first = kept.find_first_not_of(" \t\n\v\f\r");
  if (first == kept.npos) return std::nullopt;
  const auto last = kept.find_last_not_of(" \t\n\v\f\r");
  return kept.substr(first, last - first + 1);
}

VpnStatus judge_vpn_adapters(std::span<const NetworkAdapter> adapters) {
  const std::size_t count = std::min(adapters.size(), kAdapterLimit);
  for (const NetworkAdapter& adapter : adapters.first(count)) {
    if (adapter.loopback || !adapter.up || !adapter.has_unicast) continue;
    const std::string text = lower(adapter.description + " " + adapter.friendly_name);
    // Tunnel words are tested before the PPP flag and the VPN words, so "isatap openvpn" is passed
    // over.
    if (contains_any(text, kTunnelWords)) continue;
    if (!adapter.ppp && !contains_any(text, kVpnWords)) continue;
    auto name = clean_adapter_name(adapter.description);
    // When both texts clean to nothing the answer is still connected, with no name.
    if (!name) name = clean_adapter_name(adapter.friendly_name);
    return {.connected = true, .name = std::move(name)};
  }
  return {.connected = false, .name = std::nullopt};
}

Result<std::vector<NetworkAdapter>> list_network_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("vpn-status-failed");
  // getifaddrs gives one entry per address; the interfaces keep the order they first appear in.
  std::vector<NetworkAdapter> adapters;
  std::map<std::string, std::size_t> index;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    // The index stored is the place push_back is about to fill; a name seen before keeps its first
    // index, so later addresses of an interface update the same adapter.
    auto [at, added] = index.try_emplace(name, adapters.size());
    if (added) {
      const auto type = sys_line("/sys/class/net/" + name + "/type");
      adapters.push_back({.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
                          .up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0,
                          .has_unicast = false,
                          .ppp = type == std::to_string(ARPHRD_PPP),
                          .description = name,
                          .friendly_name = device_kind(name)});
    }
    // ifa_addr can be null, and link-layer entries have another family; neither gives the
    // interface an address here.
    const auto family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    if (family == AF_INET || family == AF_INET6) adapters[at->second].has_unicast = true;
  }
  ::freeifaddrs(list);
  if (adapters.empty()) return fail("vpn-status-failed");
  return adapters;
}

}  // namespace zorvex::platform
