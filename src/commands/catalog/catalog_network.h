// How the catalog's network commands reach their outside services: the addresses (settings.h)
// and the discovery client's network access. Production registers nothing and gets the settings
// and direct connections; tests register their own, routing the services to loopback servers.
#pragma once

#include <memory>
#include <string>

#include "common/settings.h"
#include "discovery/http_client.h"
#include "shell/shell.h"

namespace zorvex::catalog_commands {

struct CatalogNetwork {
  discovery::NetworkAccess access;
  std::string series_host = std::string(settings::kSeriesServiceHost);
  std::string logo_list_address = std::string(settings::kChannelLogoListAddress);
};

// The registered CatalogNetwork, else the defaults.
inline std::shared_ptr<const CatalogNetwork> catalog_network(const shell::App& app) {
  if (auto registered = app.try_state<CatalogNetwork>()) return registered;
  return std::make_shared<const CatalogNetwork>();
}

}  // namespace zorvex::catalog_commands
