/*
 * Decides which upstream addresses a playback session may reach and maps each admitted one to a
 * random token. Registration tests the address against the session's origins, admits a new origin
 * under the redirect rule, drops idle entries, and then reuses or creates a token. A later request
 * turns the token back into its address through the lookup, which also renews the entry's idle
 * time. Both paths change the session passed to them and take no lock themselves.
 */
#include "accounts/account_playback_proxy/proxy_resources.h"

#include <algorithm>

#include "accounts/account_address_policy.h"
#include "common/hex.h"
#include "discovery/ip_address.h"

namespace zorvex::accounts {
namespace {

// Establishes that the host exists and is not empty. `public_or_named_host` dereferences the host
// without a check, so this test has to come first.
bool plain_web_address(const discovery::Url& url) {
  const bool scheme = url.scheme == "http" || url.scheme == "https";
  const bool host = url.host.has_value() && !url.host->text.empty();
  return scheme && host && url.username.empty() && url.password.empty();
}

// A literal host (brackets removed) must be a public address; names are judged at resolution.
bool public_or_named_host(const discovery::Url& url) {
  std::string_view host = url.host->text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto literal = discovery::parse_ip_literal(host);
  return !literal || discovery::is_public_address(*literal);
}

// With `any_origin` set, `allowed_origin` is ignored, but the form, length and public address
// rules still apply.
Result<void> source_rules(const discovery::Url& url, std::string_view allowed_origin, bool any_origin) {
  if (!plain_web_address(url) || url.href().size() > kAccountAddressLimit || url.fragment) {
    return fail("account-proxy-source-refused");
  }
  if (!any_origin && account_origin_text(url) != allowed_origin) return fail("account-proxy-source-refused");
  if (!public_or_named_host(url)) return fail("account-proxy-source-refused");
  return {};
}

bool stale(const ProxyResource& entry, ProxyClock::time_point now) {
  // Counts whole seconds: 179 is still fresh and 180 is stale.
  return whole_seconds_since(entry.last_used, now) > 179;
}

}  // namespace

Result<void> check_proxy_source_url(const discovery::Url& url, std::string_view allowed_origin) {
  return source_rules(url, allowed_origin, false);
}

bool is_allowed_source(const ProxySession& session, const discovery::Url& url) {
  if (check_proxy_source_url(url, session.source_origin)) return true;
  // Each extra origin goes through the full source check again, so an origin on the list does not
  // excuse a fragment, credentials or an overlong address.
  return std::ranges::any_of(session.extra_origins,
                             [&](const std::string& origin) { return check_proxy_source_url(url, origin).has_value(); });
}

Result<void> check_proxy_redirect(const discovery::Url& url, std::string_view source_origin) {
  // An account origin that is not plain http may lead only to https. An http account may go to
  // either scheme.
  if (!source_origin.starts_with("http://") && url.scheme != "https") return fail("account-proxy-redirect-refused");
  return source_rules(url, {}, true);
}

std::string proxy_media_address(const ProxySession& session, std::string_view token) {
  return session.base_address + "/account/" + session.session_token + "/media/" + std::string(token);
}

Result<std::string> register_proxy_resources(ProxySession& session, const discovery::Url& url) {
  if (!is_allowed_source(session, url)) {
    // The redirect rule also governs new origins here, but its own code is replaced: a caller sees
    // `account-proxy-source-refused` whichever part failed.
    if (!check_proxy_redirect(url, session.source_origin)) return fail("account-proxy-source-refused");
    if (session.extra_origins.size() >= kProxyExtraOrigins) return fail("account-proxy-resource-limit");
    session.extra_origins.push_back(account_origin_text(url));
  }
  const auto now = ProxyClock::now();
  // Sweeping before the search means an address idle for too long gets a new token, and that its
  // bytes no longer count against the limits.
  std::erase_if(session.resources, [&](const auto& item) {
    return item.first != session.primary_token && !item.second.pinned && stale(item.second, now);
  });
  const std::string address = url.href();
  std::size_t total = 0;
  for (auto& [token, entry] : session.resources) {
    if (entry.upstream_url == address) {
      entry.last_used = now;
      return proxy_media_address(session, token);
    }
    // The sum is complete only when no entry matched, which is the one case that goes on to use
    // it.
    total += entry.upstream_url.size();
  }
  // Yields zero once the total exceeds the limit, because the unsigned subtraction would wrap to a
  // huge number.
  const std::size_t room = total > kProxyResourceBytes ? 0 : kProxyResourceBytes - total;
  if (session.resources.size() >= kProxyResourceLimit || address.size() > room) {
    return fail("account-proxy-resource-limit");
  }
  auto token = random_lower_hex(32);
  if (!token) return fail("account-proxy-entropy");
  session.resources.insert_or_assign(*token, ProxyResource{.upstream_url = address, .last_used = now});
  return proxy_media_address(session, *token);
}

Result<std::string> lookup_proxy_resource(ProxySession& session, std::string_view token) {
  const auto found = session.resources.find(std::string(token));
  if (found == session.resources.end()) return fail("account-proxy-resource-refused");
  const auto now = ProxyClock::now();
  // A stale entry is refused before its time is renewed, so repeated requests cannot revive it.
  // Removal is left to the next registration.
  if (found->first != session.primary_token && !found->second.pinned && stale(found->second, now)) {
    return fail("account-proxy-resource-refused");
  }
  found->second.last_used = now;
  return found->second.upstream_url;
}

}  // namespace zorvex::accounts
