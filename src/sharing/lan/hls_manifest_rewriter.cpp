#include "sharing/lan/hls_manifest_rewriter.h"

#include "sharing/lan/relay_checks.h"

namespace zorvex::sharing::lan {

Result<std::string> rewrite_manifest_uris(std::string_view text, const discovery::Url& base,
                                          const ManifestTarget& target) {
  return discovery::rewrite_manifest_addresses(text, base, [&target](const discovery::Url& upstream) -> Result<std::string> {
    if (auto checked = check_relay_upstream_url(upstream); !checked) return std::unexpected(checked.error());
    return target(upstream);
  });
}

}  // namespace zorvex::sharing::lan
