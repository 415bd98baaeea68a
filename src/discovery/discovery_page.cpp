/*
 * Fetches a page address and returns its text as UTF-8, but only when the body looks like HTML.
 * inspect_discovery_input drives the steps in order: address length, request, status, declared
 * size, body, decoding, HTML check; the first failure ends it. Public listings take a stricter
 * request path that also limits hosts, resolved addresses and redirects.
 */
#include "discovery/discovery_page.h"

#include <algorithm>

#include "discovery/address_policy.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

using std::chrono::milliseconds;

// Counted in characters, so the window can span up to 2048 bytes of UTF-8.
constexpr std::size_t kHtmlWindow = 512;  // characters
constexpr std::size_t kListingVisitedLimit = 4;

// Changes only A to Z and does not depend on the locale; bytes of multi-byte characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// A missing header, or one with control or non-ASCII bytes, counts as not HTML. Parameters are cut
// off first, so "Text/HTML; charset=x" matches.
bool is_html_type(const HttpResponse& response) {
  const auto value = response.header("Content-Type");
  if (!value || !std::all_of(value->begin(), value->end(),
                             [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return false;
  }
  const auto type = ascii_lower(trim_white_space(value->substr(0, value->find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // Steps over one lead byte and the continuation bytes (10xxxxxx) after it per character, so the
  // cut never splits one. Shorter text comes back whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  // Twice the input is the worst case, since each byte from 0x80 up becomes two: 0xE9 turns into
  // 0xC3 0xA9.
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xc0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return text;
}

Result<HttpResponse> send_public_listing(std::string_view url, std::stop_token stop,
                                         const NetworkAccess& network) {
  auto first = parse_url(url);
  if (!first) return fail("invalid-url", first.error().context);
  if (!host_is_public(*first)) return fail("url-policy-refused", first->href());
  NetworkAccess listing_network = network;
  // The check above sees only the host as written. This one filters the addresses that a name
  // resolves to, including those of redirect targets.
  listing_network.resolver = std::make_shared<PublicAddressResolver>(
      network.resolver ? network.resolver : std::make_shared<CachingResolver>());
  HttpClientSettings settings{
      .redirect_rule = [first = *first](const Url& target, std::span<const Url> visited) {
        return listing_redirect_policy(first, target, visited);
      }};
  const HttpClient client(std::move(settings), std::move(listing_network));
  auto response = client.get(*first, {}, std::move(stop));
  if (response) return std::move(*response);
  return std::unexpected(request_failure(response.error(), "unknown", false));
}

Result<std::string> read_page_body(HttpResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) {
      if (chunk.error().canceled) return fail("canceled");
      return fail(chunk.error().error.timed_out ? "timeout" : "discovery-network-failure",
                  chunk.error().error.detail);
    }
    if (!*chunk) return body;
    // Checked before appending, so the body never grows past the limit, even when no length was
    // declared.
    if (body.size() + (*chunk)->size() > kDiscoveryPageLimit) {
      return fail("discovery-page-too-large");
    }
    body += **chunk;
  }
}

}  // namespace

Result<std::string> decode_discovery_page(std::string body, std::string_view page_url,
                                          std::string_view response_url, bool html_type,
                                          const DiscoveryPageSettings& settings) {
  if (is_valid_utf8(body)) return body;
  const auto& single_byte = settings.single_byte_page_address;
  // Reads the bytes as Latin-1 for one configured page only, and only if the request also ended at
  // that address. An empty setting turns this off.
  if (html_type && !single_byte.empty() && page_url == single_byte && response_url == single_byte) {
    return latin1_to_utf8(body);
  }
  return fail("discovery-invalid-utf8");
}

Result<void> listing_redirect_policy(const Url& first, const Url& target,
                                     std::span<const Url> visited) {
  // Four visited addresses still pass; a fifth refuses the redirect.
  if (visited.size() > kListingVisitedLimit) return fail("redirect-policy-refused", "too many");
  if (!redirect_keeps_origin(first, target)) return fail("redirect-policy-refused", target.href());
  return {};
}

bool looks_like_html(std::string_view text, bool html_type) {
  const auto rest = trim_leading_white_space(skip_byte_order_marks(text));
  const auto prefix = ascii_lower(first_characters(rest, kHtmlWindow));
  if (prefix.starts_with("<!doctype html") || prefix.starts_with("<html")) return true;
  // With an HTML label any leading tag will do, so a page opening with a comment passes; without
  // the label it does not.
  return html_type && prefix.starts_with('<');
}

Result<DiscoveryPage> inspect_discovery_input(std::string_view url, bool allow_http,
                                              bool public_listing,
                                              const DiscoveryPageSettings& settings,
                                              std::stop_token stop,
                                              const NetworkAccess& network) {
  if (url.size() > kAddressLimit) return fail("discovery-url-too-large");
  // `allow_http` has no effect on the public listing path.
  auto response = public_listing ? send_public_listing(url, std::move(stop), network)
                                 : discovery_get_default(url, std::nullopt, allow_http,
                                                         std::move(stop), network);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(http_status_failure(response->status(), std::nullopt, false,
                                               response->url().href()));
  }
  // Refuses early on the declared length. A missing one counts as 0 here and is left to
  // read_page_body.
  if (response->content_length().value_or(0) > kDiscoveryPageLimit) {
    return fail("discovery-page-too-large");
  }
  // The address after redirects, which decoding compares with the requested one.
  const std::string response_url = response->url().href();
  const bool html_type = is_html_type(*response);
  auto body = read_page_body(*response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto text = decode_discovery_page(std::move(*body), url, response_url, html_type, settings);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!looks_like_html(*text, html_type)) return fail("discovery-not-html");
  return DiscoveryPage{std::string(url), response_url, std::move(*text)};
}

}  // namespace zorvex::discovery
