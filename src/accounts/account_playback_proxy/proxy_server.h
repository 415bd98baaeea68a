// The account playback proxy, so far in its progressive mode only (a single media file or an
// endless media stream behind one address): a small HTTP/1.1 server on 127.0.0.1 that serves one
// upstream stream to this machine's player under "/account/SESSION/media/MEDIA", both tokens 64
// random lowercase hex digits. Each connection carries one request; the upstream body is
// streamed through in pieces of at most 64 KiB as it arrives, never gathered whole.
//
// The upstream fetch is the caller's (`ProxyUpstreamOpen`): it pins checked public addresses and
// judges every redirect. Requests from any peer but 127.0.0.1 are closed unanswered; at most
// four connections are served at once. A session ends when nobody renewed it or streamed from
// it for 60 s, at 24 hours of age, or by `shutdown_account_proxy`. A failure before the response
// began is answered "502 Bad Gateway" with the code in "X-Zorv-Proxy-Error".
//
// Playlists, account authority checks, the preopen and the start timing record belong to
// account playback proper and are not served here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "accounts/account_playback_proxy/proxy_protocol.h"
#include "common/error.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::accounts {

using ProxyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kProxyLease{60};
inline constexpr std::chrono::seconds kProxyLifeLimit{86400};
inline constexpr std::chrono::milliseconds kProxyTick{250};
inline constexpr std::size_t kProxyConnectionLimit = 4;

// An upstream answer whose head has arrived; the body is read on demand.
struct ProxyUpstreamResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // the header values as sent
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> content_length;
  // The next piece of the body, or absent at its end. Blocking; its errors are proxy codes
  // ("account-proxy-timeout", "account-proxy-network-failed").
  std::function<Result<std::optional<std::string>>()> next_chunk;
};

// One GET of `url` (with the player's Range), redirects judged and addresses checked by the
// supplier. Blocking: the proxy runs it on the network pool. `stop` ends it, and every later
// body read, at once. Errors: proxy codes ("account-proxy-source-refused",
// "account-proxy-redirect-refused", "account-proxy-timeout", "account-proxy-network-failed").
using ProxyUpstreamOpen = std::function<Result<ProxyUpstreamResponse>(
    const std::string& url, const std::optional<std::string>& range, std::stop_token stop)>;

struct AccountProxyConfig {
  std::string primary_url;  // the normalised upstream address, already checked by the caller
  ProxyUpstreamOpen upstream;
  ProxyOriginCheck own_origin;  // empty: every Origin header is refused
};

class AccountProxyHandle {
 public:
  struct Server;
  AccountProxyHandle(std::shared_ptr<Server> server, std::string media_address);
  AccountProxyHandle(AccountProxyHandle&&) noexcept;
  AccountProxyHandle& operator=(AccountProxyHandle&&) noexcept;
  ~AccountProxyHandle();  // stops the proxy when it was not shut down

  // base address, "/account/", session token, "/media/", primary token.
  const std::string& media_address() const { return media_address_; }

 private:
  friend Result<void> renew_account_proxy(AccountProxyHandle& handle);
  friend std::optional<std::string> account_proxy_media_address(AccountProxyHandle& handle);
  friend boost::asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle);
  std::shared_ptr<Server> server_;
  std::string media_address_;
  bool failed_ = false;
};

// Binds 127.0.0.1 on a port the system picks, draws the tokens and starts serving on the
// runtime's io threads (upstream reads on its network pool). Errors: "account-proxy-listen",
// "account-proxy-entropy".
Result<AccountProxyHandle> account_playback_proxy_listen(shell::Runtime& runtime, AccountProxyConfig config);

// Restarts the 60 s lease while the last renewal (or activity) is under 60 s old, the session
// under 24 hours old and still serving. Errors: "account-proxy-expired", "account-proxy-state".
Result<void> renew_account_proxy(AccountProxyHandle& handle);

// The media address while the lease is alive, otherwise nothing.
std::optional<std::string> account_proxy_media_address(AccountProxyHandle& handle);

// Stops the server (its connections and their upstream reads end at once) and waits until it
// has ended. May be called again. Errors: "account-proxy-shutdown" (the server ended
// abnormally; it stays so), "account-proxy-state".
boost::asio::awaitable<Result<void>> shutdown_account_proxy(AccountProxyHandle& handle);

}  // namespace zorvex::accounts
