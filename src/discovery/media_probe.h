// The media resource probe: does a stream address really deliver media a player can start?
// It fetches the address, follows HLS playlists down to one media segment (multivariant
// playlist, chosen variant, audio rendition, AES-128 keys, init section), samples the segment or
// the direct stream and recognises its container, within the health budget and at most 8
// requests (probe_resource.h). Blocking; one probe runs on one thread, and several probes may
// run at once (they share only the name-resolution cache).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "discovery/probe_resource.h"

namespace zorvex::discovery {

struct MediaProbeInput {
  std::string url;
  bool allow_http = false;
  std::uint64_t budget_ms = 20000;                 // 20000, 45000 or 60000
  std::optional<std::uint64_t> first_response_ms;  // 1000 up to budget_ms
  std::string request_id;                          // echoed in the result
};

// The probe's record; the JSON writer of the command layer writes it (keys "status",
// "reasonCode", "checkedResources", "requestId", then "headerRetryCount" when not 0,
// "headerRetryReason", "httpStatus" and "retryAfter" when present).
struct MediaResourcesResult {
  std::string status;  // "resources-responded", "unverified" or "unavailable"
  std::string reason_code;
  std::uint64_t checked_resources = 0;
  std::string request_id;
  std::uint8_t header_retry_count = 0;
  std::optional<std::string> header_retry_reason;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> retry_after;
};

// Ends within the first-response limit plus the budget (name resolution aside: the system
// resolver cannot be interrupted), sends at most 8 requests, and stops at once when `stop`
// fires. Errors instead of a record: "invalid-health-budget", "invalid-url" (the address does
// not parse), "canceled".
Result<MediaResourcesResult> probe_media_resources(const MediaProbeInput& input,
                                                   std::stop_token stop = {},
                                                   const NetworkAccess& network = {});

// Success: whether an AES-128 key applied to the sampled segment or its init section.
std::expected<bool, ProbeVerdict> check_hls_key_and_map(ProbeContext& context,
                                                        const HlsSegment& segment);

// Walks from `start` down to a sampled segment or direct stream. Success: the encrypted flag.
std::expected<bool, ProbeVerdict> verify_manifest_tree(ProbeContext& context, const Url& start);

}  // namespace zorvex::discovery
