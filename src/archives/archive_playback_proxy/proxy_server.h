// The archive playback proxy: a small HTTP/1.1 server on 127.0.0.1 (a port the system picks)
// that serves one session's media to the webview's video element. Every connection carries one
// request; a head that fails any check is closed without a reply. Admitted requests are traced
// on standard error, run the owner's authority step before serving and before each chunk, and
// are answered with exact heads and ranges; a failure before any reply byte gets the fixed 502.
//
// The bodies of downloaded files are read here, 64 KiB per file worker on the blocking pool;
// other sessions relay their upstream answer (upstream_fetch.h) once it passed its checks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "archives/archive_playback_proxy/proxy_session.h"
#include "archives/archive_playback_proxy/request_trace.h"
#include "archives/archive_playback_proxy/upstream_fetch.h"
#include "common/error.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::archives {

inline constexpr std::size_t kArchiveProxyConnectionLimit = 4;
inline constexpr std::chrono::seconds kArchiveProxyWaitLimit{20};
inline constexpr std::chrono::milliseconds kArchiveProxyTick{250};
inline constexpr std::chrono::seconds kArchiveProxyStallCheck{2};
inline constexpr std::string_view kArchiveProxyFailureReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

class ArchiveProxyHandle {
 public:
  struct Server;
  ArchiveProxyHandle() = default;  // an already stopped proxy
  ArchiveProxyHandle(std::shared_ptr<Server> server, std::string media_address);
  ArchiveProxyHandle(ArchiveProxyHandle&&) noexcept;
  ArchiveProxyHandle& operator=(ArchiveProxyHandle&&) noexcept;
  ~ArchiveProxyHandle();  // dropping the handle stops the proxy

  // "http://127.0.0.1:PORT" + the session's expected path.
  const std::string& media_address() const { return media_address_; }
  // The accept loop is running (not yet ended, and not confirmed stopped).
  bool accepting() const;
  // Reads true once the stop signal is raised (by a stop, the lease lost or the handle dropped).
  std::function<bool()> stop_raised() const;

 private:
  friend boost::asio::awaitable<Result<void>> stop_archive_proxy(ArchiveProxyHandle& handle);
  std::shared_ptr<Server> server_;
  std::string media_address_;
  bool stop_unconfirmed_ = false;
};

// Binds, writes the session's Host value and starts accepting. Errors: "archive-proxy-refused",
// "archive-proxy-timeout" (the deadline passed once bound), a worker-join code.
boost::asio::awaitable<Result<ArchiveProxyHandle>> listen_archive_proxy(shell::Runtime& runtime,
                                                                        std::shared_ptr<ArchiveProxySession> session,
                                                                        ArchiveProxyClock::time_point deadline,
                                                                        ArchiveUpstreamAccess access = {});

// Sets the stop signal and waits for the accept loop (its connections and the session's workers
// joined). May be called again. Error: "archive-proxy-stop-unconfirmed" (for good once failed).
boost::asio::awaitable<Result<void>> stop_archive_proxy(ArchiveProxyHandle& handle);

// One authority step: reap, admit one authority worker under the limit, wait at most 20 s for
// its answer, test the lease again. Errors: "archive-proxy-refused", "archive-proxy-expired",
// "archive-proxy-work-limit", "archive-proxy-timeout", "archive-proxy-authority-lost",
// "archive-proxy-work-join-failed", or the check's own code.
boost::asio::awaitable<Result<void>> archive_proxy_authority_step(std::shared_ptr<ArchiveProxySession> session);
// The expiry check of body writes. Errors: "archive-proxy-refused", "archive-proxy-expired".
Result<void> check_archive_proxy_lease(ArchiveProxySession& session);

// The reply heads.
std::string archive_preflight_head(std::string_view origin);
std::string archive_media_head(bool ranged, std::uint64_t start, std::uint64_t end, std::uint64_t length,
                               std::uint64_t size, std::string_view media_type,
                               const std::optional<std::string>& origin);

}  // namespace zorvex::archives
