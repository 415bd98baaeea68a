// The address policy of every outbound request of the discovery layer: which addresses may be
// fetched at all (`url_scheme_allowed`, private hosts allowed on purpose: people play streams
// from servers on their own network), which pass when they must lie on the public internet
// (`host_is_public`), and which redirects may be followed. Pure functions, thread-safe.
//
// Every function takes a parsed `Url` (url.h), so an address reaches the policy in its one
// canonical spelling: "http://0x7f.1", "http://2130706433" and "http://%31%32%37.0.0.1" are all
// host 127.0.0.1 by then, and "[::ffff:127.0.0.1]" is "[::ffff:7f00:1]".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::discovery {

// Address texts above this many bytes are refused before they are parsed.
inline constexpr std::size_t kAddressLimit = 16384;

// Address admission of every fetch that takes an address from outside. Success: the parsed
// address. Errors: "invalid-url" (over the limit, or not an absolute URL), "url-policy-refused"
// (`url_scheme_allowed` false).
Result<Url> admit_address(std::string_view text, bool allow_http);

// "https" (or "http" with allow_http), a host of any kind, and no user information.
bool url_scheme_allowed(const Url& url, bool allow_http);

// `url_scheme_allowed` without http, no explicit port, and a host that is either an IP
// address passing `is_public_address` or a name with a "." that does not end with ".".
bool host_is_public(const Url& url);

struct RedirectPolicy {
  bool refuse_all = false;  // the request carries caller-supplied headers
  bool allow_http = false;
};

// Judges one redirect. `visited` holds the request's first address and every earlier redirect
// target. Success: follow. Error: "redirect-policy-refused" (refuse_all, a fifth redirect, or a
// target that `url_scheme_allowed` refuses).
Result<void> redirect_policy(const RedirectPolicy& policy, const Url& target,
                             std::span<const Url> visited);

// A redirect that must stay on the first address's public origin: `host_is_public` for the
// target and equal origins (scheme, host, effective port; never equal for other schemes).
bool redirect_keeps_origin(const Url& first, const Url& target);

}  // namespace zorvex::discovery
