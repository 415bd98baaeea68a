// The discovery HTTP client (libcurl underneath, never visible here). One client per request
// (or per media session); every request it sends:
// - resolves names with the client's own resolver and pins the checked addresses: the
//   connection goes to those addresses and no others (a socket to any other address is
//   refused where it is opened);
// - uses no proxy of any kind, whatever the environment says;
// - follows redirects by hand, one hop at a time, each judged by `redirect_policy`;
// - has separate connect, read (each wait for data) and total time-outs;
// - hands the body out chunk by chunk, at most `kHttpChunkLimit` bytes at a time, reading
//   from the network only when asked;
// - stops at once when its stop token is triggered.
// Blocking: call it from the blocking side (a worker thread), never from an io thread.
// A client is immutable after it is built and may be shared by threads; a response belongs to
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/fetch_failure.h"
#include "discovery/ip_address.h"
#include "discovery/name_resolution.h"
#include "discovery/url.h"

namespace zorvex::discovery {

inline constexpr std::string_view kDiscoveryUserAgent = "VYT-TV/0.1";
inline constexpr std::size_t kHttpChunkLimit = 65536;

struct HttpHeader {
  std::string name;
  std::string value;
};

// Judges one redirect: the target and the addresses visited so far (the first one included).
// Error: the redirect is refused.
using RedirectRule = std::function<Result<void>(const Url& target, std::span<const Url> visited)>;

struct HttpClientSettings {
  bool allow_http = false;
  bool refuse_redirects = false;
  RedirectRule redirect_rule;  // when set, replaces `redirect_policy` with the two flags above
  // Every response, a redirect included, is handed back as it came: the caller follows by hand.
  bool return_redirects = false;
  // Requests of this client (and of its copies) reuse each other's idle connections; a
  // connection is only ever made to an address checked for its host.
  bool keep_connections = false;
  std::chrono::milliseconds connect_timeout{5000};  // resolution, TCP and TLS together
  std::chrono::milliseconds read_timeout{5000};     // each wait for data
  std::chrono::milliseconds total_timeout{20000};   // sending until the end of the body
  // The User-Agent header of every request; none is sent when empty.
  std::string user_agent{kDiscoveryUserAgent};
  // With `keep_connections`: how long an idle connection stays reusable, and how many idle
  // connections are kept at most (libcurl's own defaults when absent).
  std::optional<std::chrono::seconds> idle_connection_age;
  std::optional<long> idle_connections;
  // When set, called once per hop with the milliseconds the connection set-up took, from the
  // start of the attempt to a connection ready for the request (TCP, and TLS for https), on
  // the thread that drives the request. Not called for a hop whose connection failed.
  std::function<void(double)> on_connected;
};

// Where a connection to a checked address really goes. Production connects to the address
// itself; tests map public addresses onto their own loopback server.
struct SocketTarget {
  IpAddress address;
  std::uint16_t port = 0;
};
using ConnectRoute = std::function<SocketTarget(const SocketTarget& checked)>;

// How clients reach the network. Production leaves everything empty: the shared caching
// resolver, direct connections and the system's trust store. Tests route connections to their
// own loopback servers and trust their own certificate authority.
struct NetworkAccess {
  std::shared_ptr<const HostResolver> resolver;
  ConnectRoute route;
  std::string trusted_certificates_pem;  // replaces the system trust store when not empty
};

// A failed request: the classification facts (fetch_failure.h), plus whether the stop token
// ended it.
struct HttpError {
  HttpClientError error;
  bool canceled = false;
  bool head_deadline_passed = false;  // the caller's deadline for the response head came first
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // drops the connection if the body was not read to its end

  std::uint16_t status() const;
  const Url& url() const;  // the final address after redirects
  const std::vector<HttpHeader>& headers() const;
  // The first header of that name (ASCII case-insensitive), or absent.
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body (1 to kHttpChunkLimit bytes), or absent at its end. Errors: the
  // request's errors (time-outs, resets, cancellation); after an error or the end, nothing more.
  std::expected<std::optional<std::string>, HttpError> read_chunk();
  // As read_chunk, but gives up waiting at `give_up` without ending the transfer: an empty
  // piece then means nothing had arrived by that time (a time already past only takes what has
  // arrived).
  std::expected<std::optional<std::string>, HttpError> read_chunk_until(
      std::optional<std::chrono::steady_clock::time_point> give_up);

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ConnectionShare;

class HttpClient {
 public:
  // The user agent "VYT-TV/0.1" and the redirect rule of `settings`; `network.resolver` for
  // names (a `CachingResolver` over the shared cache when null).
  explicit HttpClient(HttpClientSettings settings, NetworkAccess network = {});

  const HttpClientSettings& settings() const { return settings_; }

  // Sends a GET for an admitted address with `headers` added, and returns once the final
  // response head has arrived (the body is left unread). Header names must be tokens and
  // values free of CR, LF and NUL, else the request is not sent ("network-failure"). With a
  // `head_deadline`, waiting for the head (redirects included) ends there.
  std::expected<HttpResponse, HttpError> get(
      const Url& url, const std::vector<HttpHeader>& headers, std::stop_token stop = {},
      std::optional<std::chrono::steady_clock::time_point> head_deadline = std::nullopt) const;
  // As get, but a POST of `body` (sent as given; the caller names its Content-Type). A redirect
  // that the rule follows is followed with the same POST.
  std::expected<HttpResponse, HttpError> post(const Url& url, const std::vector<HttpHeader>& headers,
                                              const std::string& body, std::stop_token stop = {}) const;

 private:
  std::expected<HttpResponse, HttpError> send(
      const Url& url, const std::vector<HttpHeader>& headers, const std::string* post_body, std::stop_token stop,
      std::optional<std::chrono::steady_clock::time_point> head_deadline) const;

  HttpClientSettings settings_;
  NetworkAccess network_;
  std::shared_ptr<ConnectionShare> share_;  // with keep_connections
};

}  // namespace zorvex::discovery
