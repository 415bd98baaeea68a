// Test-only: a loopback HTTPS server that plays every provider host and the Internet Archive's
// main host, and the provider call that reaches it (a public address pinned for every name, the connection routed to the server, its
// certificate trusted, and a retry table and request gate of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "archives/archive_provider_net/provider_network.h"
#include "discovery/test_http_server.h"

namespace zorvex::archives::testing {

class ProviderLoopbackTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const discovery::testing::ReceivedRequest&, discovery::testing::Connection&)>;

  ProviderLoopbackTest()
      : identity_(discovery::testing::make_self_signed_identity(
            {"images-api.nasa.gov", "images-assets.nasa.gov", "www.loc.gov", "tile.loc.gov", "commons.wikimedia.org",
             "archive.org"})),
        server_([this](const discovery::testing::ReceivedRequest& request,
                       discovery::testing::Connection& connection) { respond_(request, connection); },
                identity_) {}

  ProviderCall call(std::chrono::milliseconds budget = std::chrono::seconds(5)) {
    ProviderCall call;
    call.deadline = ProviderClock::now() + budget;
    call.network.lookup = [this](const std::string&) -> Result<std::vector<discovery::IpAddress>> { return addresses_; };
    call.network.route = discovery::testing::loopback_route(server_.port());
    call.network.trusted_certificates_pem = identity_.certificate_pem;
    call.retry_table = &retries_;
    call.loc_gate = &gate_;
    return call;
  }

  // Every request is answered with these bytes.
  void answer(std::string response) {
    respond_ = [response](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
      connection.send(response);
    };
  }

  discovery::testing::TlsIdentity identity_;
  Handler respond_;
  discovery::testing::TestHttpServer server_;
  std::vector<discovery::IpAddress> addresses_{discovery::testing::ip("93.184.216.34")};
  ProviderRetryTable retries_;
  LocRequestGate gate_;
};

}  // namespace zorvex::archives::testing
