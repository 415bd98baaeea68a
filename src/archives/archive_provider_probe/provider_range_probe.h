// One exactly bounded read of a provider media file: one HTTP range request for one inclusive
// byte range under the provider network's rules (deadline, admission, back-off, pinned public
// addresses, time-outs, user agent), checked to be exactly that range of a file of plausible
// size and of an accepted media type. The bytes feed the codec checks (provider_codecs.h). The
// caller has applied the media address rule already; probes never wait at the Library of
// Congress request gate. Blocking: run on a network worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archives/archive_provider_net/provider_network.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kProbeRangeLimit = 2097152;  // bytes of one probe
inline constexpr std::uint64_t kProbeFileLimit = 68719476736;  // 64 GiB

struct ProviderProbe {
  std::uint64_t total_size = 0;        // from "content-range"
  std::string media_type;              // "video/mp4" or "video/webm"
  std::vector<std::uint8_t> range_bytes;
};

// Errors: the call's codes, "public-archive-rate-limited", "public-archive-inspection-limit" (an
// inverted range or one over 2 MiB), "public-archive-url-refused", the client's codes,
// "public-archive-access-refused", "public-archive-range-unverified",
// "public-archive-size-unverified", "public-archive-format-unsupported",
// "public-archive-size-changed", "public-archive-network-unavailable".
Result<ProviderProbe> probe_provider_range(const discovery::Url& url, ProviderId provider, std::uint64_t first,
                                           std::uint64_t last, const ProviderCall& call);

// The request and response part of a probe with a built client.
Result<ProviderProbe> probe_provider_media(const ProviderClient& client, const discovery::Url& url, ProviderId provider,
                                           std::uint64_t first, std::uint64_t last, const ProviderCall& call);

}  // namespace zorvex::archives
