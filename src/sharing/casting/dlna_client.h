// Driving a DLNA media renderer through its UPnP AVTransport service: SOAP 1.1 actions over plain
// HTTP to the control address its description named (SetAVTransportURI and Play to start,
// GetMediaInfo and GetTransportInfo to follow, Stop), the answers read with the bounded XML
// reader of dlna_description.h. States map onto the same `CastPlaybackState` as the Chromecast
// client. Blocking (libcurl): run on the network pool. One task uses a renderer at a time.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sharing/casting/chromecast_client.h"
#include "sharing/casting/dlna_description.h"

namespace zorvex::discovery {
class HttpClient;
}

namespace zorvex::sharing::casting {

// The playing marker of every DLNA renderer.
inline constexpr std::string_view kDlnaPlayingMarker = "avtransport:0";

struct DlnaRenderer {
  std::string control_url;
  std::string service_type;
  std::optional<std::string> current_uri;  // what this sender last set, unescaped
  std::shared_ptr<const discovery::HttpClient> client;
};

// No proxy, no redirects, 2 s to connect, 4 s for a whole request. Error: "dlna-client".
Result<DlnaRenderer> make_dlna_client(std::string control_url, std::string service_type);

// The five predefined entities; every other character stays.
std::string dlna_xml_escape(std::string_view text);

// The exact SOAP envelope of one action (no white space added).
std::string dlna_action_body(std::string_view service_type, std::string_view action, std::string_view arguments);

// Errors: "dlna-action-network" (no response), "dlna-http-action-failed" (status outside
// 200..299, a SOAP fault included), and the body and XML codes of dlna_description.h.
Result<DlnaElements> send_dlna_action(const DlnaRenderer& renderer, std::string_view action, std::string_view arguments,
                                      std::stop_token stop = {});

// SetAVTransportURI with the media address (empty metadata), then Play at speed 1.
Result<void> start_dlna_playback(DlnaRenderer& renderer, std::string_view media_address, std::stop_token stop = {});

// Whether the renderer's CurrentURI is exactly what this sender set.
Result<bool> dlna_media_info(const DlnaRenderer& renderer, std::stop_token stop = {});

// Ended without a request before any SetAVTransportURI, or when the renderer holds other media.
// Error "dlna-transport-state-unknown" besides the action's.
Result<CastPlaybackState> dlna_transport_state(const DlnaRenderer& renderer, std::stop_token stop = {});

// True when the renderer confirmed it no longer plays our media (another controller's media is
// left alone); false while it still reports playing, paused or transitioning.
Result<bool> stop_dlna_playback(DlnaRenderer& renderer, std::stop_token stop = {});

}  // namespace zorvex::sharing::casting
