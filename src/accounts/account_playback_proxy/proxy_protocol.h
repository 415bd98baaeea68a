// The wire rules of the account playback proxy, free of sockets: which request heads it admits,
// how an upstream answer is classified (media type, byte range, sniffed type, an HTML page in
// place of media) and the exact bytes of its response heads, body chunks and failure reply.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::accounts {

inline constexpr std::size_t kProxyHeadLimit = 8192;
inline constexpr std::size_t kProxyReadPiece = 1024;
inline constexpr std::size_t kProxyPieceLimit = 65536;
inline constexpr std::size_t kProxyPrefixTarget = 512;
inline constexpr std::uint64_t kProxyBodyLimit = 33554432;
inline constexpr std::size_t kProxyTokenBytes = 32;

// One admitted request. A GET has both flags false.
struct ProxyRequest {
  std::string media_token;
  std::optional<std::string> range;   // one valid byte range, trimmed
  std::optional<std::string> origin;  // one of the application's own page origins
  bool is_head = false;
  bool is_options = false;
};

// Whether an Origin value is one of the application's own pages.
using ProxyOriginCheck = std::function<bool(std::string_view origin)>;

// Admits a whole request head (terminator included) for the session `session_token` served at
// `host` ("127.0.0.1:PORT"). Errors: "account-proxy-request-refused" (not UTF-8, malformed
// request line, other method or version, header line without ':', second Host, a body),
// "account-proxy-resource-refused" (not this session's "/account/TOKEN/media/TOKEN" exactly),
// "account-proxy-range-refused", "account-proxy-origin-refused", "account-proxy-host-refused".
Result<ProxyRequest> parse_proxy_request(std::string_view head, std::string_view session_token, std::string_view host,
                                         const ProxyOriginCheck& own_origin);

// 64 characters, each 0-9 or a-f.
bool is_proxy_token(std::string_view text);

// The media type the proxy answers with for an upstream Content-Type: one of the playable
// types, "application/vnd.apple.mpegurl" for the playlist types, "refused" for pages and
// documents, "application/octet-stream" for anything else or nothing.
std::string upstream_media_type(std::optional<std::string_view> content_type);

// Absent without a header; the unchanged text of an acceptable "bytes FIRST-LAST/SIZE|*";
// otherwise "account-proxy-range-refused".
Result<std::optional<std::string>> upstream_content_range(std::optional<std::string_view> content_range);

// Matroska, MP4 (an "ftyp" box) or an MPEG transport stream (three sync bytes), from the first
// body bytes.
std::optional<std::string> sniff_media_type(std::string_view prefix);

// The body begins like an HTML or XML page (after a byte-order mark and white space).
bool starts_like_page(std::string_view prefix);

// An HLS playlist: by its media type, or by a body that begins with "#EXTM3U" after a
// byte-order mark and white space.
bool is_playlist_response(std::string_view media_type, std::string_view prefix);

// A live stream that is read with the rolling 20 s deadline: AAC or transport stream by type, or
// any other non-audio type whose first bytes show three transport stream sync bytes.
bool is_continuous_media(std::string_view media_type, std::string_view prefix);

// The code for an upstream status other than 200 and 206.
std::string upstream_status_code(std::uint16_t status);

// A complete response head. Without a length the body is chunked; with an origin the CORS
// headers follow.
std::string proxy_response_head(std::uint16_t status, std::string_view content_type,
                                 std::optional<std::uint64_t> content_length,
                                 const std::optional<std::string>& content_range,
                                 const std::optional<std::string>& origin);

// One HTTP/1.1 chunk: lowercase hex length, CRLF, the piece, CRLF.
std::string proxy_chunk(std::string_view piece);

inline constexpr std::string_view kProxyLastChunk = "0\r\n\r\n";

// The reply of a connection that failed before its response began.
std::string proxy_failure_reply(std::string_view code);

}  // namespace zorvex::accounts
