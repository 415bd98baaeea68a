// How the sources commands reach the network: the outside services' addresses (settings.h) and
// the discovery client's network access. Production registers nothing and gets the settings and
// direct connections; tests register their own, routing the outside services to servers of
// their own on 127.0.0.1.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "discovery/http_client.h"
#include "shell/shell.h"

namespace zorvex::source_commands {

struct SourcesNetwork {
  discovery::NetworkAccess access;
  std::string directory_api_base;
  std::string knowledge_base_query_base;
  std::array<std::string, 3> radio_mirrors;
  std::string single_byte_page_address;
};

// The settings of this build with direct connections.
SourcesNetwork default_sources_network();

// The registered SourcesNetwork, else the defaults.
std::shared_ptr<const SourcesNetwork> sources_network(const shell::App& app);

}  // namespace zorvex::source_commands
