// One web page fetched for the front end (website discovery and the followed sports teams): the
// address policy, a 2 MiB limit, the decoding rules and a test that the text is HTML. The page
// is never parsed further. Two paths: an ordinary page under the general policy (private hosts
// included), or a public listing through a client of its own that accepts only https pages of
// public hosts, resolves names to public addresses only and follows redirects only within the
// first address's origin. Blocking, cancellable, thread-safe; the request-id frame belongs to the
// command layer.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "discovery/discovery_fetch.h"

namespace zorvex::discovery {

inline constexpr std::size_t kDiscoveryPageLimit = 2 * 1024 * 1024;

// The reply record ("pageUrl", "responseUrl", "html").
struct DiscoveryPage {
  std::string page_url;      // the argument byte for byte
  std::string response_url;  // the final address, serialised
  std::string html;          // the whole decoded text
};

struct DiscoveryPageSettings {
  // The one page accepted in ISO-8859-1 when it is not UTF-8 (a listing page known to be
  // served that way); empty: no such page.
  std::string single_byte_page_address;
};

// Errors: "discovery-url-too-large"; ordinary path: the codes of `discovery_get_default`;
// public listing: "invalid-url", "url-policy-refused", the codes of `request_error_code`;
// then "http-" and the status, "discovery-page-too-large", "timeout",
// "discovery-network-failure", "discovery-invalid-utf8", "discovery-not-html", "canceled".
Result<DiscoveryPage> inspect_discovery_input(std::string_view url, bool allow_http,
                                              bool public_listing,
                                              const DiscoveryPageSettings& settings = {},
                                              std::stop_token stop = {},
                                              const NetworkAccess& network = {});

// UTF-8 as is; ISO-8859-1 only for an HTML answer whose page and final addresses are both the
// single-byte page; else "discovery-invalid-utf8".
Result<std::string> decode_discovery_page(std::string body, std::string_view page_url,
                                          std::string_view response_url, bool html_type,
                                          const DiscoveryPageSettings& settings);

// The public listing's redirect rule: at most four redirects, each keeping the first address's
// public origin. Error: "redirect-policy-refused".
Result<void> listing_redirect_policy(const Url& first, const Url& target,
                                     std::span<const Url> visited);

// The HTML test: the first 512 characters after byte-order marks and white space begin with
// "<!doctype html" or "<html" (ASCII case folded), or with "<" for an answer of HTML type.
bool looks_like_html(std::string_view text, bool html_type);

}  // namespace zorvex::discovery

namespace zorvex::record {

template <>
struct RecordInfo<discovery::DiscoveryPage> {
  using R = discovery::DiscoveryPage;
  static constexpr std::string_view name = "DiscoveryPage";
  static constexpr auto members = std::make_tuple(
      field("pageUrl", &R::page_url), field("responseUrl", &R::response_url), field("html", &R::html));
};

}  // namespace zorvex::record
