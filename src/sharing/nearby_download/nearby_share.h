// Opening a nearby share and its serve loop: the listener on the LAN address, the six-digit code,
// and the task that accepts connections (private peers only, at most three open per address,
// none from an address that guessed too often) until the share expires, is stopped, loses its
// network address or meets too many wrong codes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::sharing::nearby_download {

// A uniformly drawn code of six decimal digits. Errors: "nearby-unavailable".
Result<std::string> make_nearby_token();

// Peers a share answers: private IPv4 (10/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16) and
// IPv6 link-local or unique-local addresses.
bool nearby_peer_allowed(const std::string& address);

struct NearbyStart {
  shell::Runtime& runtime;
  std::shared_ptr<NearbyOwner> owner;
  std::shared_ptr<const ServedFile> file;
  std::shared_ptr<std::atomic<bool>> closing;  // new connections are refused once it is set
  std::function<void()> changed;               // emits "nearby-share-changed"
  std::uint16_t port = 8080;                   // tried first; a system-chosen port after it
  std::chrono::milliseconds lifetime = std::chrono::minutes(10);
};

// Opens the listener on the LAN address, draws the code, installs the share in the owner
// (replacing any) and starts its serve loop; the status right after. Errors:
// "nearby-no-network", "nearby-unavailable".
Result<NearbyStatus> open_nearby_share(const NearbyStart& start);

}  // namespace zorvex::sharing::nearby_download
