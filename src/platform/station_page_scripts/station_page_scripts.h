// The station page's own scripts and its blocked-host list, kept as text (generated from
// station_page_scripts/). The
// remote agent holds the token placeholder "__ZORV_TOKEN__"; the others are used as they stand.
#pragma once

#include <string_view>

namespace zorvex::platform::station_page {

std::string_view remote_agent_script();
std::string_view fullscreen_refusal_script();
std::string_view viewer_lock_script();
std::string_view ad_style_script();
std::string_view video_only_script();
std::string_view page_mode_script();
// The blocked-host list: comment lines starting with "#", then one host a line.
std::string_view blocked_hosts_text();

}  // namespace zorvex::platform::station_page
