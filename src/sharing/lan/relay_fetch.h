// Whole-resource fetches of the relays: one GET for an upstream address (optionally one byte
// range), redirects followed one hop at a time with each target checked again, every host's
// addresses required to be public and pinned for the connection (the discovery HTTP client
// connects to nothing else), at most 20 s for the exchange and its body together and at most
// 32 MiB of body. Blocking: run on the network pool, never on an io thread. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "discovery/http_client.h"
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

// The clients of one relay owner (a live session): requests reuse each other's connections
// (always to checked addresses) until the pool is closed; from then on every fetch through it
// fails with "upstream-session-closed". Thread-safe.
class RelayClientPool {
 public:
  explicit RelayClientPool(discovery::NetworkAccess network = {}) : network_(std::move(network)) {}
  // The shared client for this http approval. Error: "upstream-session-closed".
  Result<std::shared_ptr<const discovery::HttpClient>> client(bool allow_http);
  void close();

 private:
  std::mutex mutex_;  // guards the three below
  bool closed_ = false;
  std::shared_ptr<const discovery::HttpClient> clients_[2];  // by allow_http
  discovery::NetworkAccess network_;
};

// How a relay fetches: the address, the Range text the player sent (already judged by the
// caller or refused here), the http approval and a stop token that ends the fetch at once.
using RelayFetch = std::function<Result<RelayResource>(const discovery::Url& url, const std::optional<std::string>& range,
                                                       bool allow_http, std::stop_token stop)>;

// The stateless fetch: a fresh client for every fetch. `network` is how clients reach the
// network (production: empty; tests route public addresses onto their own loopback servers).
RelayFetch stateless_relay_fetch(discovery::NetworkAccess network = {});
// The pooled fetch of a live session: every call takes its client from `pool`.
RelayFetch pooled_relay_fetch(std::shared_ptr<RelayClientPool> pool);

// Errors: "range-refused", "upstream-url-refused", "upstream-http-approval-required",
// "upstream-address-refused" (a literal host or a resolved address that is not public, or no
// address), "upstream-redirect-invalid", "upstream-downgrade-refused", "upstream-redirect-limit",
// "upstream-timeout", "upstream-connect-failed", "upstream-network-failed",
// "upstream-body-too-large", "upstream-body-failed", "upstream-canceled" (the stop token).
Result<RelayResource> fetch_relay_resource(const discovery::HttpClient& client, const discovery::Url& url,
                                           const std::optional<std::string>& range, std::stop_token stop);

// The same checks and request as `fetch_relay_resource`, returned once the final head has arrived
// (any status but 3xx) with the body left unread, for a caller that streams it. Errors: those
// of `fetch_relay_resource` up to the head.
Result<discovery::HttpResponse> open_relay_response(const discovery::HttpClient& client, const discovery::Url& url,
                                                    const std::optional<std::string>& range, std::stop_token stop);

// The code of a failed body read: "upstream-canceled", "upstream-timeout", "upstream-body-failed".
std::string relay_read_error_code(const discovery::HttpError& error);

// The settings and network access of a relay client: no redirects but those the relay judges,
// 5 s to connect and for each wait, `total_timeout` in all (a streamed body may need longer),
// only public addresses.
discovery::HttpClient make_relay_client(bool allow_http, bool keep_connections, discovery::NetworkAccess network,
                                        std::chrono::milliseconds total_timeout = kRelayFetchBudget);

}  // namespace zorvex::sharing::lan
