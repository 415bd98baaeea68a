// The DLNA device description reader under libFuzzer: any bytes as a description fetched from a
// renderer. A description that reads has a name of 1 to 512 bytes, a model of at most 128, an
// AVTransport service type, and a plain-http control URL on the location's own host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sharing/casting/dlna_description.h"

using namespace zorvex::sharing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)casting::read_dlna_xml(text);
  const auto description = casting::parse_dlna_description(text, "http://192.168.1.9:49152/description.xml");
  if (!description) return 0;
  if (description->friendly_name.empty() || description->friendly_name.size() > 512) std::abort();
  if (description->model_name && (description->model_name->empty() || description->model_name->size() > 128)) {
    std::abort();
  }
  if (!description->service_type.starts_with(casting::kAvTransportPrefix)) std::abort();
  if (!description->control_url.starts_with("http://192.168.1.9")) std::abort();
  const char after = description->control_url.size() > 18 ? description->control_url[18] : '/';
  if (after != ':' && after != '/' && after != '?' && after != '#') std::abort();
  return 0;
}
