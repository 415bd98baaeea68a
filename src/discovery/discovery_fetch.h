// The discovery layer's one GET and the readers on top of it.
// - `send_discovery_request` admits the address (address_policy.h), builds a client with the
//   caller's time-outs, adds an optional Range header and caller headers (which make the client
//   refuse every redirect), sends, and returns the response with its body unread;
//   `discovery_get`, `discovery_get_default` and `budgeted_get` are its fixed forms.
// - `read_playlist_body` says what a body is (M3U catalog, HLS, media, unsupported), keeping M3U
//   text up to 20 MiB and at most 8192 bytes of anything else.
// - `fetch_playlist_text` downloads a playlist as strict UTF-8 text (the `fetch_playlist`
//   command's work; the command's admission and request-id frame belong to the dispatcher).
// Failures are `Error`s of the fetch vocabulary (fetch_failure.h): the code, with the evidence
// document when the caller asks for evidence; a stop token that fires gives "canceled".
// Blocking and cancellable like the HTTP client under them; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::discovery {

inline constexpr std::size_t kPlaylistTextLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kSniffPrefixLimit = 8192;

struct DiscoveryRequest {
  std::string url;
  std::optional<std::string> range;
  std::optional<std::vector<HttpHeader>> headers;  // present: redirects are refused
  std::chrono::milliseconds total{20000};
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{5000};
  bool allow_http = false;
  bool evidence = false;
};

Result<HttpResponse> send_discovery_request(const DiscoveryRequest& request,
                                            std::stop_token stop = {},
                                            const NetworkAccess& network = {});

// A failed request of the HTTP client: plain "canceled" when its stop token fired, else
// `classify_fetch_error`.
Error request_failure(const HttpError& error, std::string_view stage_hint, bool evidence);

// Without caller headers.
Result<HttpResponse> discovery_get(DiscoveryRequest request, std::stop_token stop = {},
                                   const NetworkAccess& network = {});

// 20 s total, 5 s connect, 5 s read, evidence off.
Result<HttpResponse> discovery_get_default(std::string_view url,
                                           std::optional<std::string> range, bool allow_http,
                                           std::stop_token stop = {},
                                           const NetworkAccess& network = {});

// The health budgets: exactly 20000, 45000 or 60000 ms.
bool is_health_budget(std::uint64_t budget_ms);

// The health probes' client: 10 s connect, read and total equal to the budget. Error:
// "invalid-health-budget" (plain, whatever the evidence flag) for any other budget.
Result<HttpClient> health_budget_client(bool allow_http, std::uint64_t budget_ms,
                                        const NetworkAccess& network = {});

// `discovery_get` with the health budget's time-outs and evidence off; "invalid-health-budget"
// for a budget other than the three.
Result<HttpResponse> budgeted_get(std::string_view url, std::optional<std::string> range,
                                  std::uint64_t budget_ms, bool allow_http,
                                  std::stop_token stop = {},
                                  const NetworkAccess& network = {});

// After byte-order marks and white space: "#EXTM3U" or "#EXTINF:".
bool looks_like_m3u(std::string_view bytes);
// Container signatures (ISO BMFF, EBML, Ogg, RIFF AVI/WAVE, MPEG-TS, ID3, FLAC), else an
// audio/ or video/ content type or application/ogg; never for markup or JSON bodies.
bool looks_like_media(std::string_view body, std::string_view content_type);

struct PlaylistBody {
  // As received when all tab or 0x20..0x7E, else the octet-stream type; "video/mp2t" for a
  // body that starts with transport stream packets, whatever the server called it.
  std::string content_type;
  std::optional<std::string> text;  // the whole body, for "catalog" and "hls" only
  std::string kind;                 // "media", "catalog", "hls" or "unsupported"
};

// Reads a response body no further than needed to know its kind (an M3U body is read to its
// end). Does not look at the status. Errors (stage "body"): "playlist-too-large",
// "playlist-invalid-utf8", the classification of a read error, "canceled".
Result<PlaylistBody> read_playlist_body(HttpResponse& response, bool evidence);

// The playlist download of `fetch_playlist`: plain codes only. Errors: "invalid-url",
// "url-policy-refused", the classification codes, "http-" and the status (outside 200 to 299),
// "playlist-too-large", "playlist-invalid-utf8", "canceled".
Result<std::string> fetch_playlist_text(std::string_view url, bool allow_http,
                                        std::stop_token stop = {},
                                        const NetworkAccess& network = {});

}  // namespace zorvex::discovery
