// The one network path of the channel logos: downloads the public logo list (directory mode) or
// one logo image (image mode) under the logo address policy: https without port, user
// information or fragment; every resolved address public and the connection pinned to them; at
// most three redirects, each checked again; a strict set of acceptable answers; a byte limit; and
// a deadline. Blocking: run it on a worker.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::discovery {
struct NetworkAccess;
}

namespace zorvex::catalog {

inline constexpr std::string_view kLogoUserAgent = "Zorvex/0.1 (channel artwork)";

enum class LogoFetchMode { Directory, Image };

struct LogoResource {
  std::string bytes;       // 1 to the byte limit
  std::string media_type;  // Content-Type before ";", trimmed, lower case; empty when unusable
};

struct LogoFetch {
  std::string_view address;
  std::size_t byte_limit = 0;
  LogoFetchMode mode = LogoFetchMode::Image;
  std::chrono::steady_clock::time_point deadline;
  // The request's admission, asked before every step; its refusal ends the fetch with its code.
  std::function<Result<void>()> admit;
  std::stop_token stop;  // fires when the admission would refuse
};

// Errors: "channel-logo-destination-refused", "channel-logo-dns", "channel-logo-network",
// "channel-logo-timeout", "channel-logo-redirect-limit", "channel-logo-redirect-refused",
// "channel-logo-directory-redirect-refused", "channel-logo-response-refused",
// "channel-logo-format-refused", "channel-logo-byte-limit", "channel-logo-truncated", and the
// admission's codes.
Result<LogoResource> fetch_logo_resource(const discovery::NetworkAccess& access, const LogoFetch& fetch);

}  // namespace zorvex::catalog
