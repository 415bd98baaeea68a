// The account playback proxy: a small HTTP/1.1 server on 127.0.0.1, one per playback start,
// through which this machine's player fetches the streams of provider accounts (live channels,
// films, episodes) and the free channels native live plays progressively. The player gets one
// address, BASE/account/SESSION/media/TOKEN; every further resource (playlists, segments, keys)
// is reached through tokens the proxy hands out while it rewrites playlists, so the player never
// names or sees an upstream address.
//
// A session admits only 127.0.0.1 peers and at most four tasks at a time (the preopen of a live
// primary resource included), one request per connection. It ends by `shutdown_account_proxy`,
// after 60 s without activity or at 24 hours of age. A failure before the response began is
// answered "502 Bad Gateway" with the code in "X-Zorv-Proxy-Error", logged and traced.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_playback_proxy/proxy_protocol.h"
#include "accounts/account_playback_proxy/proxy_session.h"
#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::accounts {

inline constexpr std::chrono::milliseconds kProxyTick{250};
inline constexpr std::size_t kProxyConnectionLimit = 4;

struct AccountProxyConfig {
  std::string primary_url;    // the upstream address of the stream to play
  std::string source_origin;  // the origin upstream resources may come from
  ProxyAuthority authority;   // empty: always confirmed (a free channel)
  std::uint64_t generation = 0;
  ProxyNotifier busy_notifier;   // called when the live primary first answers 503
  ProxyNotifier media_observer;  // called once, on the session's first confirmed media
  bool progressive = false;      // one media file or endless stream: no preopen, no playlists
  ProxyOriginCheck own_origin;   // empty: every Origin header is refused
  discovery::NetworkAccess network;  // production: empty
};

class AccountProxyHandle {
 public:
  struct Server;
  AccountProxyHandle() = default;  // no session: shutting it down succeeds, everything else refuses
  AccountProxyHandle(std::shared_ptr<Server> server, std::string media_address);
  AccountProxyHandle(AccountProxyHandle&&) noexcept;
  AccountProxyHandle& operator=(AccountProxyHandle&&) noexcept;
  ~AccountProxyHandle();  // stops the proxy when it was not shut down

  // base address, "/account/", session token, "/media/", primary token.
  const std::string& media_address() const { return media_address_; }

 private:
  friend Result<void> renew_account_proxy(AccountProxyHandle& handle);
  friend std::optional<std::string> live_media_address(AccountProxyHandle& handle);
  friend Result<std::uint64_t> current_proxy_generation(AccountProxyHandle& handle);
  friend boost::asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle);
  std::shared_ptr<Server> server_;
  std::string media_address_;
  bool failed_ = false;
};

// Runs the authority, checks the primary address against the source policy, binds 127.0.0.1 on
// a port the system picks, draws the tokens, registers the primary resource, runs the authority
// again and starts serving (with the preopen of a live session). Errors: the authority's codes,
// "account-proxy-source-refused", "account-proxy-listen", "account-proxy-entropy",
// "account-proxy-resource-limit".
boost::asio::awaitable<Result<AccountProxyHandle>> account_playback_proxy_listen(shell::Runtime& runtime,
                                                                                 AccountProxyConfig config);

// A free session (generation 0) that is still live: its activity is now. Errors:
// "account-proxy-expired" (ended, idle 60 s, 24 hours old, or an account session),
// "account-proxy-state".
Result<void> renew_account_proxy(AccountProxyHandle& handle);

// The media address of a live, non-progressive session that is still serving.
std::optional<std::string> live_media_address(AccountProxyHandle& handle);

// The session's generation. Error: "account-proxy-state".
Result<std::uint64_t> current_proxy_generation(AccountProxyHandle& handle);

// Stops the server (its connections and their upstream reads end at once) and waits until it
// has ended; the session's resources and aliases are cleared. May be called again. Errors:
// "account-proxy-shutdown" (the server ended abnormally; it stays so), "account-proxy-state".
boost::asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle);

}  // namespace zorvex::accounts
