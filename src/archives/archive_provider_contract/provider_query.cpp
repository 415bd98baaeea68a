#include "archives/archive_provider_contract/provider_text.h"

#include "discovery/local_streams.h"

namespace zorvex::archives {

// Apart from the other text rules: the encoder comes with the discovery layer's network code.
std::string form_serialize(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += discovery::form_encode(name);
    out.push_back('=');
    out += discovery::form_encode(value);
  }
  return out;
}

}  // namespace zorvex::archives
