/*
 * Turns one media request into a response or a failure with evidence. The address is admitted
 * first, then the range is checked, and only then does a single GET run under a deadline, so a
 * refusal sends nothing. No state is kept between calls: the caller supplies the client, and with
 * it any connection reuse. Frame assembly stands apart from fetching and takes a header text that
 * is already written.
 */
#include "discovery/media_fetch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "discovery/address_policy.h"
#include "discovery/deadline_stop.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counted from entry to fetch_media_range, so the time spent on admission is part of it.
constexpr auto kMediaDeadline = milliseconds(20000);
constexpr std::size_t kMediaHeaderValueLimit = 256;
constexpr std::size_t kRangeBoundsLimit = 48;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

std::map<std::string, std::string> kept_media_headers(const HttpResponse& response) {
  static constexpr std::array<std::string_view, 3> kKept = {"content-type", "content-range",
                                                            "retry-after"};
  std::map<std::string, std::string> headers;
  for (const auto name : kKept) {
    const auto value = response.header(name);
    // A value that breaks a rule is left out whole, and the response still succeeds. Bytes from
    // 0x80 up are refused whether char is signed or not: they are either negative or above 0x7e.
    if (value && value->size() <= kMediaHeaderValueLimit &&
        std::all_of(value->begin(), value->end(),
                    [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
      headers.emplace(name, *value);
    }
  }
  return headers;
}

Result<Url> admit_media_address(std::string_view url, bool allow_http) {
  auto admitted = admit_address(url, allow_http);
  // The policy's code and context are kept; the stage is "unknown" because no request has begun.
  if (!admitted) {
    return std::unexpected(make_fetch_failure(admitted.error().code, FetchStage::unknown, true,
                                              admitted.error().context));
  }
  return admitted;
}

namespace {

// A status outside 200 to 299 is a successful result with an empty body; only a failed request, a
// failed read or an oversized body is an error.
Result<MediaResponse> classify_media_response(const HttpClient& client, const Url& url,
                                              const std::optional<std::string>& range,
                                              Clock::time_point start, std::stop_token stop) {
  std::vector<HttpHeader> headers;
  if (range) headers.push_back({"Range", *range});
  auto response = client.get(url, headers, std::move(stop));
  if (!response) return std::unexpected(request_failure(response.error(), "unknown", true));
  // Stands as the first-byte time until a non-empty chunk replaces it, so a response with an empty
  // body keeps this figure.
  const double head_ms = elapsed_ms(start);
  MediaResponse media{response->status(), response->url().href(), kept_media_headers(*response)};
  media.timing.first_byte_ms = head_ms;
  if (media.status < 200 || media.status > 299) {
    media.timing.complete_ms = std::max(head_ms, elapsed_ms(start));
    return media;
  }
  // A missing length counts as 0 here and is left to the check inside the loop, which also covers
  // a body longer than declared.
  if (response->content_length().value_or(0) > kMediaBodyLimit) {
    return std::unexpected(make_fetch_failure("media-too-large", FetchStage::headers, true));
  }
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected(request_failure(chunk.error(), "body", true));
    // The outer result reports a read failure and the inner optional the end of the body; an empty
    // chunk is neither, and reading goes on.
    if (!*chunk) break;
    // Tested before appending, so the body never grows past 16777216 bytes; exactly that many are
    // accepted.
    if (media.body.size() + (*chunk)->size() > kMediaBodyLimit) {
      return std::unexpected(make_fetch_failure("media-too-large", FetchStage::body, true));
    }
    if (media.body.empty() && !(*chunk)->empty()) media.timing.first_byte_ms = elapsed_ms(start);
    media.body += **chunk;
  }
  media.timing.complete_ms = std::max(media.timing.first_byte_ms, elapsed_ms(start));
  return media;
}

}  // namespace

HttpClientSettings media_client_settings(bool allow_http) {
  return {.allow_http = allow_http,
          .connect_timeout = milliseconds(5000),
          .read_timeout = milliseconds(5000),
          .total_timeout = milliseconds(20000)};
}

bool parse_single_byte_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return false;
  const auto bounds = value.substr(6);
  // The limit covers both numbers and the dash: two 20-digit numbers take 41 bytes and pass, while
  // "0-" with 47 digits takes 49 and fails.
  if (bounds.size() > kRangeBoundsLimit || bounds.find(',') != std::string_view::npos) return false;
  const auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return false;
  const auto first = bounds.substr(0, dash), last = bounds.substr(dash + 1);
  // "-500" has its dash at position 0, so the number after it is a suffix length; a suffix of 0
  // would ask for no bytes.
  if (first.empty()) {
    const auto suffix = parse_decimal_u64(last);
    return suffix && *suffix > 0;
  }
  const auto from = parse_decimal_u64(first);
  if (!from) return false;
  if (last.empty()) return true;
  const auto to = parse_decimal_u64(last);
  // Both ends are inclusive, so "5-5" names one byte and is valid.
  return to && *to >= *from;
}

Result<MediaResponse> fetch_media_range(const HttpClient& client, std::string_view url,
                                        bool allow_http,
                                        const std::optional<std::string>& range,
                                        std::stop_token stop) {
  const auto start = Clock::now();
  // The address is judged before the range: when both are bad, the caller gets the address error.
  auto admitted = admit_media_address(url, allow_http);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (range && !parse_single_byte_range(*range)) {
    return std::unexpected(make_fetch_failure("range-refused", FetchStage::unknown, true));
  }
  const DeadlineStop deadline(stop, start + kMediaDeadline);
  auto media = classify_media_response(client, *admitted, range, start, deadline.token());
  // The deadline and the caller's stop share one token, so a failure becomes "timeout" only when
  // the deadline has passed and the caller has not stopped. A response that completed is returned
  // even if the deadline expires just afterwards.
  if (!media && deadline.expired() && !stop.stop_requested()) {
    return std::unexpected(make_fetch_failure("timeout", FetchStage::unknown, true));
  }
  return media;
}

Result<std::vector<std::uint8_t>> assemble_media_frame(std::string_view header_json, std::string_view body) {
  // Keeps the cast below from cutting off high bits, which would make the prefix disagree with the
  // header.
  if (header_json.size() > std::numeric_limits<std::uint32_t>::max()) return fail("media-frame");
  const auto length = static_cast<std::uint32_t>(header_json.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + header_json.size() + body.size());
  // Lowest byte first on any host: a header of 300 bytes (0x12c) gives 2c 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>((length >> shift) & 0xff));
  frame.insert(frame.end(), header_json.begin(), header_json.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace zorvex::discovery
