// The archive proxy's upstream fetch: one proxy request (or the start probe) turned into exactly
// one upstream answer. Every hop is checked against the session's route or provider target,
// its host resolved to public addresses only (pinned for the hop's own client), and redirects
// are followed here, at most five, each target checked before anything is sent to it. The
// owner's authority step runs before and after every network wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "archives/archive_playback_proxy/media_reply.h"
#include "archives/archive_playback_proxy/proxy_session.h"
#include "archives/archive_provider_net/provider_network.h"
#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::archives {

inline constexpr std::string_view kArchivePlaybackUserAgent = "Zorvex/0.1 ArchivePlayback";
inline constexpr int kArchiveProxyRedirectLimit = 5;

// The answer whose head has arrived; its body is read on demand (blocking).
struct ArchiveUpstreamReply {
  ArchiveUpstreamHead head;
  std::shared_ptr<discovery::HttpResponse> response;
};

// How the fetch reaches the network: the providers' access (its test reroute hook included)
// unless a test sets its own.
struct ArchiveUpstreamAccess {
  shell::Runtime* runtime = nullptr;  // required; listening sets its own
  ProviderNetworkAccess network = default_provider_network();
  ProviderRetryTable* retries = nullptr;  // null: the shared table
};

// `abandoned` (when given) tells a fetch whose request has ended meanwhile to go no further: it
// is asked before each hop's name resolution and before its request is sent.
// Errors: the authority step's codes, "archive-proxy-network-unavailable", the address policy's
// codes, "archive-media-rate-limited", "archive-proxy-dns*", "public-archive-contact-required",
// "archive-proxy-network", "archive-proxy-redirect-limit", "archive-proxy-url-refused",
// "archive-proxy-refused", "archive-proxy-timeout".
boost::asio::awaitable<Result<ArchiveUpstreamReply>> archive_proxy_upstream(const ArchiveUpstreamAccess& access,
                                                                           std::shared_ptr<ArchiveProxySession> session,
                                                                           std::optional<ArchiveByteRange> range,
                                                                           std::function<bool()> abandoned = {});

// The start probe: the first min(size, 4096) bytes fetched, checked and their container
// signature verified, then one more authority step.
boost::asio::awaitable<Result<void>> fetch_archive_proxy_media(const ArchiveUpstreamAccess& access,
                                                               std::shared_ptr<ArchiveProxySession> session);

// The next piece of an upstream body on the network pool, or absent at its end. Errors:
// "archive-proxy-read-timeout" (the client's read time-out), "archive-proxy-network".
boost::asio::awaitable<Result<std::optional<std::string>>> read_archive_upstream_chunk(const ArchiveUpstreamAccess& access,
                                                                                      const ArchiveUpstreamReply& reply);

}  // namespace zorvex::archives
