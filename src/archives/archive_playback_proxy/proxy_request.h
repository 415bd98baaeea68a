// The request head of the archive playback proxy: the one request a connection may carry, read
// into at most 8,192 bytes and checked line by line (method, exact target, version, each header
// name once, the exact Host, a shell Origin, the Range grammar). Any failure means the
// connection is closed without a reply: the codes here never leave the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_playback_proxy/proxy_session.h"
#include "archives/archive_playback_proxy/request_trace.h"
#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::size_t kArchiveProxyHeadLimit = 8192;
inline constexpr std::size_t kArchiveProxyReadSize = 1024;

struct ArchiveProxyRequest {
  bool has_range = false;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;  // inclusive
  std::optional<std::string> origin;
  bool is_head = false;
  bool is_options = false;
};

struct ArchiveByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// One or more ASCII digits within 64 bits. Error: "archive-proxy-refused".
Result<std::uint64_t> parse_range_number(std::string_view text);

// "bytes=A-", "bytes=A-B" (B clamped to the end), "bytes=-N". Errors: "archive-proxy-refused",
// "archive-proxy-range-unsatisfiable".
Result<ArchiveByteRange> parse_archive_proxy_range(std::string_view value, std::uint64_t expected_size);

// The whole head (ending in its blank line) against the locked session. Errors:
// "archive-proxy-refused", "archive-proxy-range-unsatisfiable".
Result<ArchiveProxyRequest> parse_archive_proxy_request(std::string_view head, const ArchiveProxySessionState& session);

// What the head reader does with the bytes held so far: read more, or parse them.
enum class HeadProgress : std::uint8_t { need_more, complete };
// After each read: over 8,192 bytes, or anything after the first blank line (a body, a second
// request), is "archive-proxy-refused".
Result<HeadProgress> archive_proxy_head_progress(std::string_view held);

// The trace's view of a parsed request.
ArchiveTraceRequest archive_trace_request(const ArchiveProxyRequest& request);

}  // namespace zorvex::archives
