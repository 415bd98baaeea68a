// The media fetch behind the player's transport loader: one GET of a playlist or segment under
// the general policy (any host, https or allowed http), with an optional single byte range, a
// 16 MiB body limit, a 20-second deadline over request and body, and the few response headers
// and timing figures the player needs. `assemble_media_frame` builds the binary reply. The
// command frame (closing flag, media sessions, request ids) and the JSON header writer belong
// to the command layer. Blocking, cancellable, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "discovery/discovery_fetch.h"

namespace zorvex::discovery {

inline constexpr std::size_t kMediaBodyLimit = 16 * 1024 * 1024;

struct MediaTiming {
  std::uint8_t version = 1;
  double first_byte_ms = 0;  // to the first body byte, else to the response head
  double complete_ms = 0;    // to the end of the body, else to the head; >= first_byte_ms
};

// One fetched response (the header of the media frame and the `fetch_media` reply).
struct MediaResponse {
  std::uint16_t status = 0;
  std::string url;  // the final address, serialised
  // "content-type", "content-range" and "retry-after" when present and made of tab or
  // 0x20..0x7E only, at most 256 bytes.
  std::map<std::string, std::string> headers;
  std::string body;  // empty for a status outside 200 to 299
  MediaTiming timing;
};

// The response headers the player is given: "content-type", "content-range" and "retry-after"
// when present and made of tab or 0x20..0x7E only, at most 256 bytes.
std::map<std::string, std::string> kept_media_headers(const HttpResponse& response);

// The address of a media request: the general policy's scheme rule, nothing about the host.
// Errors, with evidence at stage "unknown": "invalid-url", "url-policy-refused".
Result<Url> admit_media_address(std::string_view url, bool allow_http);

// The media client's settings: 5 s connect, 5 s read, 20 s total, redirects by the general
// policy with `allow_http`.
HttpClientSettings media_client_settings(bool allow_http);

// Errors, all with evidence except "canceled": "invalid-url", "url-policy-refused",
// "range-refused" (not one single byte range; nothing is sent), "timeout" (the 20-second
// deadline, stage "unknown"), the classification codes, "media-too-large" (stage "headers" for
// a declared length, "body" for the bytes received).
Result<MediaResponse> fetch_media_range(const HttpClient& client, std::string_view url,
                                        bool allow_http,
                                        const std::optional<std::string>& range,
                                        std::stop_token stop = {});

// One byte range: "bytes=" then at most 48 bytes without a comma: FROM-[TO] with TO >= FROM, or
// -SUFFIX with SUFFIX > 0; numbers are unsigned 64-bit decimals, one leading "+" allowed.
bool parse_single_byte_range(std::string_view value);

// The media frame: the header's byte length (32-bit little-endian), the JSON header, the body.
// Built in one allocation of its exact size, so the reply carries it without another copy.
// Error: "media-frame" (a header of 2^32 bytes or more).
Result<std::vector<std::uint8_t>> assemble_media_frame(std::string_view header_json, std::string_view body);

}  // namespace zorvex::discovery

namespace zorvex::record {

template <>
struct RecordInfo<discovery::MediaTiming> {
  static constexpr std::string_view name = "MediaTiming";
  static constexpr auto members =
      std::make_tuple(field("version", &discovery::MediaTiming::version),
                      field("firstByteMs", &discovery::MediaTiming::first_byte_ms),
                      field("completeMs", &discovery::MediaTiming::complete_ms));
};

}  // namespace zorvex::record
