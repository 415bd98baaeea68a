// The small checks of every relay on this machine (the cast receiver relay, later the LAN share
// relay): which upstream addresses a relay may request at all, which header values it copies,
// and how a body is recognised as an HLS playlist. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::sharing::lan {

// Bodies of relayed resources are gathered whole and never exceed this (32 MiB).
inline constexpr std::size_t kRelayBodyLimit = 33554432;

// Accepts an "http" or "https" address with a host and no user name or password. Whether the
// host is public is judged on its addresses, by the fetch. Error: "upstream-url-refused".
Result<void> check_relay_upstream_url(const discovery::Url& url);

// Which Range texts a relay forwards unchanged is the discovery fetch's own rule
// (discovery::parse_single_byte_range in media_fetch.h), so both judge a player's Range alike.

// One of the four HLS playlist media types, parameters and case aside.
bool is_playlist_content_type(std::string_view content_type);

// True when `body` starts with "#EXTM3U", after one optional UTF-8 byte-order mark.
bool starts_playlist(std::string_view body);

// A header value the relay copies: at most 256 bytes, each TAB or 0x20..0x7E (empty is usable).
std::optional<std::string> usable_header_value(std::optional<std::string_view> value);

}  // namespace zorvex::sharing::lan
