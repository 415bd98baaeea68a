// The media route of the LAN share server: an admitted "/media/<revision>/<id>" fetched upstream
// by the relay under the viewer's media lease. Playlists are read whole (within the manifest
// budget), checked, rewritten so that every address is one of this server's media paths, and their
// new entries admitted; every other medium streams through piece by piece while the lease lasts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "discovery/url.h"
#include "sharing/lan/lan_http.h"
#include "sharing/lan/lan_state.h"

namespace zorvex::sharing::lan {

inline constexpr std::size_t kTargetKeyLimit = 8192;

// The rewriter's target for one upstream address of a playlist under `revision`: the token the
// publication already holds for it (`known`), else one drawn for this playlist (`fresh`, where it
// is added). Errors: "upstream-http-denied", "manifest-target-large", "resource-limit" (4,096
// tokens in both tables), "lan-entropy-unavailable".
Result<std::string> prepare_relay_target(const std::unordered_map<std::string, std::string>& known,
                                         std::unordered_map<std::string, std::string>& fresh, std::uint64_t revision,
                                         bool allow_http, const discovery::Url& upstream);

// GET of a media path by the viewer holding `cookie`.
boost::asio::awaitable<LanResponse> relay_lan_media(const LanRequest& request, LanServerState& state, std::string cookie);

}  // namespace zorvex::sharing::lan
