// The guide fetches: one GET of a guide source through the discovery client, its body read chunk
// by chunk under the 20 MiB bound, and the awaitable forms that race the cancellation flag.
#include <algorithm>
#include <string>

#include "common/settings.h"
#include "discovery/discovery_fetch.h"
#include "discovery/url.h"
#include "guide/guide_input.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

bool printable_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// If-None-Match, then If-Modified-Since, for each validator the entry has.
Result<std::vector<discovery::HttpHeader>> conditional_headers(const std::optional<HttpValidators>& cache) {
  std::vector<discovery::HttpHeader> headers;
  if (!cache) return headers;
  if (auto valid = validate_guide_validators(cache->etag, cache->last_modified); !valid)
    return std::unexpected(valid.error());
  if (cache->etag) headers.push_back({"If-None-Match", *cache->etag});
  if (cache->last_modified) headers.push_back({"If-Modified-Since", *cache->last_modified});
  return headers;
}

// The validators of a response that came from the location itself (no redirect happened).
HttpValidators response_validators_of(const discovery::HttpResponse& response, std::string_view location) {
  const auto parsed = discovery::parse_url(location);
  if (!parsed || parsed->href() != response.url().href()) return {};
  return read_http_validators(response.header("ETag"), response.header("Last-Modified"));
}

Result<GuideBytes> read_guide_body(discovery::HttpResponse& response, const std::atomic<bool>& cancel) {
  GuideBytes body;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) return fail(chunk.error().canceled ? "canceled" : "guide-read-failed", chunk.error().error.detail);
    if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
    if (!*chunk) return body;
    const std::size_t room = body.size() >= kGuideInputLimit ? 0 : kGuideInputLimit - body.size();
    if ((*chunk)->size() > room) return fail("guide-input-too-large");
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header || !printable_or_tab(*header)) return false;
  const std::string_view media = trim_ascii(header->substr(0, header->find(';')));
  return ascii_lower(media) == "application/json";
}

bool guide_content_encoding_allowed(std::optional<std::string_view> header) {
  if (!header) return true;
  if (!printable_or_tab(*header)) return false;
  std::size_t pieces = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = header->find(',', start);
    const std::string piece = ascii_lower(trim_ascii(header->substr(start, comma - start)));
    if (++pieces > 2 || (piece != "gzip" && piece != "x-gzip" && piece != "identity")) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

Result<ConditionalGuideFetch> fetch_guide_blocking(const GuideFetchRequest& request, const std::atomic<bool>& cancel,
                                                   std::stop_token stop) {
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
  // The seam of the official schedule fetches, which ask the broadcasters' schedule services.
  if (request.location == settings::kCometSchedulePageAddress ||
      request.location == settings::kPbsKidsLivePageAddress)
    return fail("guide-official-schedule-unsupported");
  auto headers = request.conditional ? conditional_headers(request.cache) : std::vector<discovery::HttpHeader>{};
  if (!headers) return std::unexpected(headers.error());
  discovery::DiscoveryRequest get{.url = request.location,
                                  .total = 20s,
                                  .connect = 5s,
                                  .read = 5s,
                                  .allow_http = request.allow_http};
  // Caller headers make the client refuse redirects: a validator is only meaningful for the
  // address it came from.
  if (!headers->empty()) get.headers = std::move(*headers);
  auto response = discovery::send_discovery_request(get, stop, request.network);
  if (!response) return std::unexpected(Error{response.error().code, response.error().context});
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());

  ConditionalGuideFetch fetched;
  if (request.conditional) fetched.validators = response_validators_of(*response, request.location);
  const std::uint16_t status = response->status();
  if (request.conditional && status == 304) {
    if (!request.cache) return fail("guide-not-modified-without-cache");
    fetched.not_modified = true;
    return fetched;
  }
  if (status < 200 || status > 299) return fail("http-" + std::to_string(status));
  if (const auto length = response->content_length(); length && *length > kGuideInputLimit)
    return fail("guide-input-too-large");
  if (!guide_content_encoding_allowed(response->header("Content-Encoding")))
    return fail("guide-content-encoding-unsupported");
  auto body = read_guide_body(*response, cancel);
  if (!body) return std::unexpected(body.error());
  fetched.body = std::move(*body);
  return fetched;
}

boost::asio::awaitable<Result<GuideBytes>> fetch_guide_input(shell::Runtime& runtime, std::string location,
                                                              bool allow_http, std::int64_t now_ms, GuideCancel cancel,
                                                              discovery::NetworkAccess network) {
  GuideFetchRequest request{.location = std::move(location),
                            .allow_http = allow_http,
                            .now_ms = now_ms,
                            .network = std::move(network)};
  auto job = [request = std::move(request), cancel](std::stop_token stop) -> Result<GuideBytes> {
    auto fetched = fetch_guide_blocking(request, *cancel, std::move(stop));
    if (!fetched) return std::unexpected(fetched.error());
    return std::move(fetched->body);
  };
  co_return co_await race_guide_job<GuideBytes>(runtime.network_executor(), std::move(job), cancel,
                                                "network-failure");
}

boost::asio::awaitable<Result<ConditionalGuideFetch>> fetch_guide_input_conditional(
    shell::Runtime& runtime, std::string location, std::optional<HttpValidators> cache, std::int64_t now_ms,
    GuideCancel cancel, bool allow_http, discovery::NetworkAccess network) {
  GuideFetchRequest request{.location = std::move(location),
                            .allow_http = allow_http,
                            .now_ms = now_ms,
                            .cache = std::move(cache),
                            .conditional = true,
                            .network = std::move(network)};
  auto job = [request = std::move(request), cancel](std::stop_token stop) {
    return fetch_guide_blocking(request, *cancel, std::move(stop));
  };
  co_return co_await race_guide_job<ConditionalGuideFetch>(runtime.network_executor(), std::move(job), cancel,
                                                           "network-failure");
}

}  // namespace zorvex::guide
