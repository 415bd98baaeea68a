// Rewrites every address of an HLS playlist into one a local server serves itself, so a player
// never fetches from an upstream server directly. Both local servers that hand playlists to a
// player (the LAN relay and the account playback proxy) share these rules; the caller supplies
// the mapping, which also registers the upstream address behind the new one. Pure: no input or
// output of its own, thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::discovery {

inline constexpr std::size_t kManifestInputLimit = 2097152;   // 2 MiB
inline constexpr std::size_t kManifestOutputLimit = 4194304;  // 4 MiB

// An absolute upstream address in, the local address text out (or a code, passed on).
using ManifestTarget = std::function<Result<std::string>(const Url& upstream)>;

// An "http" or "https" address with a host and no user name or password: the only form a local
// server fetches on a player's behalf.
bool is_plain_web_address(const Url& url);

// `text` must be valid UTF-8 (the caller checks). Leading byte-order marks are skipped; the rest
// must start with "#EXTM3U". Lines are split at line feeds, trimmed of Unicode White_Space and
// end in one LF; URI lines and every URI="..." attribute of a tag line are resolved against
// `base` and replaced by what `target` answers. Errors: "manifest-invalid-or-large" (over 2 MiB,
// no "#EXTM3U"), "manifest-uri-invalid" (a reference that does not resolve),
// "manifest-output-too-large" (over 4 MiB), and the codes of `target`. No partial output on
// failure.
Result<std::string> rewrite_manifest_addresses(std::string_view text, const Url& base, const ManifestTarget& target);

}  // namespace zorvex::discovery
