// How the sources commands reach the network: the outside services' addresses (settings.h) and
// the discovery client's network access. Production registers nothing and gets the settings and
// direct connections; tests register their own, routing the outside services to servers of
// their own on 127.0.0.1.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "discovery/http_client.h"
#include "shell/shell.h"

namespace zorvex::source_commands {

struct SourcesNetwork {
  discovery::NetworkAccess access;
  // The public listing pages' own route (inspect_discovery_page with publicListing), when set;
  // otherwise they take `access`.
  std::optional<discovery::NetworkAccess> public_listing_access;
  std::string directory_api_base;
  std::string knowledge_base_query_base;
  std::array<std::string, 3> radio_mirrors;
  std::string single_byte_page_address;
};

// The settings of this build with direct connections. Tests only: VYT_TEST_PUBLIC_LISTING_PORT
// resolves every public listing host to one public address and sends the checked connection to
// that loopback port; VYT_TEST_PUBLIC_LISTING_CA names a PEM file whose certificates replace the
// system trust store for those requests. The address checks run unchanged.
SourcesNetwork default_sources_network();

// The registered SourcesNetwork, else the defaults.
std::shared_ptr<const SourcesNetwork> sources_network(const shell::App& app);

}  // namespace zorvex::source_commands
