/*
 * Takes one relay request from raw bytes to a printable answer, with failures carried as short
 * string codes. A caller collects bytes until complete_relay_head yields a head, parses it, and
 * trades the token in the path for an upstream source. After the fetch, answer_relay_fetch picks
 * between an error, a rewritten playlist and plain media, and relay_response_head prints the
 * header lines. Lookup and answer lock the shared CastRelayState separately, so the resource table
 * may change between them.
 */
#include "common/ascii_case.h"
#include "sharing/casting/cast_relay_requests.h"

#include <algorithm>
#include <vector>

#include "discovery/media_fetch.h"
#include "discovery/text_scan.h"
#include "sharing/lan/hls_manifest_rewriter.h"
#include "sharing/lan/relay_checks.h"

namespace zorvex::sharing::casting {
namespace {

constexpr std::string_view kMediaPrefix = "/media/";
constexpr std::size_t kTokenDigits = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Yields at least one piece, even for empty text, which is why callers may use front(). Adjacent
// separators give empty pieces, so a request line with two spaces in a row has four parts and is
// refused. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

Result<void> read_request_line(std::string_view line, CastRelayRequest& request) {
  const auto parts = split(line, " ");
  if (parts.size() != 3) return fail("request-invalid");
  const std::string_view method = parts[0];
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") return fail("request-invalid");
  if (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1") return fail("request-invalid");
  const std::string_view target = parts[1];
  // The length test (7 + 64 = 71 characters) comes first so that the substr below cannot run past
  // the end. Later code relies on this shape when it cuts the prefix off request.path.
  if (target.size() != kMediaPrefix.size() + kTokenDigits || !target.starts_with(kMediaPrefix) ||
      !std::ranges::all_of(target.substr(kMediaPrefix.size()), is_hex)) {
    return fail("resource-not-admitted");
  }
  request.path = std::string(target);
  request.is_head = method == "HEAD";
  request.is_options = method == "OPTIONS";
  return {};
}

Result<void> read_header(std::string_view line, CastRelayRequest& request) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail("request-invalid");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = discovery::trim_white_space(line.substr(colon + 1));
  if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) return fail("request-body-refused");
  // The value is compared as text, so "0" passes while "00" or an empty value is refused.
  if (equals_ignoring_ascii_case(name, "Content-Length") && value != "0") return fail("request-body-refused");
  if (equals_ignoring_ascii_case(name, "Range")) {
    // A second Range header is refused even if it repeats the first. The parse only validates; the
    // trimmed text itself is what gets stored.
    if (request.range || !discovery::parse_single_byte_range(value)) return fail("range-refused");
    request.range = std::string(value);
  }
  return {};
}

// The cast relay's entry to the rewriter: byte-order marks do not count toward the input limit,
// and a failed rewrite leaves the resource table exactly as it was.
Result<std::string> rewrite_cast_relay_manifest(CastRelayState& state, std::string_view text,
                                                const discovery::Url& base) {
  text = discovery::skip_byte_order_marks(text);
  // Admitting URIs can change the table before a later line of the playlist fails, so the copy has
  // to be taken before the rewrite starts.
  auto saved = state.resources;
  auto rewritten = lan::rewrite_manifest_uris(
      text, base, [&state](const discovery::Url& upstream) { return admit_cast_relay_resource(state, upstream); });
  if (!rewritten) state.resources = std::move(saved);
  return rewritten;
}

CastRelayResponse answer_playlist(Poisonable<CastRelayState>& state, const CastRelayRequest& request,
                                  lan::RelayResource& resource) {
  // Rewriting changes the text's length, so byte positions in the upstream playlist would not
  // match the body sent here.
  if (request.range) return relay_error_response(416, "manifest-range-refused");
  if (!discovery::is_valid_utf8(resource.body)) return relay_error_response(502, "manifest-refused");
  auto guard = state.lock();
  if (!guard) return relay_error_response(502, "manifest-refused");
  auto rewritten = rewrite_cast_relay_manifest(**guard, resource.body, resource.final_url);
  if (!rewritten) return relay_error_response(502, "manifest-refused");
  // The entry is searched for again because the lock was released after the lookup; if it is gone,
  // the playlist is still answered. The manifest mark exempts the entry from the idle limit in
  // look_up_relay_request.
  const auto entry = (*guard)->resources.find(request.path.substr(kMediaPrefix.size()));
  if (entry != (*guard)->resources.end()) entry->second.manifest = true;
  return CastRelayResponse{.status = resource.status,
                           .content_type = "application/vnd.apple.mpegurl",
                           .body = std::move(*rewritten),
                           .retry_after = std::move(resource.retry_after)};
}

}  // namespace

CastRelayResponse relay_error_response(std::uint16_t status, std::string_view code) {
  return CastRelayResponse{.status = status, .body = std::string(code)};
}

Result<CastRelayRequest> parse_cast_relay_request(std::string_view head) {
  if (!discovery::is_valid_utf8(head)) return fail("request-invalid");
  const auto lines = split(head, "\r\n");
  CastRelayRequest request;
  if (auto line = read_request_line(lines.front(), request); !line) return std::unexpected(line.error());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The closing blank line leaves empty pieces: "A\r\nB\r\n\r\n" splits into "A", "B", "" and
    // "".
    if (lines[i].empty()) continue;
    if (auto header = read_header(lines[i], request); !header) return std::unexpected(header.error());
  }
  return request;
}

std::optional<Result<std::string_view>> complete_relay_head(std::string_view received) {
  const auto end = received.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    // Bytes after the blank line are reported ahead of the size limit. A head of exactly 8192
    // bytes is accepted, and 8193 is refused.
    if (end + 4 != received.size()) return fail("request-body-refused");
    if (received.size() > kRelayHeadLimit) return fail("request-limit");
    return received;
  }
  // Stops a head that never ends from being collected without bound.
  if (received.size() > kRelayHeadLimit) return fail("request-limit");
  return std::nullopt;
}

std::optional<AdmittedRelayRequest> look_up_relay_request(Poisonable<CastRelayState>& state,
                                                          const CastRelayRequest& request,
                                                          RelayClock::time_point now) {
  auto guard = state.lock();
  if (!guard) return std::nullopt;
  CastRelayState& relay = **guard;
  if (!cast_relay_live(relay, now)) return std::nullopt;
  const auto entry = relay.resources.find(request.path.substr(kMediaPrefix.size()));
  if (entry == relay.resources.end()) return std::nullopt;
  // The primary token and known playlists do not idle out here. Other entries must have been used
  // less than kRelayEntryIdle ago; an age equal to it is already too old.
  const bool usable = entry->first == relay.primary_token || entry->second.manifest ||
                      now - entry->second.last_used_at < kRelayEntryIdle;
  if (!usable) return std::nullopt;
  // Renewed only after the check, so asking for an expired entry does not revive it.
  entry->second.last_used_at = now;
  return AdmittedRelayRequest{entry->second.source, relay.fetch, relay.allow_http};
}

CastRelayResponse answer_relay_fetch(Poisonable<CastRelayState>& state, const CastRelayRequest& request,
                                     Result<lan::RelayResource> fetched) {
  if (!fetched) return relay_error_response(502, "source-unavailable");
  lan::RelayResource& resource = *fetched;
  // The upstream status is passed on, so a 404 stays a 404, but the upstream body is replaced by
  // the code. Content-Range is kept because a 416 can use it to state the full size.
  if (resource.status < 200 || resource.status > 299) {
    auto answer = relay_error_response(resource.status, "source-refused");
    answer.content_range = std::move(resource.content_range);
    answer.retry_after = std::move(resource.retry_after);
    return answer;
  }
  // Playlists are recognised by their body, not by the content type upstream declared.
  if (lan::starts_playlist(resource.body)) return answer_playlist(state, request, resource);
  // Only whole bodies are aligned; the second test catches an upstream that sent a partial body
  // unasked. The aligner edits the bytes in place through the span and cannot change their count.
  // Without the lock or an aligner, the body goes out as fetched.
  if (!request.range && !resource.content_range) {
    if (auto guard = state.lock(); guard && (*guard)->aligner) {
      (*guard)->aligner(std::span(reinterpret_cast<std::uint8_t*>(resource.body.data()), resource.body.size()));
    }
  }
  return CastRelayResponse{.status = resource.status,
                           .content_type = std::move(resource.content_type),
                           .body = std::move(resource.body),
                           .content_range = std::move(resource.content_range),
                           .retry_after = std::move(resource.retry_after)};
}

std::string relay_response_head(const CastRelayResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Response\r\n";
  // Counted from the body as it stands, so rewriting and alignment must be finished before the
  // head is built.
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  head +=
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET,HEAD,OPTIONS\r\n"
      "Access-Control-Allow-Headers: Range\r\n"
      "Access-Control-Expose-Headers: Content-Range,Accept-Ranges,Retry-After\r\n"
      "Accept-Ranges: bytes\r\n";
  if (response.content_range) head += "Content-Range: " + *response.content_range + "\r\n";
  // A line break inside the value would split the head into extra lines, so such a Retry-After is
  // dropped and the rest of the answer still goes out.
  if (response.retry_after && response.retry_after->find_first_of("\r\n") == std::string::npos) {
    head += "Retry-After: " + *response.retry_after + "\r\n";
  }
  return head + "\r\n";
}

}  // namespace zorvex::sharing::casting
