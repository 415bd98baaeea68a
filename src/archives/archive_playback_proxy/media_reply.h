// Whether an upstream answer may be relayed to the player: status, content coding, media type,
// range and length must be exactly what the session expects; and the container signature of the
// first bytes that the start probe fetched. Pure functions over the answer's head.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archives/archive_playback_proxy/proxy_request.h"
#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kArchiveProbeLimit = 4096;

struct ArchiveUpstreamHead {
  std::uint16_t status = 0;
  std::vector<discovery::HttpHeader> headers;
};

// The number of body bytes the answer must carry. Errors: "archive-media-access-refused",
// "archive-media-unavailable", "archive-media-rate-limited",
// "archive-proxy-response-encoding-unverified", "archive-media-format-unverified",
// "archive-media-range-unverified", "archive-proxy-refused", "archive-media-size-changed".
Result<std::uint64_t> check_archive_media_reply(const ArchiveUpstreamHead& reply, const std::optional<ArchiveByteRange>& range,
                                                std::uint64_t expected_size, std::string_view media_type);

// The probe's range: the first min(size, 4096) bytes.
ArchiveByteRange archive_probe_range(std::uint64_t expected_size);

// WebM: the EBML header; anything else: an "ftyp" box at byte 4; and exactly `expected_length`
// bytes. Error: "archive-media-container-unverified".
Result<void> check_archive_probe_signature(std::string_view body, std::uint64_t expected_length,
                                           std::string_view media_type);

}  // namespace zorvex::archives
