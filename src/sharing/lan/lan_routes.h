// The router of the LAN share server: the served texts, pairing, the state poll, the controller's
// channel list, and the parsing and authorization of media paths. One request in, one reply out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "sharing/lan/lan_http.h"
#include "sharing/lan/lan_state.h"

namespace zorvex::sharing::lan {

inline constexpr std::string_view kViewerCookie = "vyt_viewer";
inline constexpr std::string_view kServedTextPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; media-src 'self' blob:; connect-src 'self'; "
    "worker-src blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The 64-hexadecimal value of the first well-formed "vyt_viewer" cookie, if any.
std::optional<std::string_view> find_viewer_cookie(const LanRequest& request);

// A media target "/media/<revision>/<64 hex>": the revision and the resource id.
struct MediaPath {
  std::uint64_t revision = 0;
  std::string_view resource_id;
};
std::optional<MediaPath> parse_media_path(std::string_view target);

boost::asio::awaitable<LanResponse> route_lan_request(const LanRequest& request, LanServerState& state);

}  // namespace zorvex::sharing::lan
