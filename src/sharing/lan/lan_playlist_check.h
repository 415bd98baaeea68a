// Whether the LAN relay may relay an HLS playlist at all: no variable substitution, content
// steering or low-latency tags, and every URI attribute a quoted string, so that its addresses
// stand only where the rewriter rewrites them. Pure.
#pragma once

#include <string_view>

namespace zorvex::sharing::lan {

bool check_lan_playlist_features(std::string_view playlist);

}  // namespace zorvex::sharing::lan
