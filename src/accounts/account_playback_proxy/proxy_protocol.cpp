#include "accounts/account_playback_proxy/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "common/ascii_case.h"
#include "discovery/media_fetch.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

template <class Items>
bool listed(const Items& items, std::string_view value) {
  return std::ranges::find(items, value) != std::ranges::end(items);
}

// Tab or 0x20..0x7E only.
bool printable_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct SeenHeaders {
  std::optional<std::string> host;
  bool cross_site = false;
};

// One header line of an admitted request; the name is compared as written (a space before the
// colon makes it an unknown header).
Result<void> take_header(std::string_view line, ProxyRequest& request, SeenHeaders& seen,
                         const ProxyOriginCheck& own_origin) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail("account-proxy-request-refused");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignoring_ascii_case(name, "host")) {
    if (seen.host) return fail("account-proxy-request-refused");
    seen.host = std::string(value);
  } else if (equals_ignoring_ascii_case(name, "range")) {
    if (request.range || !discovery::parse_single_byte_range(value)) return fail("account-proxy-range-refused");
    request.range = std::string(value);
  } else if (equals_ignoring_ascii_case(name, "origin")) {
    if (request.origin || !own_origin || !own_origin(value)) return fail("account-proxy-origin-refused");
    request.origin = std::string(value);
  } else if (equals_ignoring_ascii_case(name, "sec-fetch-site")) {
    if (value == "cross-site") seen.cross_site = true;
  } else if (equals_ignoring_ascii_case(name, "content-length")) {
    if (value != "0") return fail("account-proxy-request-refused");
  } else if (equals_ignoring_ascii_case(name, "transfer-encoding")) {
    return fail("account-proxy-request-refused");
  }
  return {};
}

}  // namespace

bool is_proxy_token(std::string_view text) {
  return text.size() == 2 * kProxyTokenBytes &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ProxyRequest> parse_proxy_request(std::string_view head, std::string_view session_token, std::string_view host,
                                         const ProxyOriginCheck& own_origin) {
  if (!discovery::is_valid_utf8(head)) return fail("account-proxy-request-refused");
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto space = request_line.find(' ', start);
    if (count == parts.size()) return fail("account-proxy-request-refused");
    parts[count++] = request_line.substr(start, space == std::string_view::npos ? space : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != parts.size()) return fail("account-proxy-request-refused");
  const auto [method, target, version] = parts;
  if ((method != "GET" && method != "HEAD" && method != "OPTIONS") || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
    return fail("account-proxy-request-refused");
  }
  const std::string prefix = "/account/" + std::string(session_token) + "/media/";
  if (!target.starts_with(prefix) || !is_proxy_token(target.substr(prefix.size()))) {
    return fail("account-proxy-resource-refused");
  }
  ProxyRequest request{.media_token = std::string(target.substr(prefix.size())),
                       .is_head = method == "HEAD",
                       .is_options = method == "OPTIONS"};
  SeenHeaders seen;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    if (auto taken = take_header(line, request, seen, own_origin); !taken) return std::unexpected(taken.error());
  }
  if (seen.cross_site && !request.origin) return fail("account-proxy-origin-refused");
  if (seen.host != host) return fail("account-proxy-host-refused");
  return request;
}

std::string upstream_media_type(std::optional<std::string_view> content_type) {
  std::string_view value = content_type && printable_header_text(*content_type) ? *content_type : std::string_view();
  const std::string essence = ascii_lowered(trim(value.substr(0, value.find(';'))));
  static constexpr std::array kPlayable = {"video/mp4"sv,  "video/webm"sv, "video/x-matroska"sv, "video/mp2t"sv,
                                           "audio/mp4"sv,  "audio/aac"sv,  "audio/mpeg"sv};
  static constexpr std::array kPlaylists = {"application/vnd.apple.mpegurl"sv, "application/x-mpegurl"sv,
                                            "audio/mpegurl"sv, "audio/x-mpegurl"sv};
  static constexpr std::array kDocuments = {"text/html"sv, "text/xml"sv, "application/xml"sv, "application/json"sv};
  if (listed(kPlayable, essence)) return essence;
  if (listed(kPlaylists, essence)) return std::string(kPlaylists[0]);
  if (listed(kDocuments, essence)) return "refused";
  return "application/octet-stream";
}

Result<std::optional<std::string>> upstream_content_range(std::optional<std::string_view> content_range) {
  if (!content_range) return std::nullopt;
  const std::string_view text = *content_range;
  if (!printable_header_text(text) || text.size() < 6 || text.size() > 80 || !text.starts_with("bytes ")) {
    return fail("account-proxy-range-refused");
  }
  const std::string_view spec = text.substr(6);
  const auto slash = spec.find('/');
  if (slash == std::string_view::npos) return fail("account-proxy-range-refused");
  const std::string_view span = spec.substr(0, slash);
  const std::string_view size = spec.substr(slash + 1);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return fail("account-proxy-range-refused");
  const auto first = decimal(span.substr(0, dash));
  const auto last = decimal(span.substr(dash + 1));
  if (!first || !last || *first > *last) return fail("account-proxy-range-refused");
  if (size != "*") {
    const auto total = decimal(size);
    if (!total || *total <= *last) return fail("account-proxy-range-refused");
  }
  return std::optional<std::string>(std::string(text));
}

std::optional<std::string> sniff_media_type(std::string_view prefix) {
  if (prefix.starts_with("\x1A\x45\xDF\xA3")) return "video/x-matroska";
  if (prefix.size() >= 8 && prefix.substr(4, 4) == "ftyp") return "video/mp4";
  if (prefix.size() >= 377 && prefix[0] == 0x47 && prefix[188] == 0x47 && prefix[376] == 0x47) return "video/mp2t";
  return std::nullopt;
}

namespace {

// The body's text after one byte-order mark and leading white space.
std::string_view text_start(std::string_view prefix) {
  if (prefix.starts_with("\xEF\xBB\xBF")) prefix.remove_prefix(3);
  const auto first = prefix.find_first_not_of(kWhiteSpace);
  return first == std::string_view::npos ? std::string_view() : prefix.substr(first);
}

}  // namespace

bool starts_like_page(std::string_view prefix) {
  const std::string start = ascii_lowered(text_start(prefix).substr(0, 9));
  return start.starts_with("<html") || start.starts_with("<?xml") || start.starts_with("<!doctype");
}

bool is_playlist_response(std::string_view media_type, std::string_view prefix) {
  return media_type == "application/vnd.apple.mpegurl" || text_start(prefix).starts_with("#EXTM3U");
}

bool is_continuous_media(std::string_view media_type, std::string_view prefix) {
  if (media_type == "audio/aac" || media_type == "video/mp2t") return true;
  if (media_type == "audio/mp4" || media_type == "audio/mpeg") return false;
  return prefix.size() >= 377 && prefix[0] == 0x47 && prefix[188] == 0x47 && prefix[376] == 0x47;
}

std::string upstream_status_code(std::uint16_t status) {
  static constexpr std::array<std::uint16_t, 11> kNamed = {401, 403, 404, 405, 406, 429, 458, 500, 502, 503, 509};
  if (std::ranges::find(kNamed, status) != kNamed.end()) return "account-proxy-upstream-" + std::to_string(status);
  return "account-proxy-upstream-refused";
}

std::string proxy_response_head(std::uint16_t status, std::string_view content_type,
                                 std::optional<std::uint64_t> content_length,
                                 const std::optional<std::string>& content_range,
                                 const std::optional<std::string>& origin) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: " + std::string(content_type) +
                     "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                     "Accept-Ranges: bytes\r\n";
  head += content_length ? "Content-Length: " + std::to_string(*content_length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  if (content_range) head += "Content-Range: " + *content_range + "\r\n";
  if (origin) {
    head += "Access-Control-Allow-Origin: " + *origin +
            "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET,HEAD,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Range\r\nAccess-Control-Expose-Headers: Content-Range,Accept-Ranges\r\n";
  }
  head += "\r\n";
  return head;
}

std::string proxy_chunk(std::string_view piece) {
  std::array<char, 16> length{};
  const auto end = std::to_chars(length.data(), length.data() + length.size(), piece.size(), 16).ptr;
  std::string chunk(length.data(), end);
  chunk += "\r\n";
  chunk += piece;
  chunk += "\r\n";
  return chunk;
}

std::string proxy_failure_reply(std::string_view code) {
  return "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
         "X-Zorv-Proxy-Error: " +
         std::string(code) + "\r\n\r\n";
}

}  // namespace zorvex::accounts
