// The guide fetches: one GET of a guide source through the discovery client, its body read chunk
// by chunk under the 20 MiB bound, and the awaitable forms that race the cancellation flag.
#include <algorithm>
#include <string>

#include "common/settings.h"
#include "discovery/discovery_fetch.h"
#include "discovery/url.h"
#include "guide/comet_schedule.h"
#include "guide/pbs_kids_schedule.h"
#include "discovery/address_policy.h"
#include "guide/guide_input.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

// Bytes from 0x80 up fail whether char is signed or not: as signed they are negative and below
// 0x20, as unsigned they exceed 0x7E.
bool printable_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Changes only A to Z, so the result does not depend on the process locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

// The result is a view into the caller's text and lives no longer than it. Text of blanks alone
// comes back empty.
std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// If-None-Match, then If-Modified-Since, for each validator the entry has.
Result<std::vector<discovery::HttpHeader>> conditional_headers(const std::optional<HttpValidators>& cache) {
  std::vector<discovery::HttpHeader> headers;
  // Without an entry the list stays empty, and the fetch then goes out as a plain request that may
  // follow redirects.
  if (!cache) return headers;
  // Both validators are checked before either header is built, so one bad value refuses the whole
  // request instead of sending half of the condition.
  if (auto valid = validate_guide_validators(cache->etag, cache->last_modified); !valid)
    return std::unexpected(valid.error());
  if (cache->etag) headers.push_back({"If-None-Match", *cache->etag});
  if (cache->last_modified) headers.push_back({"If-Modified-Since", *cache->last_modified});
  return headers;
}

// The validators of a response that came from the location itself (no redirect happened).
HttpValidators response_validators_of(const discovery::HttpResponse& response, std::string_view location) {
  // Both sides are compared as parsed addresses, not as raw text. A location that does not parse,
  // or a reply from another address, yields no validators, so a redirect target's ETag is never
  // stored against the original location.
  const auto parsed = discovery::parse_url(location);
  if (!parsed || parsed->href() != response.url().href()) return {};
  return read_http_validators(response.header("ETag"), response.header("Last-Modified"));
}

// The body chunk by chunk, the limit tested before each append.
Result<GuideBytes> read_bounded_body(discovery::HttpResponse& response, std::size_t limit, std::string_view read_failed,
                                     std::string_view too_large, const std::atomic<bool>& cancel) {
  GuideBytes body;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) {
      return fail(chunk.error().canceled ? "canceled" : std::string(read_failed), chunk.error().error.detail);
    }
    // Tested after each read, the one that reports the end included, so a body that completes
    // after the flag was set is still answered as canceled.
    if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
    // A successful read without a chunk marks the end of the body.
    if (!*chunk) return body;
    // The room is found by subtraction, which cannot overflow the way adding the sizes could. With
    // a limit of 20,971,520 and 20,971,000 bytes held, 520 remain: a chunk of 520 is appended, one
    // of 521 fails and none of it is stored.
    const std::size_t room = body.size() >= limit ? 0 : limit - body.size();
    if ((*chunk)->size() > room) return fail(std::string(too_large));
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// The error codes of one official service, which let both services share the same reply checks and
// still report under their own prefix.
struct OfficialCodes {
  std::string_view unavailable;
  std::string_view limit_or_coding;
  std::string_view read_failed;
  std::string_view too_large;
};
// The values are matched to the fields by position, so their order must follow the struct.
constexpr OfficialCodes kCometCodes{"comet-response-unavailable", "comet-response-limit-or-coding",
                                    "comet-read-failed", "comet-response-too-large"};
constexpr OfficialCodes kPbsKidsCodes{"pbs-response-unavailable", "pbs-response-limit-or-coding", "pbs-read-failed",
                                      "pbs-response-too-large"};

// The rules of an official reply: exactly 200 from the expected address, JSON, at most 2 MiB,
// no coding but "identity".
Result<GuideBytes> read_official_reply(discovery::HttpResponse& response, std::string_view expected_address,
                                       const OfficialCodes& codes, const std::atomic<bool>& cancel) {
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
  // The address is compared as well as the status, so a 200 that arrived from anywhere but the
  // requested address is refused.
  if (response.status() != 200 || response.url().href() != expected_address ||
      !is_json_content_type(response.header("Content-Type")))
    return fail(std::string(codes.unavailable));
  const auto length = response.content_length();
  const auto coding = response.header("Content-Encoding");
  // A declared length only allows an early refusal; a reply that declares none is still held to
  // the same limit while it is read. Exactly 2,097,152 bytes is accepted. The coding must equal
  // "identity" letter for letter, because nothing on this path decompresses.
  if ((length && *length > kOfficialReplyLimit) || (coding && *coding != "identity"))
    return fail(std::string(codes.limit_or_coding));
  return read_bounded_body(response, kOfficialReplyLimit, codes.read_failed, codes.too_large, cancel);
}

// Eight days of the Comet schedule endpoint, never the page itself.
Result<GuideBytes> fetch_comet_reply(const GuideFetchRequest& request, const std::atomic<bool>& cancel,
                                     std::stop_token stop) {
  // The address is built from the request's time. The request's location has only selected this
  // branch and is not fetched.
  auto address = comet_schedule_request(request.now_ms);
  if (!address) return std::unexpected(address.error());
  // Kept as text because it is used twice: as the address to ask, and as the one the reply must
  // have come from.
  const std::string href = address->href();
  discovery::DiscoveryRequest get{.url = href,
                                  .headers = std::vector<discovery::HttpHeader>{{"Accept", "application/json"}},
                                  .total = 20s,
                                  .connect = 5s,
                                  .read = 5s,
                                  .allow_http = false};
  auto response = discovery::send_discovery_request(get, std::move(stop), request.network);
  if (!response) return std::unexpected(Error{response.error().code, response.error().context});
  return read_official_reply(*response, href, kCometCodes, cancel);
}

// The GraphQL query for eight days, posted to the schedule service; no redirect is followed.
Result<GuideBytes> fetch_pbs_kids_reply(const GuideFetchRequest& request, const std::atomic<bool>& cancel,
                                        std::stop_token stop) {
  auto days = pbs_schedule_days(request.now_ms);
  if (!days) return std::unexpected(days.error());
  auto query = build_pbs_kids_query(*days);
  if (!query) return std::unexpected(query.error());
  // An empty or oversized query is refused here, before any connection is made.
  if (query->empty() || query->size() > kPbsKidsQueryLimit) return fail("pbs-request-limit");
  auto service = discovery::parse_url(settings::kPbsKidsScheduleService);
  if (!service) return fail("pbs-invalid-url");
  // Plain http is ruled out here whatever the request's own allow_http says, as it is for the
  // Comet request.
  if (!discovery::url_scheme_allowed(*service, false)) return fail("url-policy-refused");
  const discovery::HttpClient client(
      {.allow_http = false, .refuse_redirects = true, .connect_timeout = 5s, .read_timeout = 5s, .total_timeout = 20s},
      request.network);
  // The identity coding is asked for because read_official_reply refuses any other.
  auto response = client.post(*service,
                              {{"Accept", "application/json"},
                               {"Content-Type", "application/json"},
                               {"Accept-Encoding", "identity"}},
                              *query, std::move(stop));
  if (!response) {
    // The client's own failure is first turned into a plain code with its context, so callers see
    // the same kind of error as from the GET requests.
    const Error failure = discovery::request_failure(response.error(), "unknown", false);
    return fail(failure.code, failure.context);
  }
  return read_official_reply(*response, service->href(), kPbsKidsCodes, cancel);
}

}  // namespace

// The whole header is checked for control characters, but only the part before the first ";" is
// compared: "Application/JSON; charset=utf-8" is cut to "Application/JSON", lower-cased and
// accepted. Without a ";" the find gives npos and substr keeps everything.
bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header || !printable_or_tab(*header)) return false;
  const std::string_view media = trim_ascii(header->substr(0, header->find(';')));
  return ascii_lower(media) == "application/json";
}

// Each turn of the loop judges the piece between two commas. "GZIP, identity" gives "gzip" and
// "identity" and is accepted; "gzip," leaves an empty second piece and is refused, as is a header
// that is present but empty.
bool guide_content_encoding_allowed(std::optional<std::string_view> header) {
  if (!header) return true;
  if (!printable_or_tab(*header)) return false;
  std::size_t pieces = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = header->find(',', start);
    // For the last piece comma is npos, so the length is far too large and substr stops at the end
    // of the header.
    const std::string piece = ascii_lower(trim_ascii(header->substr(start, comma - start)));
    // The count is raised before the test, so a third piece is refused even when its name is
    // allowed.
    if (++pieces > 2 || (piece != "gzip" && piece != "x-gzip" && piece != "identity")) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The order matters: cancellation first, then the official pages, then the validators, all before
// an ordinary request is sent. After the reply, the 304 is handled before the general status test,
// and the declared length and coding are judged before any of the body is read.
Result<ConditionalGuideFetch> fetch_guide_blocking(const GuideFetchRequest& request, const std::atomic<bool>& cancel,
                                                   std::stop_token stop) {
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
  // The official schedules come from the broadcasters' schedule services, without validators.
  const bool comet = request.location == settings::kCometSchedulePageAddress;
  // These branches return before the conditional part, so an official schedule comes back with
  // empty validators and never as not modified.
  if (comet || request.location == settings::kPbsKidsLivePageAddress) {
    auto reply = comet ? fetch_comet_reply(request, cancel, std::move(stop))
                       : fetch_pbs_kids_reply(request, cancel, std::move(stop));
    if (!reply) return std::unexpected(reply.error());
    return ConditionalGuideFetch{.body = std::move(*reply)};
  }
  // A cache given without the conditional flag is ignored: no validator is sent.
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
  // The flag may have been set while the request was under way; this stops before the reply is
  // interpreted.
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());

  ConditionalGuideFetch fetched;
  // Read before the status is looked at, so a 304 hands back its validators too, ready to be
  // merged with the stored ones.
  if (request.conditional) fetched.validators = response_validators_of(*response, request.location);
  const std::uint16_t status = response->status();
  if (request.conditional && status == 304) {
    // A 304 is useful only to a caller that holds an earlier result. The test is for the entry
    // itself, not for its validators, so an entry with neither of them still gets its answer.
    if (!request.cache) return fail("guide-not-modified-without-cache");
    fetched.not_modified = true;
    return fetched;
  }
  // A preview's 304 ends here as "http-304". Other 2xx replies pass, so a 204 gives an empty body
  // and no error.
  if (status < 200 || status > 299) return fail("http-" + std::to_string(status));
  // Spares reading a body already known to be too large. The length may be absent, so
  // read_bounded_body applies the limit again to the bytes that really arrive.
  if (const auto length = response->content_length(); length && *length > kGuideInputLimit)
    return fail("guide-input-too-large");
  if (!guide_content_encoding_allowed(response->header("Content-Encoding")))
    return fail("guide-content-encoding-unsupported");
  auto body = read_bounded_body(*response, kGuideInputLimit, "guide-read-failed", "guide-input-too-large", cancel);
  if (!body) return std::unexpected(body.error());
  fetched.body = std::move(*body);
  return fetched;
}

boost::asio::awaitable<Result<GuideBytes>> fetch_guide_input(shell::Runtime& runtime, std::string location,
                                                              bool allow_http, std::int64_t now_ms, GuideCancel cancel,
                                                              discovery::NetworkAccess network) {
  // The conditional flag stays false, so no validators are sent or collected and a 304 is an
  // error.
  GuideFetchRequest request{.location = std::move(location),
                            .allow_http = allow_http,
                            .now_ms = now_ms,
                            .network = std::move(network)};
  // The job owns the request and a share of the flag, because the wait can answer "canceled" and
  // finish while the job is still running on the network pool. References to this coroutine's
  // variables would then dangle.
  auto job = [request = std::move(request), cancel](std::stop_token stop) -> Result<GuideBytes> {
    auto fetched = fetch_guide_blocking(request, *cancel, std::move(stop));
    if (!fetched) return std::unexpected(fetched.error());
    return std::move(fetched->body);
  };
  // The flag is passed on by copy and not moved; the code here covers a job that threw instead of
  // returning a result.
  co_return co_await race_guide_job<GuideBytes>(runtime.network_executor(), std::move(job), cancel,
                                                "network-failure");
}

boost::asio::awaitable<Result<ConditionalGuideFetch>> fetch_guide_input_conditional(
    shell::Runtime& runtime, std::string location, std::optional<HttpValidators> cache, std::int64_t now_ms,
    GuideCancel cancel, bool allow_http, discovery::NetworkAccess network) {
  // The conditional flag is set even when there is no cache entry. Nothing conditional is sent
  // then, but the validators of the reply are collected, which is how a first fetch obtains those
  // for the next one.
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
