// The address policy of every request made on behalf of a provider account: the account's own
// addresses, every endpoint built from them, every stream and guide address a provider reply or
// playlist names, every redirect target and every host name before a connection is opened.
// The film, series and guide requests of the account media catalog use the same functions, so
// every account request is judged alike.
//
// Addresses are kept on the account's origin (scheme, host and effective port, compared byte for
// byte with the origin text stored with the account), may not carry user information or a
// fragment, and never reach a non-public address: literal addresses are judged here, host names
// when they are resolved (`resolve_account_host`). Only redirects may leave the origin, and never
// from https to http. Pure functions and one blocking lookup; thread-safe; nothing is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/fetch_failure.h"
#include "discovery/ip_address.h"
#include "discovery/url.h"

namespace zorvex::accounts {

inline constexpr std::size_t kAccountAddressLimit = 16384;
inline constexpr std::size_t kAccountResolvedAddressLimit = 128;

// The ASCII serialisation of an http or https address's origin: "scheme://host", with ":port"
// only when the port is not the scheme's default. Empty for other schemes or without a host.
std::string account_origin_text(const discovery::Url& url);

// The address rules, in order: 1 to 16384 bytes and no C0/C1 control character
// ("account-address-invalid"); an absolute http or https address with a host and no user
// information ("account-address-invalid"); no fragment, not even an empty one, and an origin
// equal to `expected_origin` ("account-origin-refused"); a literal IP host must be public
// ("account-destination-refused"). Success: the parsed (normalised) address.
Result<discovery::Url> check_account_address(std::string_view text, std::string_view expected_origin);

// A redirect target, already resolved against the address that answered with it: https only,
// unless the account's origin is plain http; then the address rules against the target's own
// origin (so it may move to another host or port). Every refusal is "account-redirect-refused".
Result<void> check_redirect(const discovery::Url& target, std::string_view account_origin);

// The system's answer for one host name, in its order (getaddrinfo); tests replace it.
using AccountHostLookup =
    std::function<Result<std::vector<discovery::IpAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<discovery::IpAddress>> system_account_lookup(const std::string& host, std::uint16_t port);

// Resolves anew (no cache) and judges the whole answer: a lookup failure or an empty answer is
// "account-dns-failed"; a non-public address anywhere in it, or a 129th address, refuses the
// whole answer with "account-destination-refused". Blocking: run it on the blocking pool.
Result<std::vector<discovery::IpAddress>> resolve_account_host(const std::string& host, std::uint16_t port,
                                                               const AccountHostLookup& lookup);

// A failure of the HTTP client as an account code: "account-tls-failed", "account-dns-failed",
// "account-timeout", else "account-network-failed" (refused redirects included).
std::string_view classify_acquisition_failure(const discovery::HttpClientError& error);

}  // namespace zorvex::accounts
