// The end-to-end tests' reroute of outside services: an environment variable names a loopback
// port, every host of the service then resolves to one public address and the checked connection
// goes to that port; an optional second variable names a PEM file whose certificates replace the
// system trust store. Read only when set, so only whoever starts the process can set it; the
// address checks run unchanged, since they see the public address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "discovery/http_client.h"
#include "discovery/ip_address.h"

namespace zorvex::discovery {

struct TestReroute {
  std::uint16_t port = 0;
  std::string trusted_certificates_pem;  // empty without the certificate variable

  // The public address every host resolves to (93.184.216.34).
  static IpAddress public_address();
  ConnectRoute route() const;
  // The resolver pinned to the public address, the route and the trust store together.
  NetworkAccess access() const;
};

// None when the port variable is unset or not a port from 1 to 65535.
std::optional<TestReroute> test_reroute(const char* port_variable, const char* certificate_variable = nullptr);

}  // namespace zorvex::discovery
