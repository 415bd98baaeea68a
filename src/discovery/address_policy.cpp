#include "discovery/address_policy.h"

#include "discovery/ip_address.h"

namespace zorvex::discovery {

namespace {
// The first address plus four redirects: the fifth redirect is refused.
constexpr std::size_t kVisitedLimit = 5;
}  // namespace

Result<Url> admit_address(std::string_view text, bool allow_http) {
  if (text.size() > kAddressLimit) return fail("invalid-url", "address over 16384 bytes");
  auto url = parse_url(text);
  if (!url) return url;
  if (!url_scheme_allowed(*url, allow_http)) return fail("url-policy-refused", url->href());
  return url;
}

bool url_scheme_allowed(const Url& url, bool allow_http) {
  if (url.scheme != "https" && !(allow_http && url.scheme == "http")) return false;
  if (!url.host || url.host->kind == HostKind::empty) return false;
  return url.username.empty() && url.password.empty();
}

bool host_is_public(const Url& url) {
  if (!url_scheme_allowed(url, false) || url.port) return false;
  std::string_view host = url.host->text;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (auto address = parse_ip_literal(host)) return is_public_address(*address);
  // The parser has already turned every numeric spelling into an address; a host of IP kind
  // that is not one of the two literal forms would be a parser fault, so it is refused.
  if (url.host->kind != HostKind::domain) return false;
  return host.find('.') != std::string_view::npos && host.back() != '.';
}

Result<void> redirect_policy(const RedirectPolicy& policy, const Url& target,
                             std::span<const Url> visited) {
  if (policy.refuse_all) return fail("redirect-policy-refused", "request carries its own headers");
  if (visited.size() >= kVisitedLimit) return fail("redirect-policy-refused", "too many redirects");
  if (!url_scheme_allowed(target, policy.allow_http)) {
    return fail("redirect-policy-refused", target.href());
  }
  return {};
}

bool redirect_keeps_origin(const Url& first, const Url& target) {
  if (!host_is_public(target)) return false;
  const auto target_origin = target.origin();
  return target_origin && target_origin == first.origin();
}

}  // namespace zorvex::discovery
