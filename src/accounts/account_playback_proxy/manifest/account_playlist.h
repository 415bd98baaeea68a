// The HLS playlists an account proxy session hands to the player. A provider's playlist is first
// filtered by a whitelist (`filter_account_playlist`): only known tags and attributes survive,
// with their values checked; segment titles and rendition names are dropped, group identifiers
// replaced by random per-session aliases, and any encryption other than plain AES-128 refused.
// Then every address left (address lines and quoted URI attributes) is resolved against the
// playlist's own address and replaced by a proxy media address (`rewrite_account_playlist`), so
// no upstream address ever reaches the player. Both run with the session lock held.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_playback_proxy/proxy_session.h"
#include "common/error.h"
#include "discovery/hls_address_rewrite.h"
#include "discovery/url.h"

namespace zorvex::accounts {

inline constexpr std::size_t kPlaylistInputLimit = 2097152;   // 2 MiB
inline constexpr std::size_t kPlaylistOutputLimit = discovery::kManifestOutputLimit;  // after rewriting
inline constexpr std::size_t kPlaylistLineLimit = 16384;

// 1 to 32 characters: digits with at most one "." that has a digit on each side.
bool is_playlist_decimal(std::string_view text);

// The session's alias of a group identifier (1 to 1024 bytes), made on first use. Errors:
// "account-proxy-manifest-invalid", "account-proxy-resource-limit", "account-proxy-entropy".
Result<std::string> manifest_alias(ProxySession& session, std::string_view identifier);

// The whitelisted playlist, every line ending in one line feed. Errors:
// "account-proxy-manifest-limit", "account-proxy-manifest-invalid",
// "account-proxy-encryption-unsupported", and those of `manifest_alias`.
Result<std::string> filter_account_playlist(std::string_view text, ProxySession& session);

// Filters, then replaces every address by the media address it is registered under. `base` is
// the playlist's final upstream address. Errors: the filter's, "manifest-invalid-or-large",
// "manifest-uri-invalid", "manifest-output-too-large", and those of register_proxy_resources.
Result<std::string> rewrite_account_playlist(ProxySession& session, std::string_view text, const discovery::Url& base);

}  // namespace zorvex::accounts
