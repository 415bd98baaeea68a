/*
 * Sends the discovery layer's GET requests and reads playlist bodies. The GET helpers end in
 * send_discovery_request, which admits the address before it builds a client and hands back a
 * response with its body unread. The readers then pull that body chunk by chunk, so a size limit
 * or an early verdict can end a download midway. One reader sorts a body into kinds and leaves the
 * status to its caller; the other insists on a 2xx status and returns plain text.
 */
#include "discovery/discovery_fetch.h"

#include <algorithm>

#include "discovery/address_policy.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kOctetStream = "application/octet-stream";

HttpClient build_client(const HttpClientSettings& settings, const NetworkAccess& network) {
  return HttpClient(settings, network);
}

// A missing header, or a value with any byte outside tab and 0x20 to 0x7E, becomes the
// octet-stream type. An empty value has no bad byte and is kept as it is.
std::string content_type_of(const HttpResponse& response) {
  const auto value = response.header("Content-Type");
  if (!value || !std::all_of(value->begin(), value->end(),
                             [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return std::string(kOctetStream);
  }
  return std::string(*value);
}

// Changes only the bytes "A" to "Z", so the result does not depend on the locale and UTF-8 bytes
// pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// Transport stream packets are 188 bytes long and begin with 0x47, so three packets in a row show
// it at 0, 188 and 376. Reading offset 376 takes 377 bytes, which is why the size test has to come
// first.
bool has_transport_stream_signature(std::string_view b) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  return b.size() >= 377 && at(0) == 0x47 && at(188) == 0x47 && at(376) == 0x47;
}

// Each test checks the size before it indexes, so a short prefix just fails to match. "ftyp" is
// looked for at offset 4, behind the box's length field, and the RIFF form type at offset 8,
// behind the tag and its length.
bool has_media_signature(std::string_view b) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return true;
  if (b.size() >= 4 && at(0) == 0x1a && at(1) == 0x45 && at(2) == 0xdf && at(3) == 0xa3)
    return true;
  if (b.starts_with("OggS") || b.starts_with("ID3") || b.starts_with("fLaC")) return true;
  if (b.size() >= 12 && b.starts_with("RIFF") &&
      (b.substr(8, 4) == "AVI " || b.substr(8, 4) == "WAVE")) {
    return true;
  }
  return has_transport_stream_signature(b);
}

// Looks at the start of each line, so a tag quoted in the middle of a title does not count. The
// last line needs no newline: find then gives npos, and substr takes the rest of the text.
bool has_hls_tag(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (trim_leading_white_space(text.substr(0, newline)).starts_with("#EXT-X-")) return true;
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return false;
}

Result<PlaylistBody> sniffed_body(PlaylistBody body, std::string_view buffer) {
  body.kind = looks_like_media(buffer, body.content_type) ? "media" : "unsupported";
  // IPTV servers often label a live transport stream by its ".ts" name (TypeScript, text) or
  // as octet-stream; the player picks its engine by this type, so the packets decide it.
  if (has_transport_stream_signature(buffer)) body.content_type = "video/mp2t";
  return body;
}

}  // namespace

Error request_failure(const HttpError& error, std::string_view stage_hint, bool evidence) {
  if (error.canceled) return Error{"canceled"};
  return classify_fetch_error(error.error, stage_hint, evidence);
}

Result<HttpResponse> send_discovery_request(const DiscoveryRequest& request,
                                            std::stop_token stop,
                                            const NetworkAccess& network) {
  // A refused address returns before a client exists, so nothing is sent for it.
  auto url = admit_address(request.url, request.allow_http);
  if (!url) {
    return std::unexpected(make_fetch_failure(url.error().code, FetchStage::unknown,
                                              request.evidence, url.error().context));
  }
  // Redirects are refused as soon as the header list is present, even when it is empty.
  const HttpClient client = build_client({.allow_http = request.allow_http,
                                          .refuse_redirects = request.headers.has_value(),
                                          .connect_timeout = request.connect,
                                          .read_timeout = request.read,
                                          .total_timeout = request.total},
                                         network);
  std::vector<HttpHeader> headers;
  if (request.range) headers.push_back({"Range", *request.range});
  if (request.headers)
    headers.insert(headers.end(), request.headers->begin(), request.headers->end());
  auto response = client.get(*url, headers, std::move(stop));
  if (!response) return std::unexpected(request_failure(response.error(), "unknown", request.evidence));
  return std::move(*response);
}

Result<HttpResponse> discovery_get(DiscoveryRequest request, std::stop_token stop,
                                   const NetworkAccess& network) {
  // The request is a copy, so this leaves the caller's own headers alone. Clearing them also lets
  // the client follow redirects.
  request.headers.reset();
  return send_discovery_request(request, std::move(stop), network);
}

Result<HttpResponse> discovery_get_default(std::string_view url,
                                           std::optional<std::string> range, bool allow_http,
                                           std::stop_token stop,
                                           const NetworkAccess& network) {
  return discovery_get(
      {.url = std::string(url), .range = std::move(range), .allow_http = allow_http},
      std::move(stop), network);
}

bool is_health_budget(std::uint64_t budget_ms) {
  return budget_ms == 20000 || budget_ms == 45000 || budget_ms == 60000;
}

Result<HttpClient> health_budget_client(bool allow_http, std::uint64_t budget_ms,
                                        const NetworkAccess& network) {
  if (!is_health_budget(budget_ms)) return fail("invalid-health-budget");
  // The check above limits the value to 60000, so the cast to a signed count loses nothing.
  const milliseconds budget(static_cast<milliseconds::rep>(budget_ms));
  return build_client({.allow_http = allow_http,
                       .connect_timeout = milliseconds(10000),
                       .read_timeout = budget,
                       .total_timeout = budget},
                      network);
}

Result<HttpResponse> budgeted_get(std::string_view url, std::optional<std::string> range,
                                  std::uint64_t budget_ms, bool allow_http,
                                  std::stop_token stop, const NetworkAccess& network) {
  // The budget is checked before the address, so a bad budget is the error reported even when the
  // address is bad too.
  if (!is_health_budget(budget_ms)) return fail("invalid-health-budget");
  const milliseconds budget(static_cast<milliseconds::rep>(budget_ms));
  return discovery_get({.url = std::string(url),
                        .range = std::move(range),
                        .total = budget,
                        .connect = milliseconds(10000),
                        .read = budget,
                        .allow_http = allow_http},
                       std::move(stop), network);
}

bool looks_like_m3u(std::string_view bytes) {
  const auto rest = trim_leading_white_space(skip_byte_order_marks(bytes));
  return rest.starts_with("#EXTM3U") || rest.starts_with("#EXTINF:");
}

bool looks_like_media(std::string_view body, std::string_view content_type) {
  const auto rest = trim_leading_white_space(skip_byte_order_marks(body));
  if (rest.empty()) return false;
  // One or two bytes that could be the start of a byte-order mark decide nothing yet, whatever the
  // content type says.
  if (body.size() < 3 && std::string_view("\xef\xbb\xbf").starts_with(body)) return false;
  // This comes before the content type is used, so an HTML error page served as "video/mp4" is not
  // taken for media.
  if (rest.front() == '<' || rest.front() == '[' || rest.front() == '{') return false;
  // Signatures sit at fixed offsets, so they are matched against the whole body and not the
  // trimmed rest.
  if (has_media_signature(body)) return true;
  // Parameters are cut off and case is dropped: "Video/MP4; codecs=x" becomes "video/mp4". Without
  // a semicolon the whole value is used.
  const auto type = ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (type.size() < 6) return false;
  return type.starts_with("video/") || type.starts_with("audio/") || type == "application/ogg";
}

// Works in two states. Until the body is known to be M3U, only a prefix is kept and tested again
// after each chunk; once it is, everything is kept up to the text limit.
Result<PlaylistBody> read_playlist_body(HttpResponse& response, bool evidence) {
  const auto too_large = [&] {
    return make_fetch_failure("playlist-too-large", FetchStage::body, evidence);
  };
  PlaylistBody body{.content_type = content_type_of(response)};
  const auto declared = response.content_length();
  std::string buffer;
  bool m3u = false;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(request_failure(chunk.error(), "body", evidence));
    if (!*chunk) break;
    const std::string_view piece = **chunk;
    if (m3u) {
      // Tested before the append, so the buffer does not grow past the limit.
      if (buffer.size() + piece.size() > kPlaylistTextLimit) return std::unexpected(too_large());
      buffer += piece;
    } else {
      std::string prefix = buffer;
      // The buffer is shorter than 8192 bytes here, as a full one has already returned, so the
      // subtraction cannot wrap. With 8000 bytes held and a chunk of 1000, 192 bytes are taken.
      prefix += piece.substr(0, kSniffPrefixLimit - buffer.size());
      if (looks_like_m3u(prefix)) {
        m3u = true;
        // Appends the whole chunk, not the clipped prefix, or the playlist would lose the text
        // beyond 8192 bytes.
        buffer += piece;
      } else {
        buffer = std::move(prefix);
        if (buffer.size() == kSniffPrefixLimit) return sniffed_body(std::move(body), buffer);
        if (looks_like_media(buffer, body.content_type))
          return sniffed_body(std::move(body), buffer);
      }
    }
    // Covers the chunk that settled the kind, which was appended without a size test. The
    // announced length counts only for M3U, so a large media file is still named by its kind and
    // not refused.
    if (m3u && (buffer.size() > kPlaylistTextLimit || declared.value_or(0) > kPlaylistTextLimit)) {
      return std::unexpected(too_large());
    }
  }
  // The body ended before the prefix was full, so the verdict rests on what arrived. An empty body
  // gives "unsupported".
  if (!m3u) return sniffed_body(std::move(body), buffer);
  // Checked on the whole text, because a chunk may end in the middle of a character.
  if (!is_valid_utf8(buffer)) {
    return std::unexpected(make_fetch_failure("playlist-invalid-utf8", FetchStage::body, evidence));
  }
  body.kind = has_hls_tag(buffer) ? "hls" : "catalog";
  body.text = std::move(buffer);
  return body;
}

Result<std::string> fetch_playlist_text(std::string_view url, bool allow_http,
                                        std::stop_token stop, const NetworkAccess& network) {
  auto response = discovery_get_default(url, std::nullopt, allow_http, std::move(stop), network);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(
        http_status_failure(response->status(), std::nullopt, false, response->url().href()));
  }
  // Refuses an announced oversize before any of the body is read. A response without a length
  // passes as 0.
  if (response->content_length().value_or(0) > kPlaylistTextLimit) return fail("playlist-too-large");
  std::string text;
  // One allocation for an announced length (at most the limit, checked above).
  text.reserve(static_cast<std::size_t>(response->content_length().value_or(0)));
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected(request_failure(chunk.error(), "body", false));
    if (!*chunk) break;
    // The bytes are counted as well, since the length may be absent. Exactly 20971520 bytes still
    // pass.
    if (text.size() + (*chunk)->size() > kPlaylistTextLimit) return fail("playlist-too-large");
    text += **chunk;
  }
  if (!is_valid_utf8(text)) return fail("playlist-invalid-utf8");
  return text;
}

}  // namespace zorvex::discovery
