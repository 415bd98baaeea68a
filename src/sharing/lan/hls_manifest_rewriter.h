// Rewrites every address of an HLS playlist into an address a local relay serves itself, so a
// player never fetches from an upstream server directly. The caller supplies the target mapping
// (which also registers the upstream address behind the new one) and holds the lock that guards
// its registrations for the whole rewrite. Pure: no input or output of its own, thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::sharing::lan {

inline constexpr std::size_t kManifestInputLimit = 2097152;   // 2 MiB
inline constexpr std::size_t kManifestOutputLimit = 4194304;  // 4 MiB

// An absolute upstream address in, the local address text out (or a code, passed on).
using ManifestTarget = std::function<Result<std::string>(const discovery::Url& upstream)>;

// `text` must be valid UTF-8 (the caller checks). Leading byte-order marks are skipped; the rest
// must start with "#EXTM3U". Lines are trimmed and end in one LF; URI lines and every
// URI="..." attribute of a tag line are resolved against `base`, checked with
// `check_relay_upstream_url` and replaced by what `target` answers. Errors:
// "manifest-invalid-or-large" (over 2 MiB, no "#EXTM3U"), "manifest-uri-invalid" (a reference
// that does not resolve), "upstream-url-refused", "manifest-output-too-large" (over 4 MiB),
// and the codes of `target`. No partial output on failure.
Result<std::string> rewrite_manifest_uris(std::string_view text, const discovery::Url& base,
                                          const ManifestTarget& target);

}  // namespace zorvex::sharing::lan
