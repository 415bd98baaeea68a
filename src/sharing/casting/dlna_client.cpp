/*
 * Controls a DLNA renderer by posting SOAP actions to its control address and picking named
 * elements out of the XML replies. Every request goes through send_dlna_action, which builds the
 * envelope, limits the reply and turns failures into codes. The state shared between calls is the
 * renderer's current_uri: starting playback sets it, and the status and stop calls compare it with
 * the address the device reports. Media that someone else has put on the device therefore counts
 * as ended for this sender and is left running.
 */
#include "sharing/casting/dlna_client.h"

#include <utility>
#include <vector>

#include "common/xml_escape.h"
#include "discovery/http_client.h"
#include "discovery/url.h"

namespace zorvex::sharing::casting {

namespace {

constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
using Kind = CastPlaybackState::Kind;

// The first match wins when a name repeats. A missing element gives nullopt, which callers can
// tell apart from an element that is present but empty.
std::optional<std::string> first_element(const DlnaElements& elements, std::string_view name) {
  for (const auto& [local, text] : elements) {
    if (local == name) return text;
  }
  return std::nullopt;
}

}  // namespace

// The renderer starts without a current_uri, so status and stop calls answer without touching the
// network until playback is started. An exception from building the HTTP client becomes the code
// "dlna-client" instead of escaping.
Result<DlnaRenderer> make_dlna_client(std::string control_url, std::string service_type) {
  try {
    auto client = std::make_shared<const discovery::HttpClient>(
        discovery::HttpClientSettings{.allow_http = true,
                                      .refuse_redirects = true,
                                      .connect_timeout = std::chrono::milliseconds(2000),
                                      .read_timeout = std::chrono::milliseconds(4000),
                                      .total_timeout = std::chrono::milliseconds(4000)});
    return DlnaRenderer{std::move(control_url), std::move(service_type), std::nullopt, std::move(client)};
  } catch (const std::exception& failure) {
    return fail("dlna-client", failure.what());
  }
}

std::string dlna_xml_escape(std::string_view text) { return escape_xml_text(text); }

// Only the service type is escaped here. The action and the arguments go in as they are, so the
// action must be a valid element name and the arguments finished XML with their values already
// escaped.
std::string dlna_action_body(std::string_view service_type, std::string_view action, std::string_view arguments) {
  std::string body = "<?xml version=\"1.0\"?>";
  body += "<s:Envelope xmlns:s=\"" + std::string(kSoapEnvelope) + "\" s:encodingStyle=\"" + std::string(kSoapEncoding) +
          "\"><s:Body>";
  body += "<u:" + std::string(action) + " xmlns:u=\"" + dlna_xml_escape(service_type) + "\">";
  body += "<InstanceID>0</InstanceID>";
  body += arguments;
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return body;
}

// Posts one action and returns the elements of its reply. An unparsable address and a failed post
// share the code "dlna-action-network"; a failure while reading the body gives "dlna-response".
Result<DlnaElements> send_dlna_action(const DlnaRenderer& renderer, std::string_view action, std::string_view arguments,
                                      std::stop_token stop) {
  auto url = discovery::parse_url(renderer.control_url);
  if (!url) return fail("dlna-action-network", "control address does not parse");
  const std::vector<discovery::HttpHeader> headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + renderer.service_type + "#" + std::string(action) + "\""}};
  auto response = renderer.client->post(*url, headers, dlna_action_body(renderer.service_type, action, arguments), stop);
  if (!response) return fail("dlna-action-network", response.error().error.detail);
  const std::uint16_t status = response->status();
  std::string body;
  // For any other status the body stays unread and empty, and read_dlna_response decides from the
  // status.
  if (status >= 200 && status <= 299) {
    while (true) {
      auto chunk = response->read_chunk();
      if (!chunk) return fail("dlna-response", chunk.error().error.detail);
      if (!*chunk) break;
      body += **chunk;
      // Checked after appending, so a body of exactly kMaxDlnaBody bytes passes and memory use
      // exceeds the limit by at most one chunk.
      if (body.size() > kMaxDlnaBody) return fail("dlna-response-limit");
    }
  }
  auto text = read_dlna_response(status, std::move(body));
  if (!text) return std::unexpected(text.error());
  return read_dlna_xml(*text);
}

Result<void> start_dlna_playback(DlnaRenderer& renderer, std::string_view media_address, std::stop_token stop) {
  // The address becomes XML text, so a query such as a=1&b=2 has to travel as a=1&amp;b=2 or the
  // envelope would be malformed.
  const std::string arguments =
      "<CurrentURI>" + dlna_xml_escape(media_address) + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>";
  if (auto set = send_dlna_action(renderer, "SetAVTransportURI", arguments, stop); !set) {
    return std::unexpected(set.error());
  }
  // Recorded as soon as the device accepts the address, before Play. If Play then fails,
  // stop_dlna_playback can still recognise the media as ours; if setting the address fails, the
  // earlier value stays.
  renderer.current_uri = std::string(media_address);
  if (auto played = send_dlna_action(renderer, "Play", "<Speed>1</Speed>", stop); !played) {
    return std::unexpected(played.error());
  }
  return {};
}

// True only when the device reports exactly the address this sender set; a missing CurrentURI
// counts as not ours.
Result<bool> dlna_media_info(const DlnaRenderer& renderer, std::stop_token stop) {
  auto elements = send_dlna_action(renderer, "GetMediaInfo", "", stop);
  if (!elements) return std::unexpected(elements.error());
  const auto current = first_element(*elements, "CurrentURI");
  return renderer.current_uri && current && *current == *renderer.current_uri;
}

// Asks whose media is loaded before asking for the state, because the transport state alone would
// report another sender's playback as ours.
Result<CastPlaybackState> dlna_transport_state(const DlnaRenderer& renderer, std::stop_token stop) {
  if (!renderer.current_uri) return CastPlaybackState{Kind::ended, {}};
  auto ours = dlna_media_info(renderer, stop);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return CastPlaybackState{Kind::ended, {}};
  auto elements = send_dlna_action(renderer, "GetTransportInfo", "", stop);
  if (!elements) return std::unexpected(elements.error());
  // A reply without this element matches none of the names below and ends in
  // "dlna-transport-state-unknown", as an unfamiliar state does.
  const auto state = first_element(*elements, "CurrentTransportState");
  if (state == "PLAYING") return CastPlaybackState{Kind::playing, std::string(kDlnaPlayingMarker)};
  if (state == "PAUSED_PLAYBACK") return CastPlaybackState{Kind::paused, {}};
  if (state == "TRANSITIONING") return CastPlaybackState{Kind::buffering, {}};
  if (state == "STOPPED" || state == "NO_MEDIA_PRESENT") return CastPlaybackState{Kind::ended, {}};
  return fail("dlna-transport-state-unknown");
}

// True means nothing of ours is left on the device. False means it accepted Stop but has not ended
// yet; current_uri is then kept, as it is on errors, so the caller can try again.
Result<bool> stop_dlna_playback(DlnaRenderer& renderer, std::stop_token stop) {
  if (!renderer.current_uri) return true;
  auto ours = dlna_media_info(renderer, stop);
  if (!ours) return std::unexpected(ours.error());
  // Other media has replaced ours, so a Stop now would cut off someone else's playback; forgetting
  // our address is enough.
  if (!*ours) {
    renderer.current_uri.reset();
    return true;
  }
  if (auto stopped = send_dlna_action(renderer, "Stop", "", stop); !stopped) return std::unexpected(stopped.error());
  // An accepted Stop does not prove that playback has ended, so the state is read again. That call
  // repeats the ownership check, so media replaced in the meantime also counts as ended.
  auto state = dlna_transport_state(renderer, stop);
  if (!state) return std::unexpected(state.error());
  if (state->kind != Kind::ended) return false;
  renderer.current_uri.reset();
  return true;
}

}  // namespace zorvex::sharing::casting
