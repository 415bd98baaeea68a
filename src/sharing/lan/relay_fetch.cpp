#include "sharing/lan/relay_fetch.h"

#include <algorithm>
#include <tuple>
#include <span>
#include <vector>

#include "discovery/ip_address.h"
#include "discovery/media_fetch.h"
#include "discovery/name_resolution.h"
#include "sharing/lan/relay_checks.h"

namespace zorvex::sharing::lan {
namespace {

using discovery::HostKind;
using discovery::IpAddress;
using discovery::Url;

constexpr std::size_t kAddressLimit = 128;

// Every address of a name must be public (one private address among public ones refuses the
// name: a hostile resolver must not get a private target through by mixing), 1 to 128 of them.
class StrictPublicResolver final : public discovery::HostResolver {
 public:
  explicit StrictPublicResolver(std::shared_ptr<const discovery::HostResolver> inner) : inner_(std::move(inner)) {}
  Result<std::vector<IpAddress>> resolve(std::string_view host) const override {
    auto addresses = inner_->resolve(host);
    if (!addresses) return addresses;
    if (addresses->empty() || addresses->size() > kAddressLimit ||
        !std::ranges::all_of(*addresses, discovery::is_public_address)) {
      return fail("dns-failure", "upstream-address-refused");
    }
    return addresses;
  }

 private:
  std::shared_ptr<const discovery::HostResolver> inner_;
};

// A literal host must be public; a name is judged on its addresses when the client resolves it.
Result<void> check_literal_host(const Url& url) {
  if (!url.host || (url.host->kind != HostKind::ipv4 && url.host->kind != HostKind::ipv6)) return {};
  std::string_view text = url.host->text;
  if (url.host->kind == HostKind::ipv6) text = text.substr(1, text.size() - 2);
  const auto address = discovery::parse_ip_literal(text);
  if (!address || !discovery::is_public_address(*address)) return fail("upstream-address-refused");
  return {};
}

// The checks every hop passes, the first one included.
Result<void> check_hop(const Url& url, bool allow_http) {
  if (auto checked = check_relay_upstream_url(url); !checked) return checked;
  if (url.scheme == "http" && !allow_http) return fail("upstream-http-approval-required");
  return check_literal_host(url);
}

Result<void> judge_redirect(const Url& target, std::span<const Url> visited, bool allow_http, int max_redirects) {
  if (visited.size() > static_cast<std::size_t>(max_redirects)) return fail("upstream-redirect-limit");
  if (visited.back().scheme == "https" && target.scheme == "http") return fail("upstream-downgrade-refused");
  return check_hop(target, allow_http);
}

std::string error_code(const discovery::HttpError& error) {
  if (error.canceled) return "upstream-canceled";
  if (error.head_deadline_passed || error.error.timed_out) return "upstream-timeout";
  if (error.error.redirect_refused) {
    return error.error.detail.starts_with("upstream-") ? error.error.detail : "upstream-redirect-invalid";
  }
  const bool refused_name = std::ranges::any_of(error.error.causes, [](const discovery::ErrorCause& cause) {
    return cause.kind == discovery::ErrorCause::Kind::dns_failure;
  });
  if (refused_name) return "upstream-address-refused";
  return error.error.while_connecting ? "upstream-connect-failed" : "upstream-network-failed";
}

}  // namespace

discovery::HttpClient make_relay_client(bool allow_http, bool keep_connections, discovery::NetworkAccess network,
                                        std::chrono::milliseconds total_timeout, int max_redirects,
                                        std::shared_ptr<std::atomic<int>> followed) {
  auto inner = network.resolver ? network.resolver : std::make_shared<discovery::CachingResolver>();
  network.resolver = std::make_shared<StrictPublicResolver>(std::move(inner));
  max_redirects = std::clamp(max_redirects, 0, kRelayRedirectLimit);
  discovery::HttpClientSettings settings{
      .allow_http = allow_http,
      .redirect_rule = [allow_http, max_redirects, followed](const Url& target, std::span<const Url> visited) {
        auto judged = judge_redirect(target, visited, allow_http, max_redirects);
        if (judged && followed) followed->store(static_cast<int>(visited.size()));
        return judged;
      },
      .keep_connections = keep_connections,
      .connect_timeout = std::chrono::seconds(5),
      .read_timeout = std::chrono::seconds(5),
      .total_timeout = total_timeout};
  return discovery::HttpClient(std::move(settings), std::move(network));
}

std::string relay_read_error_code(const discovery::HttpError& error) {
  if (error.canceled) return "upstream-canceled";
  return error.error.timed_out && !error.error.detail.contains("read") ? "upstream-timeout" : "upstream-body-failed";
}

namespace {

// The next chunk exactly as the upstream sent it, or absent at the end; every failure finishes
// the body and drops what was buffered.
Result<std::optional<std::string>> next_relay_chunk(UpstreamResponse& response) {
  if (!response.body) return std::optional<std::string>();
  auto chunk = response.body->read_chunk_until(response.deadline);
  auto failed = [&response](std::string code) -> Result<std::optional<std::string>> {
    close_relay_body(response);
    return fail(std::move(code));
  };
  if (!chunk) return failed(relay_read_error_code(chunk.error()));
  if (!*chunk) {
    response.body.reset();
    return std::optional<std::string>();
  }
  if ((*chunk)->empty()) return failed("upstream-timeout");  // nothing had come by the deadline
  if ((*chunk)->size() > kRelayBodyLimit - response.received) return failed("upstream-body-too-large");
  response.received += (*chunk)->size();
  return std::move(*chunk);
}

constexpr std::size_t kSniffLength = 10;
constexpr std::size_t kPieceLimit = 65536;

// The head captured and, for a 2xx response, the first bytes read to see whether it is a playlist.
Result<UpstreamResponse> open_upstream_response(std::shared_ptr<const discovery::HttpClient> client,
                                                discovery::HttpResponse http, std::chrono::steady_clock::time_point deadline) {
  UpstreamResponse response;
  response.status = http.status();
  const bool success = response.status >= 200 && response.status <= 299;
  if (const auto declared = http.content_length(); success && declared && *declared > kRelayBodyLimit) {
    return fail("upstream-body-too-large");
  }
  response.final_url = http.url();
  response.content_type = usable_header_value(http.header("Content-Type")).value_or("application/octet-stream");
  response.content_range = usable_header_value(http.header("Content-Range"));
  response.retry_after = usable_header_value(http.header("Retry-After"));
  response.is_playlist = is_playlist_content_type(response.content_type);
  response.deadline = deadline;
  response.client = std::move(client);
  if (!success) return response;  // such a body is never passed on
  response.declared_length = http.content_length();
  response.body.emplace(std::move(http));
  while (response.prefix.size() < kSniffLength) {
    auto chunk = next_relay_chunk(response);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    // The first chunk stays whole (it is one piece at most): only a first chunk shorter than the
    // sniffed length has the next one cut.
    if (response.prefix.empty()) {
      response.prefix = std::move(**chunk);
      continue;
    }
    const auto wanted = std::min(kSniffLength - response.prefix.size(), (*chunk)->size());
    response.prefix.append(**chunk, 0, wanted);
    response.pending = (*chunk)->substr(wanted);
  }
  response.is_playlist = response.is_playlist || starts_playlist(response.prefix);
  return response;
}

}  // namespace

namespace {

// One request of a hop, its head before `deadline`.
Result<discovery::HttpResponse> send_hop(const discovery::HttpClient& client, const Url& url,
                                         const std::optional<std::string>& range,
                                         std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::vector<discovery::HttpHeader> headers{{"Accept", "*/*"}};
  if (range) headers.push_back({"Range", *range});
  auto http = client.get(url, headers, std::move(stop), deadline);
  if (!http) return fail(error_code(http.error()));
  return std::move(*http);
}

// The deadline of an exchange starting now, at most the fetch budget away; fails when `deadline`
// has passed or the Range text is not one byte range.
Result<std::chrono::steady_clock::time_point> exchange_deadline(const std::optional<std::string>& range,
                                                                std::chrono::steady_clock::time_point deadline) {
  if (range && !discovery::parse_single_byte_range(*range)) return fail("range-refused");
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return fail("upstream-timeout");
  return std::min(deadline, now + kRelayFetchBudget);
}

}  // namespace

Result<UpstreamResponse> fetch_relay_response(std::shared_ptr<const discovery::HttpClient> client, const Url& url,
                                              const std::optional<std::string>& range,
                                              std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                              std::shared_ptr<std::atomic<int>> redirects) {
  auto until = exchange_deadline(range, deadline);
  if (!until) return std::unexpected(until.error());
  if (auto checked = check_hop(url, client->settings().allow_http); !checked) return std::unexpected(checked.error());
  auto http = send_hop(*client, url, range, *until, std::move(stop));
  if (!http) return std::unexpected(http.error());
  if (http->status() >= 300 && http->status() <= 399) return fail("upstream-redirect-invalid");
  auto opened = open_upstream_response(std::move(client), std::move(*http), *until);
  if (opened && redirects) opened->redirects_followed = redirects->load();
  return opened;
}

Result<std::optional<std::string>> read_relay_body(UpstreamResponse& response, std::stop_token stop) {
  const bool left = response.body || !response.prefix.empty() || !response.pending.empty();
  if (std::chrono::steady_clock::now() >= response.deadline) {
    if (!left) return std::optional<std::string>();
    close_relay_body(response);
    return fail("upstream-timeout");
  }
  if (!response.prefix.empty()) return std::optional<std::string>(std::exchange(response.prefix, {}));
  if (response.pending.empty()) {
    if (stop.stop_requested()) {
      close_relay_body(response);
      return fail("upstream-canceled");
    }
    auto chunk = next_relay_chunk(response);
    if (!chunk || !*chunk) return chunk;
    response.pending = std::move(**chunk);
  }
  if (response.pending.size() <= kPieceLimit) return std::optional<std::string>(std::exchange(response.pending, {}));
  std::string piece = response.pending.substr(0, kPieceLimit);
  response.pending.erase(0, kPieceLimit);
  return std::optional<std::string>(std::move(piece));
}

void close_relay_body(UpstreamResponse& response) {
  response.body.reset();
  response.prefix.clear();
  response.pending.clear();
}

namespace {

// The addresses of a hop's host: a literal is its own (checked public by check_hop), a name is
// resolved here and must answer 1 to 128 addresses, all public.
Result<std::vector<IpAddress>> hop_addresses(const Url& url, const discovery::HostResolver& resolver) {
  std::string_view text = url.host->text;
  if (url.host->kind == HostKind::ipv6) text = text.substr(1, text.size() - 2);
  if (url.host->kind == HostKind::ipv4 || url.host->kind == HostKind::ipv6) {
    const auto literal = discovery::parse_ip_literal(text);
    if (!literal) return fail("upstream-address-refused");
    return std::vector<IpAddress>{*literal};
  }
  auto addresses = resolver.resolve(text);
  if (!addresses) return fail("upstream-dns-failed");
  if (addresses->empty() || addresses->size() > kAddressLimit ||
      !std::ranges::all_of(*addresses, discovery::is_public_address)) {
    return fail("upstream-address-refused");
  }
  return addresses;
}

bool address_before(const IpAddress& a, const IpAddress& b) {
  return std::tie(a.family, a.bytes) < std::tie(b.family, b.bytes);
}

}  // namespace

RelayClientPool::RelayClientPool(discovery::NetworkAccess network) : network_([&network] {
  if (!network.resolver) network.resolver = std::make_shared<discovery::CachingResolver>();
  return std::move(network);
}()) {}

Result<std::shared_ptr<const discovery::HttpClient>> RelayClientPool::client(const Url& url,
                                                                             std::span<const IpAddress> addresses) {
  if (!url.host || url.host->text.empty()) return fail("upstream-host-refused");
  const auto port = url.effective_port();
  if (!port) return fail("upstream-port-refused");
  RelayClientKey key{.scheme = url.scheme, .host = url.host->text, .port = *port,
                     .addresses = {addresses.begin(), addresses.end()}};
  std::ranges::sort(key.addresses, address_before);
  const auto repeats = std::ranges::unique(key.addresses);
  key.addresses.erase(repeats.begin(), repeats.end());

  std::lock_guard lock(mutex_);
  if (closed_) return fail("upstream-session-closed");
  if (const auto found = std::ranges::find(entries_, key, &decltype(entries_)::value_type::first); found != entries_.end()) {
    std::rotate(found, found + 1, entries_.end());  // now the most recently used
    return entries_.back().second;
  }
  // Built under the lock: two fetches missing the same key at once make one entry. The http
  // approval was judged for the hop already; the client connects only to the pinned addresses
  // and hands every redirect back to the pooled fetch.
  auto network = network_;
  network.resolver = std::make_shared<discovery::PinnedResolver>(key.addresses);
  auto settings = make_relay_client(key.scheme == "http", true, std::move(network)).settings();
  settings.return_redirects = true;
  // The pooled clients' own settings: no user agent, idle connections reusable 30 s, two kept
  // (one client per host, so two a host).
  settings.user_agent.clear();
  settings.idle_connection_age = std::chrono::seconds(30);
  settings.idle_connections = 2;
  network = network_;
  network.resolver = std::make_shared<discovery::PinnedResolver>(key.addresses);
  auto client = std::make_shared<const discovery::HttpClient>(std::move(settings), std::move(network));
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.emplace_back(std::move(key), client);
  return client;
}

void RelayClientPool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  entries_.clear();
}

namespace {

// The head of an opened response and its body read to the end (nothing kept of a body whose
// read fails).
Result<RelayResource> read_whole_resource(UpstreamResponse response, std::stop_token stop) {
  RelayResource resource{.status = response.status,
                         .content_type = std::move(response.content_type),
                         .final_url = response.final_url,
                         .content_range = std::move(response.content_range),
                         .retry_after = std::move(response.retry_after),
                         .body = {}};
  // One buffer for the whole body when its length is declared (within the cap, checked when it
  // was opened); a body of one piece is taken as it is.
  if (response.declared_length) resource.body.reserve(static_cast<std::size_t>(*response.declared_length));
  while (true) {
    auto piece = read_relay_body(response, stop);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    if (resource.body.empty() && resource.body.capacity() < (*piece)->size()) {
      resource.body = std::move(**piece);
    } else {
      resource.body.append(**piece);
    }
  }
  return resource;
}

// The pooled exchange: every hop checked, its host resolved here and its client taken from the
// pool for exactly that host and those addresses; redirects judged and followed by hand.
Result<RelayResource> fetch_pooled_resource(RelayClientPool& pool, const Url& url, const std::optional<std::string>& range,
                                            bool allow_http, std::stop_token stop) {
  auto deadline = exchange_deadline(range, std::chrono::steady_clock::now() + kRelayFetchBudget);
  if (!deadline) return std::unexpected(deadline.error());
  std::vector<Url> visited{url};
  if (auto checked = check_hop(url, allow_http); !checked) return std::unexpected(checked.error());
  while (true) {
    const Url hop = visited.back();
    auto addresses = hop_addresses(hop, *pool.network().resolver);
    if (!addresses) return std::unexpected(addresses.error());
    if (std::chrono::steady_clock::now() >= *deadline) return fail("upstream-timeout");
    auto client = pool.client(hop, *addresses);
    if (!client) return std::unexpected(client.error());
    auto http = send_hop(**client, hop, range, *deadline, stop);
    if (!http) return std::unexpected(http.error());
    if (http->status() < 300 || http->status() > 399) {
      auto opened = open_upstream_response(std::move(*client), std::move(*http), *deadline);
      if (!opened) return std::unexpected(opened.error());
      opened->redirects_followed = static_cast<int>(visited.size()) - 1;
      return read_whole_resource(std::move(*opened), std::move(stop));
    }
    const auto location = http->header("Location");
    if (!location) return fail("upstream-redirect-invalid");
    auto target = discovery::parse_url(*location, hop);
    if (!target || !target->host) return fail("upstream-redirect-invalid");
    if (auto judged = judge_redirect(*target, visited, allow_http, kRelayRedirectLimit); !judged) {
      return std::unexpected(judged.error());
    }
    visited.push_back(std::move(*target));
  }
}

}  // namespace

Result<RelayResource> fetch_relay_resource(const discovery::HttpClient& client, const Url& url,
                                           const std::optional<std::string>& range, std::stop_token stop) {
  // The caller keeps the client for the whole fetch: share it without owning it.
  std::shared_ptr<const discovery::HttpClient> borrowed(&client, [](const discovery::HttpClient*) {});
  auto response = fetch_relay_response(std::move(borrowed), url, range, std::chrono::steady_clock::now() + kRelayFetchBudget,
                                       stop);
  if (!response) return std::unexpected(response.error());
  return read_whole_resource(std::move(*response), std::move(stop));
}

RelayFetch stateless_relay_fetch(discovery::NetworkAccess network) {
  return [network = std::move(network)](const Url& url, const std::optional<std::string>& range, bool allow_http,
                                        std::stop_token stop) {
    const auto client = make_relay_client(allow_http, false, network);
    return fetch_relay_resource(client, url, range, std::move(stop));
  };
}

RelayFetch pooled_relay_fetch(std::shared_ptr<RelayClientPool> pool) {
  return [pool = std::move(pool)](const Url& url, const std::optional<std::string>& range, bool allow_http,
                                  std::stop_token stop) {
    return fetch_pooled_resource(*pool, url, range, allow_http, std::move(stop));
  };
}

}  // namespace zorvex::sharing::lan
