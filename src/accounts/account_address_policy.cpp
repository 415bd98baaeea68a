/*
 * Judges an account's addresses in two stages. The text of an address is checked first, from its
 * raw bytes through parsing to scheme, fragment, origin and literal IP. A host name passes that
 * stage unresolved and is judged when resolve_account_host looks it up, so a caller needs both
 * steps before connecting. Redirects run through the same address check, but against their own
 * origin. The functions share no state and report refusals as codes.
 */
#include "accounts/account_address_policy.h"

#include "accounts/secret_fragments.h"
#include "discovery/address_policy.h"
#include "discovery/name_resolution.h"

namespace zorvex::accounts {
namespace {

// An IPv6 literal such as "[::1]" is handed on as "::1". The size test keeps front() and back()
// off an empty host and leaves a lone bracket alone.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string account_origin_text(const discovery::Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host) return {};
  // The parser keeps `port` only when it is not the scheme's default.
  std::string origin = url.scheme + "://" + url.host->text;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

Result<discovery::Url> check_account_address(std::string_view text, std::string_view expected_origin) {
  if (text.empty() || text.size() > kAccountAddressLimit) return fail("account-address-invalid", "length");
  // The URL parser would silently drop tabs and line breaks, so they are refused before it sees them.
  if (has_control_character(text)) return fail("account-address-invalid", "control character");
  auto url = discovery::parse_url(text);
  if (!url) return fail("account-address-invalid", url.error().context);
  if (!discovery::url_scheme_allowed(*url, true)) return fail("account-address-invalid", "scheme or user information");
  if (url->fragment) return fail("account-origin-refused", "fragment");
  if (account_origin_text(*url) != expected_origin) return fail("account-origin-refused", "origin");
  if (const auto literal = discovery::parse_ip_literal(without_brackets(url->host->text))) {
    if (!discovery::is_public_address(*literal)) return fail("account-destination-refused", url->host->text);
  }
  return url;
}

Result<void> check_redirect(const discovery::Url& target, std::string_view account_origin) {
  const bool plain_account = account_origin.starts_with("http://");
  if (target.scheme != "https" && !(plain_account && target.scheme == "http")) {
    return fail("account-redirect-refused", "scheme");
  }
  // Passing the target's own origin lets the origin comparison succeed for another host or port,
  // while the length, user information, fragment and literal IP rules still apply. The inner code
  // survives as the context of the refusal.
  if (auto checked = check_account_address(target.href(), account_origin_text(target)); !checked) {
    return fail("account-redirect-refused", checked.error().code);
  }
  return {};
}

Result<std::vector<discovery::IpAddress>> system_account_lookup(const std::string& host, std::uint16_t) {
  return discovery::system_host_lookup(host);
}

Result<std::vector<discovery::IpAddress>> resolve_account_host(const std::string& host, std::uint16_t port,
                                                               const AccountHostLookup& lookup) {
  auto answers = lookup(host, port);
  if (!answers) return fail("account-dns-failed", host);
  std::vector<discovery::IpAddress> held;
  for (const auto& address : *answers) {
    // A 129th address refuses the whole answer: the list is never cut short.
    if (held.size() == kAccountResolvedAddressLimit) return fail("account-destination-refused", "too many addresses");
    if (!discovery::is_public_address(address)) {
      return fail("account-destination-refused", discovery::to_string(address));
    }
    held.push_back(address);
  }
  // An answer without addresses counts as a failed lookup, so a success holds 1 to 128 addresses.
  if (held.empty()) return fail("account-dns-failed", host);
  return held;
}

std::string_view classify_acquisition_failure(const discovery::HttpClientError& error) {
  const auto code = discovery::request_error_code(error);
  if (code == "tls-failure") return "account-tls-failed";
  if (code == "dns-failure") return "account-dns-failed";
  if (code == "timeout") return "account-timeout";
  return "account-network-failed";
}

}  // namespace zorvex::accounts
