/*
 * Builds the network settings for the sources commands and picks the set to use: the one
 * registered on the app, else a default shared by the whole process. That default is built once,
 * on first need, so a test reroute set up later does not reach it.
 */
#include "commands/sources/sources_network.h"

#include "common/settings.h"
#include "discovery/test_reroute.h"

namespace zorvex::source_commands {

SourcesNetwork default_sources_network() {
  SourcesNetwork network;
  network.directory_api_base = std::string(settings::kDirectoryApiBase);
  network.knowledge_base_query_base = std::string(settings::kKnowledgeBaseQueryBase);
  // The loop runs to the size of radio_mirrors, so kRadioDirectoryMirrors needs at least three
  // entries.
  for (std::size_t i = 0; i < network.radio_mirrors.size(); ++i) {
    network.radio_mirrors[i] = std::string(settings::kRadioDirectoryMirrors[i]);
  }
  network.single_byte_page_address = std::string(settings::kSingleBytePageAddress);
  if (auto reroute = discovery::test_reroute("VYT_TEST_PUBLIC_LISTING_PORT", "VYT_TEST_PUBLIC_LISTING_CA")) {
    network.public_listing_access = reroute->access();
  }
  return network;
}

std::shared_ptr<const SourcesNetwork> sources_network(const shell::App& app) {
  if (auto registered = app.try_state<SourcesNetwork>()) return registered;
  static const auto defaults = std::make_shared<const SourcesNetwork>(default_sources_network());
  return defaults;
}

}  // namespace zorvex::source_commands
