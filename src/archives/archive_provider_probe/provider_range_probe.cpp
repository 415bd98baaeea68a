/*
 * Checks that a provider really serves a stated byte range of a media file, and returns those
 * bytes with the file's total size and media type. probe_provider_range settles back-off, range
 * size and host before building a client, then hands over to probe_provider_media, which sends the
 * request, maps the status, has the headers checked and reads the body under a byte cap. The
 * headers are judged before the first body byte is read, so a wrong answer costs no download.
 * Back-off state is shared through the call's retries: a rate-limit answer noted here stops later
 * probes of that provider early.
 */
#include "archives/archive_provider_probe/provider_range_probe.h"

#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

std::unexpected<Error> range_unverified() { return fail("public-archive-range-unverified"); }

// The cast to unsigned char makes bytes from 0x80 up compare as 128 and more, so they are refused
// whether or not char is signed. An empty value passes.
bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// A connection closed before the declared length: the body is shorter than announced. The text
// is the HTTP library's own for that failure.
bool ended_early(const discovery::HttpError& error) { return error.error.detail == "Transferred a partial file"; }

struct CheckedRange {
  std::uint64_t total = 0;
  std::uint64_t expected = 0;
  std::string media_type;
};

Result<CheckedRange> check_partial_answer(const discovery::HttpResponse& response, const discovery::Url& url,
                                          std::uint64_t first, std::uint64_t last) {
  if (response.url().href() != url.href()) return range_unverified();
  // Under another coding the lengths would count encoded bytes, not bytes of the file.
  if (const auto encoding = response.header("content-encoding"); encoding && *encoding != "identity") {
    return range_unverified();
  }
  const auto range = response.header("content-range");
  if (!range || !printable_header(*range) || !range->starts_with("bytes ")) return range_unverified();
  const auto rest = range->substr(6);
  const auto slash = rest.find('/');
  const auto total = slash == std::string_view::npos ? std::nullopt : discovery::parse_decimal_u64(rest.substr(slash + 1));
  if (!total || *total < 16 || *total > kProbeFileLimit) return fail("public-archive-size-unverified");
  const auto bounds = rest.substr(0, slash);
  const auto dash = bounds.find('-');
  // A file shorter than the range ends it early: last 2097151 with total 100 gives 99, and 100
  // expected bytes. The total is at least 16 here, so subtracting one cannot wrap.
  const std::uint64_t effective_last = std::min(last, *total - 1);
  // The missing dash is tested first because npos + 1 would wrap to 0. The test of first against
  // the total must stay: "bytes 100-99/100" matches a request from 100 as text, and would lead to
  // an expected length of 0.
  if (dash == std::string_view::npos || bounds.substr(0, dash) != std::to_string(first) ||
      bounds.substr(dash + 1) != std::to_string(effective_last) || first >= *total) {
    return range_unverified();
  }
  const std::uint64_t expected = effective_last - first + 1;
  if (response.content_length() != expected) return range_unverified();
  // An unprintable type counts as a missing one and ends as an unsupported format.
  auto type = response.header("content-type").value_or("");
  if (!printable_header(type)) type = "";
  std::string essence(discovery::trim_white_space(type.substr(0, type.find(';'))));
  for (auto& c : essence) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (essence != "video/mp4" && essence != "video/webm") return fail("public-archive-format-unsupported");
  return CheckedRange{*total, expected, std::move(essence)};
}

}  // namespace

// Relies on first <= last and on the size limit, which probe_provider_range has tested; neither is
// tested again here.
Result<ProviderProbe> probe_provider_media(const ProviderClient& client, const discovery::Url& url, ProviderId provider,
                                           std::uint64_t first, std::uint64_t last, const ProviderCall& call) {
  // Declared before the response, so it outlives it and its token covers the body reads as well as
  // the request.
  const ProviderWatch watch(call);
  const std::vector<discovery::HttpHeader> headers{
      {"User-Agent", client.user_agent},
      {"accept-encoding", "identity"},
      {"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  auto response = client.http->get(url, headers, watch.token());
  if (!response) {
    // A stopped call also shows up as a failed transfer, so the watch is asked first and its code
    // wins over the network one.
    if (auto stopped = watch.failure()) return std::unexpected(*stopped);
    return fail(response.error().error.redirect_refused ? "public-archive-range-unverified"
                                                        : "public-archive-network-unavailable");
  }
  const auto status = response->status();
  if (status == 401 || status == 403) return fail("public-archive-access-refused");
  if (status == 429 || status == 503) {
    // Noted before returning, so that the next probe of this provider is refused without a
    // request.
    call.retries().note_retry_after(provider, provider_retry_after_header(*response));
    return fail("public-archive-rate-limited");
  }
  if (status != 206) return range_unverified();
  auto checked = check_partial_answer(*response, url, first, last);
  if (!checked) return std::unexpected(checked.error());
  ProviderProbe probe{checked->total, std::move(checked->media_type), {}};
  probe.range_bytes.reserve(static_cast<std::size_t>(checked->expected));
  while (true) {
    auto chunk = response->read_chunk();
    if (!chunk) {
      if (auto stopped = watch.failure()) return std::unexpected(*stopped);
      return fail(ended_early(chunk.error()) ? "public-archive-size-changed" : "public-archive-network-unavailable");
    }
    if (!*chunk) break;
    // Repeated for each chunk, so a slow body cannot outlast the call's admission or deadline.
    if (auto admitted = check_provider_call(call); !admitted) return std::unexpected(admitted.error());
    // Tested before the insert, so the buffer never grows past the expected length.
    if (probe.range_bytes.size() + (*chunk)->size() > checked->expected) return fail("public-archive-size-changed");
    probe.range_bytes.insert(probe.range_bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
  if (probe.range_bytes.size() < checked->expected) return fail("public-archive-size-changed");
  if (auto admitted = check_provider_call(call); !admitted) return std::unexpected(admitted.error());
  return probe;
}

Result<ProviderProbe> probe_provider_range(const discovery::Url& url, ProviderId provider, std::uint64_t first,
                                           std::uint64_t last, const ProviderCall& call) {
  if (auto admitted = check_provider_call(call); !admitted) return std::unexpected(admitted.error());
  if (call.retries().backing_off(provider)) return fail("public-archive-rate-limited");
  // The inverted case is tested first because the unsigned subtraction would wrap. Both ends are
  // inclusive: 0-2097151 is exactly 2097152 bytes and passes, 0-2097152 is one byte too many.
  if (last < first || last - first >= kProbeRangeLimit) return fail("public-archive-inspection-limit");
  if (!url.host || url.host->text.empty()) return fail("public-archive-url-refused");
  auto client = build_provider_client(call, url.host->text, provider);
  if (!client) return std::unexpected(client.error());
  return probe_provider_media(*client, url, provider, first, last, call);
}

}  // namespace zorvex::archives
