// Rewrites every address of an HLS playlist into an address a local relay serves itself, so a
// player never fetches from an upstream server directly. The caller supplies the target mapping
// (which also registers the upstream address behind the new one) and holds the lock that guards
// its registrations for the whole rewrite. Pure: no input or output of its own, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/hls_address_rewrite.h"
#include "discovery/url.h"

namespace zorvex::sharing::lan {

using discovery::kManifestInputLimit;
using discovery::kManifestOutputLimit;
using discovery::ManifestTarget;

// The shared playlist rewrite (discovery::rewrite_manifest_addresses), every resolved address
// checked with `check_relay_upstream_url` before `target` sees it. Errors:
// "manifest-invalid-or-large" (over 2 MiB, no "#EXTM3U"), "manifest-uri-invalid" (a reference
// that does not resolve), "upstream-url-refused", "manifest-output-too-large" (over 4 MiB),
// and the codes of `target`. No partial output on failure.
Result<std::string> rewrite_manifest_uris(std::string_view text, const discovery::Url& base,
                                          const ManifestTarget& target);

}  // namespace zorvex::sharing::lan
