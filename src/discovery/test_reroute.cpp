#include "discovery/test_reroute.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "discovery/name_resolution.h"

namespace zorvex::discovery {

IpAddress TestReroute::public_address() { return IpAddress::v4(0x5DB8D822); }

ConnectRoute TestReroute::route() const {
  // Captures the port by value, so the route does not depend on this object staying alive.
  return [port = port](const SocketTarget&) { return SocketTarget{IpAddress::v4(0x7F000001), port}; };
}

NetworkAccess TestReroute::access() const {
  NetworkAccess access;
  access.resolver = std::make_shared<PinnedResolver>(std::vector{public_address()});
  access.route = route();
  access.trusted_certificates_pem = trusted_certificates_pem;
  return access;
}

std::optional<TestReroute> test_reroute(const char* port_variable, const char* certificate_variable) {
  const char* port = std::getenv(port_variable);
  // atoi gives 0 for text without leading digits, so unset, non-numeric and "0" share the exit
  // below.
  const int number = port != nullptr ? std::atoi(port) : 0;
  if (number <= 0 || number > 65535) return std::nullopt;
  TestReroute reroute{.port = static_cast<std::uint16_t>(number)};
  if (const char* file_name = certificate_variable != nullptr ? std::getenv(certificate_variable) : nullptr) {
    std::ifstream file(file_name);
    std::ostringstream pem;
    pem << file.rdbuf();
    reroute.trusted_certificates_pem = pem.str();
  }
  return reroute;
}

}  // namespace zorvex::discovery
