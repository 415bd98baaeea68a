/*
 * Fetches one HLS playlist, key, init section or segment, or just its opening bytes, and returns a
 * sample or a verdict saying why it is unusable. probe_resource_range counts the request, sends it
 * through send_with_retry and media_request, checks status, range and declared size, then has
 * read_sample collect the body under the byte limit. ProbeContext carries the request count, the
 * spent retry and the first-response deadline from one probe to the next. It is changed without
 * locking, so two threads must not probe with the same context at once.
 */
#include "discovery/probe_resource.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "discovery/address_policy.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kRetryAfterLimit = 128;
constexpr auto kRetryPause = std::chrono::milliseconds(150);

std::unexpected<ProbeVerdict> verdict(std::string_view reason,
                                      std::optional<std::uint16_t> status = std::nullopt) {
  return std::unexpected(ProbeVerdict{reason, status});
}

// Caps the range so that at most limit bytes are asked for: start 1000, end 9999 and limit 500
// give "1000-1499", while end 1200 gives "1000-1200". Both ends are inclusive, and limit must be
// at least 1.
std::string range_bounds(const HlsByteRange& range, std::uint64_t limit) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sample_end = limit - 1 > max - range.start ? max : range.start + limit - 1;
  return std::to_string(range.start) + "-" + std::to_string(std::min(range.end, sample_end));
}

bool printable(std::string_view text, bool allow_tab) {
  return std::all_of(text.begin(), text.end(), [allow_tab](char c) {
    return (c >= 0x20 && c <= 0x7e) || (allow_tab && c == '\t');
  });
}

// The server must have answered exactly the bytes asked for.
bool range_honoured(const HttpResponse& response, std::string_view bounds) {
  if (response.status() != 206) return false;
  const auto content_range = response.header("Content-Range");
  if (!content_range || !printable(*content_range, true) || !content_range->starts_with("bytes ")) {
    return false;
  }
  // "bytes 0-499/1234" leaves "0-499"; the total after the slash is ignored, but a shorter
  // answered range does not match.
  const auto answered = content_range->substr(6);
  return answered.substr(0, answered.find('/')) == bounds;
}

void note_retry_after(ProbeContext& context, const HttpResponse& response) {
  const auto value = response.header("Retry-After");
  if (value && value->size() <= kRetryAfterLimit && printable(*value, false)) {
    context.retry_after = std::string(*value);
  } else {
    context.retry_after.reset();
  }
}

// The send, its single retry after "network-failure", and the first-response
// deadline. The request has already been counted.
std::expected<HttpResponse, ProbeVerdict> send_with_retry(ProbeContext& context,
                                                          const ResourceRequest& request,
                                                          const std::optional<std::string>& range) {
  std::optional<std::string_view> saved_failure;
  for (;;) {
    auto response = media_request(request.url.href(), context.allow_http, *context.client, range,
                                  context.stop, context.first_response_deadline);
    if (response) return std::move(*response);
    if (response.error().code == "canceled") return verdict("canceled");
    if (response.error().code == "first-response-deadline") {
      return verdict(saved_failure.value_or("slow-first-response"));
    }
    const auto code = fetch_failure_code_name(response.error().code);
    // The retry is spent for the whole context, not per resource, and needs room in the count: at
    // 7 it goes ahead and makes 8, at 8 it does not.
    if (code != "network-failure" || context.retry_used || context.request_count > 7) {
      return verdict(code);
    }
    context.retry_used = true;
    // If the retry then runs into the deadline, the verdict names this first failure instead of
    // "slow-first-response".
    saved_failure = "network-failure";
    std::this_thread::sleep_for(kRetryPause);
    // The retry is under way (counted and reported) even when the deadline has passed already.
    ++context.request_count;
    context.header_retry = true;
    if (context.first_response_deadline && Clock::now() >= *context.first_response_deadline) {
      return verdict(*saved_failure);
    }
  }
}

// A playlist address that turns out to be a media stream is recognised from its first bytes.
bool stream_recognised(std::string_view sample) {
  if (sample.size() >= 4 && is_media_sample(sample, kProbeSampleLimit)) return true;
  // Two sync bytes one packet apart are enough once the sample is full, even if the walk saw
  // nothing but null packets. The index is in bounds as long as kProbeSampleLimit exceeds 188.
  return sample.size() >= kProbeSampleLimit && sample[0] == 0x47 && sample[kTsPacket] == 0x47;
}

std::expected<std::string, ProbeVerdict> read_sample(HttpResponse& response,
                                                     const ResourceRequest& request) {
  const auto status = response.status();
  const bool playlist = request.kind == ResourceKind::playlist;
  std::string sample;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) {
      if (chunk.error().canceled) return verdict("canceled");
      return verdict(request_error_code(chunk.error().error), status);
    }
    if (!*chunk) break;
    const std::string_view piece = **chunk;
    const auto room = request.byte_limit - sample.size();
    sample +=
        piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size())));
    // Tested before the size check, so an endless stream behind a playlist address is cut to a
    // sample and not rejected as too large.
    if (playlist && stream_recognised(sample)) {
      if (sample.size() > kProbeSampleLimit) sample.resize(kProbeSampleLimit);
      break;
    }
    // A body that exactly fills the limit passes: with 20 bytes of room a 20-byte piece is kept
    // and a 21-byte piece is refused.
    if (request.exact_size && piece.size() > room) return verdict("resource-too-large", status);
    if (!request.exact_size && sample.size() >= request.byte_limit) break;
  }
  return sample;
}

}  // namespace

ResourceRequest playlist_request(Url url) {
  return {ResourceKind::playlist, std::move(url), std::nullopt, kProbePlaylistLimit, true};
}

ResourceRequest key_request(Url url) {
  return {ResourceKind::key, std::move(url), std::nullopt, kProbeKeyLimit, true};
}

ResourceRequest init_section_request(const HlsInitMap& map) {
  return {ResourceKind::init_section, map.url, map.range, kProbeSampleLimit, false};
}

ResourceRequest segment_request(const HlsSegment& segment) {
  return {ResourceKind::segment, segment.url, segment.range, kProbeSampleLimit, false};
}

Result<HttpResponse> media_request(
    std::string_view url, bool allow_http, const HttpClient& client,
    const std::optional<std::string>& range, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> head_deadline) {
  auto admitted = admit_address(url, allow_http);
  if (!admitted) return fail(admitted.error().code, admitted.error().context);
  std::vector<HttpHeader> headers;
  if (range) headers.push_back({"Range", *range});
  auto response = client.get(*admitted, headers, std::move(stop), head_deadline);
  if (response) return std::move(*response);
  // Not a failure code of its own: the probe turns it into its verdict.
  if (!response.error().canceled && response.error().head_deadline_passed) {
    return fail("first-response-deadline");
  }
  return std::unexpected(request_failure(response.error(), "unknown", false));
}

std::expected<ResourceSample, ProbeVerdict> probe_resource_range(ProbeContext& context,
                                                                 const ResourceRequest& request) {
  if (context.request_count >= kProbeRequestLimit) return verdict("request-limit-unverified");
  std::optional<std::string> range;
  std::string bounds;
  if (request.range) {
    bounds = range_bounds(*request.range, request.byte_limit);
    range = "bytes=" + bounds;
  }
  // Counted before sending, so a request that fails still uses up the allowance; send_with_retry
  // adds its own retry.
  ++context.request_count;
  auto response = send_with_retry(context, request, range);
  if (!response) return std::unexpected(response.error());
  // The deadline covers the wait for the first response head; once one has arrived, whatever its
  // status, later probes with this context run without it.
  context.first_response_deadline.reset();
  const auto status = response->status();
  if (status < 200 || status > 299) {
    note_retry_after(context, *response);
    return verdict("resource-http-unavailable", status);
  }
  if (range && !range_honoured(*response, bounds)) return verdict("range-unavailable", status);
  // Playlists are left out because a stream behind a playlist address may declare a large size and
  // still be recognised by read_sample. A missing Content-Length counts as 0 and leaves the limit
  // to read_sample.
  if (request.exact_size && request.kind != ResourceKind::playlist &&
      response->content_length().value_or(0) > request.byte_limit) {
    return verdict("resource-too-large", status);
  }
  auto sample = read_sample(*response, request);
  if (!sample) return std::unexpected(sample.error());
  if (sample->empty()) return verdict("resource-empty", status);
  // Key bytes are arbitrary and may happen to start with '{' or '<', so this test could reject a
  // good key.
  if (request.kind != ResourceKind::key && is_error_document(*sample)) {
    return verdict("resource-error-document", status);
  }
  return ResourceSample{response->url(), std::move(*sample)};
}

bool is_media_sample(std::string_view bytes, std::optional<std::size_t> walk_bound) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  if (n >= 2 * kTsPacket && at(0) == 0x47 && at(kTsPacket) == 0x47) {
    const std::size_t walk_end = std::min(n, walk_bound.value_or(n));
    // Walks packet by packet until one carries something other than padding; a lost sync byte or
    // nothing but null packets gives false.
    for (std::size_t offset = 0; offset + kTsPacket <= walk_end && at(offset) == 0x47;
         offset += kTsPacket) {
      // Null packets (PID 0x1FFF) are padding and say nothing about the stream.
      if ((at(offset + 1) & 0x1f) != 0x1f || at(offset + 2) != 0xff) return true;
    }
    return false;
  }
  if (n >= 8) {
    const auto box = bytes.substr(4, 4);
    if (box == "ftyp" || box == "styp" || box == "moof" || box == "mdat") return true;
  }
  // ADTS audio: the mask checks the rest of the sync word and the two layer bits but ignores the
  // version and CRC bits, so 0xf1 and 0xf9 both match while 0xfb, an MP3 header, does not.
  return n >= 4 && at(0) == 0xff && (at(1) & 0xf6) == 0xf0;
}

// Text whose first visible character opens markup or JSON counts as an error page; a playlist,
// which starts with '#', does not.
bool is_error_document(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return false;
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\n\f\r");
  if (first == std::string_view::npos) return false;
  return bytes[first] == '<' || bytes[first] == '[' || bytes[first] == '{';
}

}  // namespace zorvex::discovery
