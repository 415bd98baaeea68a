// Whether a VPN connection is up on this machine, judged from the network interfaces: an
// interface that is up, running and holds an address counts when it is a point-to-point
// protocol link or its text names a VPN, unless it names a tunnel that is no VPN. Nothing is
// stored between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::platform {

// One interface as the judge sees it. On Linux the description is the interface's name and the
// friendly name its device kind ("wireguard", "ppp", ...), since interfaces carry no other text.
struct NetworkAdapter {
  bool loopback = false;
  bool up = false;
  bool has_unicast = false;
  bool ppp = false;
  std::string description;
  std::string friendly_name;
};

struct VpnStatus {
  bool connected = false;
  std::optional<std::string> name;  // only when connected; 1 to 64 characters, trimmed
  friend bool operator==(const VpnStatus&, const VpnStatus&) = default;
};

// The first adapter, of at most 256, that counts as a VPN names the answer.
VpnStatus judge_vpn_adapters(std::span<const NetworkAdapter> adapters);

// Control characters dropped, the first 64 characters kept, white space trimmed; nothing when
// that leaves nothing.
std::optional<std::string> clean_adapter_name(std::string_view text);

// The interfaces of this machine. Blocking. Errors: "vpn-status-failed".
Result<std::vector<NetworkAdapter>> list_network_adapters();

}  // namespace zorvex::platform

namespace zorvex::record {

template <>
struct RecordInfo<platform::VpnStatus> {
  using T = platform::VpnStatus;
  static constexpr std::string_view name = "VpnStatus";
  static constexpr auto members = std::make_tuple(field("connected", &T::connected), field("name", &T::name));
};

}  // namespace zorvex::record
