// The request layer of the media probe: one GET of one resource of a stream (a playlist, an
// AES-128 key, an init section or a media segment) that ends in a bounded sample of its bytes
// or a verdict (a short reason code, with the HTTP status when a response came). The probe's
// `ProbeContext` carries what holds across all its requests: at most 8 requests, one deadline
// for the first response head, a single retry after "network-failure", the last Retry-After
// text. Blocking; one probe's requests run one after another on one thread, which alone uses
// its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "discovery/discovery_fetch.h"
#include "discovery/hls_playlist_reader.h"

namespace zorvex::discovery {

inline constexpr std::uint64_t kProbeRequestLimit = 8;
inline constexpr std::uint64_t kProbePlaylistLimit = 1048576;
inline constexpr std::uint64_t kProbeSampleLimit = 131072;
inline constexpr std::uint64_t kProbeKeyLimit = 16;

struct ProbeContext {
  std::uint64_t request_count = 0;  // requests sent, a retried one included
  std::optional<std::chrono::steady_clock::time_point> first_response_deadline;
  std::set<std::string> visited_manifests;  // serialised addresses, for the probe's tree walk
  std::uint64_t budget_ms = 20000;
  bool allow_http = false;
  std::shared_ptr<const HttpClient> client;
  bool retry_used = false;
  bool header_retry = false;
  std::optional<std::string> retry_after;  // of the last response outside 200 to 299
  std::stop_token stop;
};

enum class ResourceKind : std::uint8_t { playlist, key, init_section, segment };

struct ResourceRequest {
  ResourceKind kind = ResourceKind::playlist;
  Url url;
  std::optional<HlsByteRange> range;
  std::uint64_t byte_limit = kProbePlaylistLimit;
  bool exact_size = true;
};

ResourceRequest playlist_request(Url url);
ResourceRequest key_request(Url url);
ResourceRequest init_section_request(const HlsInitMap& map);
ResourceRequest segment_request(const HlsSegment& segment);

struct ResourceSample {
  Url url;            // the final address, base of the resource's relative references
  std::string bytes;  // at most the request's byte limit
};

struct ProbeVerdict {
  std::string_view reason;  // static kebab-case text
  std::optional<std::uint16_t> status;
};

// Verdicts: "request-limit-unverified" (a ninth request, nothing sent), "slow-first-response",
// "invalid-url", "url-policy-refused", the classification codes, "resource-http-unavailable",
// "range-unavailable", "resource-too-large", "resource-empty", "resource-error-document",
// "canceled" (the context's stop token fired).
std::expected<ResourceSample, ProbeVerdict> probe_resource_range(ProbeContext& context,
                                                                 const ResourceRequest& request);

// One GET: admission ("invalid-url", "url-policy-refused") and the client's request, the Range
// header added when given; failures without evidence, "canceled", or the probe's own marker
// "first-response-deadline" when `head_deadline` passed before the response head.
Result<HttpResponse> media_request(
    std::string_view url, bool allow_http, const HttpClient& client,
    const std::optional<std::string>& range, std::stop_token stop = {},
    std::optional<std::chrono::steady_clock::time_point> head_deadline = std::nullopt);

// Begins like a media container: MPEG-TS with a packet outside the null PID (walked over whole
// packets within `walk_bound` bytes), an ISO BMFF box (ftyp, styp, moof, mdat) or an ADTS frame.
bool is_media_sample(std::string_view bytes, std::optional<std::size_t> walk_bound);

// Valid UTF-8 whose first byte after a byte-order mark and ASCII white space is "<", "[" or "{".
bool is_error_document(std::string_view bytes);

}  // namespace zorvex::discovery
