// Whole-resource fetches of the relays: one GET for an upstream address (optionally one byte
// range), redirects followed one hop at a time with each target checked again, every host's
// addresses required to be public and pinned for the connection (the discovery HTTP client
// connects to nothing else), at most 20 s for the exchange and its body together and at most
// 32 MiB of body. Blocking: run on the network pool, never on an io thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "discovery/http_client.h"
#include "discovery/ip_address.h"
#include "discovery/url.h"

namespace zorvex::sharing::lan {

inline constexpr int kRelayRedirectLimit = 5;
inline constexpr std::chrono::seconds kRelayFetchBudget{20};

struct RelayResource {
  std::uint16_t status = 0;
  std::string content_type;  // the upstream's, or "application/octet-stream" when missing or unusable
  discovery::Url final_url;  // the hop that answered
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;
  std::string body;  // empty for a status outside 200..299
};

// What a pooled client is for: the scheme, host text and effective port of an address and the
// addresses its host resolved to, sorted, without repeats. A client is pinned to exactly these
// addresses, so a host whose answer changed, or another host, never reuses its connections.
struct RelayClientKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::vector<discovery::IpAddress> addresses;

  friend bool operator==(const RelayClientKey&, const RelayClientKey&) = default;
};

// The clients of one relay owner (a live session): requests reuse each other's connections and
// TLS sessions until the pool is closed; from then on every fetch through it fails with
// "upstream-session-closed". At most 8 clients, the least recently used one evicted first (a
// fetch still holding it keeps it alive). Thread-safe.
class RelayClientPool {
 public:
  static constexpr std::size_t kCapacity = 8;

  explicit RelayClientPool(discovery::NetworkAccess network = {});
  // The shared client for the key of `url` and `addresses` (already checked public), built when
  // missing; it follows no redirect and connects only to those addresses. Errors:
  // "upstream-host-refused", "upstream-port-refused", "upstream-session-closed".
  Result<std::shared_ptr<const discovery::HttpClient>> client(const discovery::Url& url,
                                                              std::span<const discovery::IpAddress> addresses);
  void close();
  // How names are resolved and connections routed (tests reroute public addresses to loopback).
  const discovery::NetworkAccess& network() const { return network_; }

 private:
  std::mutex mutex_;  // guards the two below
  bool closed_ = false;
  // Least recently used first; no key twice.
  std::vector<std::pair<RelayClientKey, std::shared_ptr<const discovery::HttpClient>>> entries_;
  const discovery::NetworkAccess network_;
};

// How a relay fetches: the address, the Range text the player sent (already judged by the
// caller or refused here), the http approval and a stop token that ends the fetch at once.
using RelayFetch = std::function<Result<RelayResource>(const discovery::Url& url, const std::optional<std::string>& range,
                                                       bool allow_http, std::stop_token stop)>;

// The stateless fetch: a fresh client for every fetch. `network` is how clients reach the
// network (production: empty; tests route public addresses onto their own loopback servers).
RelayFetch stateless_relay_fetch(discovery::NetworkAccess network = {});
// The pooled fetch of a live session: redirects followed hop by hop, each hop's host resolved here
// (every address public, 1 to 128) and its client taken from `pool` for that host and those
// addresses. Further errors: "upstream-dns-failed", those of `RelayClientPool::client`.
RelayFetch pooled_relay_fetch(std::shared_ptr<RelayClientPool> pool);

// An upstream response opened for reading: the captured head (values kept only when usable), whether
// the body is an HLS playlist (by its type or its first bytes), and the body still to be read,
// before `deadline` and within 32 MiB in all. The sniffed first chunk waits in `prefix` (with the
// start of the next one when it was shorter than the sniffed length, the rest of that one in
// `pending`); a non-2xx response has no body. Belongs to one thread at a time.
struct UpstreamResponse {
  std::uint16_t status = 0;
  std::string content_type;  // "application/octet-stream" when missing or unusable
  discovery::Url final_url;  // the hop that answered
  int redirects_followed = 0;
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;
  bool is_playlist = false;
  std::optional<std::uint64_t> declared_length;  // the Content-Length of a 2xx body, at most 32 MiB
  std::chrono::steady_clock::time_point deadline;

  std::shared_ptr<const discovery::HttpClient> client;  // kept alive for the body's connection
  std::optional<discovery::HttpResponse> body;          // absent once finished
  std::string prefix;
  std::string pending;
  std::uint64_t received = 0;
};

// One GET through `client` (a Range text only when `parse_single_byte_range` accepts it), each hop
// checked as the client's redirect rule says, the head before `deadline` (at most 20 s away), the
// first bytes sniffed. `redirects` (shared with the client's rule, see make_relay_client) counts
// the redirects followed. Errors: "range-refused" (before any name is resolved),
// "upstream-url-refused", "upstream-http-approval-required", "upstream-address-refused" (a literal
// host or a resolved address that is not public, or no address), "upstream-redirect-invalid",
// "upstream-downgrade-refused", "upstream-redirect-limit", "upstream-timeout",
// "upstream-connect-failed", "upstream-network-failed", "upstream-body-too-large",
// "upstream-body-failed", "upstream-canceled" (the stop token).
Result<UpstreamResponse> fetch_relay_response(std::shared_ptr<const discovery::HttpClient> client,
                                              const discovery::Url& url, const std::optional<std::string>& range,
                                              std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                              std::shared_ptr<std::atomic<int>> redirects = nullptr);

// The next piece of the body (the sniffed prefix first, then slices of at most 64 KiB), or absent
// at its end. After a failure the body is finished: later reads report the end. Errors:
// "upstream-timeout" (the deadline passed, buffered bytes are dropped), "upstream-body-too-large",
// "upstream-body-failed", "upstream-canceled".
Result<std::optional<std::string>> read_relay_body(UpstreamResponse& response, std::stop_token stop);

// Drops whatever of the body is left, unread.
void close_relay_body(UpstreamResponse& response);

// The whole resource: `fetch_relay_response` with a deadline 20 s away, then the body read to its
// end (nothing kept of a body whose read fails). Errors: those of both.
Result<RelayResource> fetch_relay_resource(const discovery::HttpClient& client, const discovery::Url& url,
                                           const std::optional<std::string>& range, std::stop_token stop);

// The code of a failed body read: "upstream-canceled", "upstream-timeout", "upstream-body-failed".
std::string relay_read_error_code(const discovery::HttpError& error);

// The settings and network access of a relay client: no redirects but those the relay judges,
// 5 s to connect and for each wait, `total_timeout` in all (a streamed body may need longer),
// only public addresses. At most `max_redirects` redirects (0 to 5) are followed; `followed`, when
// given, counts them for a one-shot client.
discovery::HttpClient make_relay_client(bool allow_http, bool keep_connections, discovery::NetworkAccess network,
                                        std::chrono::milliseconds total_timeout = kRelayFetchBudget,
                                        int max_redirects = kRelayRedirectLimit,
                                        std::shared_ptr<std::atomic<int>> followed = nullptr);

}  // namespace zorvex::sharing::lan
