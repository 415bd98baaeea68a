// Which upstream addresses a proxy session may name, and the tokens it names them by. The player
// never names an upstream address: every address it may fetch is registered under a random
// media token and reached as BASE/account/SESSION/media/TOKEN. An address must be plain http or
// https, on an origin the session admits, without user information or a fragment, and never on
// a non-public IP literal (host names are judged when the fetch resolves them).
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_playback_proxy/proxy_session.h"
#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::accounts {

// The source check against one allowed origin. Error: "account-proxy-source-refused".
Result<void> check_proxy_source_url(const discovery::Url& url, std::string_view allowed_origin);

// The source check passes for `source_origin` or one of `extra_origins`.
bool is_allowed_source(const ProxySession& session, const discovery::Url& url);

// Following a redirect or admitting a new origin: https only for an https account, then the
// source check against the address's own origin. Errors: "account-proxy-redirect-refused",
// "account-proxy-source-refused".
Result<void> check_proxy_redirect(const discovery::Url& url, std::string_view source_origin);

// Admits the address's origin when new, sweeps idle entries, then reuses the entry of the same
// address or registers it under a fresh token. Runs with the session lock held. Success: the
// media address. Errors: "account-proxy-source-refused", "account-proxy-resource-limit",
// "account-proxy-entropy".
Result<std::string> register_proxy_resources(ProxySession& session, const discovery::Url& url);

// The media address of a token of this session.
std::string proxy_media_address(const ProxySession& session, std::string_view token);

// The upstream address behind a token for a request: the primary and pinned entries always,
// others while used within 180 s; refreshes `last_used`. Error: "account-proxy-resource-refused".
Result<std::string> lookup_proxy_resource(ProxySession& session, std::string_view token);

}  // namespace zorvex::accounts
