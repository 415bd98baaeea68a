#include "commands/sources/sources_network.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/settings.h"
#include "discovery/name_resolution.h"

namespace zorvex::source_commands {

namespace {

std::optional<discovery::NetworkAccess> test_public_listing_access() {
  const char* port = std::getenv("VYT_TEST_PUBLIC_LISTING_PORT");
  const int number = port != nullptr ? std::atoi(port) : 0;
  if (number <= 0 || number > 65535) return std::nullopt;
  discovery::NetworkAccess access;
  access.resolver = std::make_shared<discovery::PinnedResolver>(
      std::vector{discovery::IpAddress::v4(0x5DB8D822)});  // 93.184.216.34
  access.route = [number](const discovery::SocketTarget&) {
    return discovery::SocketTarget{discovery::IpAddress::v4(0x7F000001), static_cast<std::uint16_t>(number)};
  };
  if (const char* authority = std::getenv("VYT_TEST_PUBLIC_LISTING_CA")) {
    std::ifstream file(authority);
    std::ostringstream pem;
    pem << file.rdbuf();
    access.trusted_certificates_pem = pem.str();
  }
  return access;
}

}  // namespace

SourcesNetwork default_sources_network() {
  SourcesNetwork network;
  network.directory_api_base = std::string(settings::kDirectoryApiBase);
  network.knowledge_base_query_base = std::string(settings::kKnowledgeBaseQueryBase);
  for (std::size_t i = 0; i < network.radio_mirrors.size(); ++i) {
    network.radio_mirrors[i] = std::string(settings::kRadioDirectoryMirrors[i]);
  }
  network.single_byte_page_address = std::string(settings::kSingleBytePageAddress);
  network.public_listing_access = test_public_listing_access();
  return network;
}

std::shared_ptr<const SourcesNetwork> sources_network(const shell::App& app) {
  if (auto registered = app.try_state<SourcesNetwork>()) return registered;
  static const auto defaults = std::make_shared<const SourcesNetwork>(default_sources_network());
  return defaults;
}

}  // namespace zorvex::source_commands
