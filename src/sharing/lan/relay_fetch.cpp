#include "sharing/lan/relay_fetch.h"

#include <algorithm>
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

Result<void> judge_redirect(const Url& target, std::span<const Url> visited, bool allow_http) {
  if (visited.size() > static_cast<std::size_t>(kRelayRedirectLimit)) return fail("upstream-redirect-limit");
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
                                        std::chrono::milliseconds total_timeout) {
  auto inner = network.resolver ? network.resolver : std::make_shared<discovery::CachingResolver>();
  network.resolver = std::make_shared<StrictPublicResolver>(std::move(inner));
  discovery::HttpClientSettings settings{
      .allow_http = allow_http,
      .redirect_rule = [allow_http](const Url& target,
                                    std::span<const Url> visited) { return judge_redirect(target, visited, allow_http); },
      .keep_connections = keep_connections,
      .connect_timeout = std::chrono::seconds(5),
      .read_timeout = std::chrono::seconds(5),
      .total_timeout = total_timeout};
  return discovery::HttpClient(std::move(settings), std::move(network));
}

Result<discovery::HttpResponse> open_relay_response(const discovery::HttpClient& client, const Url& url,
                                                    const std::optional<std::string>& range, std::stop_token stop) {
  if (range && !discovery::parse_single_byte_range(*range)) return fail("range-refused");
  if (auto checked = check_hop(url, client.settings().allow_http); !checked) return std::unexpected(checked.error());
  std::vector<discovery::HttpHeader> headers{{"Accept", "*/*"}};
  if (range) headers.push_back({"Range", *range});
  auto response = client.get(url, headers, stop, std::chrono::steady_clock::now() + kRelayFetchBudget);
  if (!response) return fail(error_code(response.error()));
  if (response->status() >= 300 && response->status() <= 399) return fail("upstream-redirect-invalid");
  return std::move(*response);
}

std::string relay_read_error_code(const discovery::HttpError& error) {
  if (error.canceled) return "upstream-canceled";
  return error.error.timed_out && !error.error.detail.contains("read") ? "upstream-timeout" : "upstream-body-failed";
}

Result<RelayResource> fetch_relay_resource(const discovery::HttpClient& client, const Url& url,
                                           const std::optional<std::string>& range, std::stop_token stop) {
  auto response = open_relay_response(client, url, range, std::move(stop));
  if (!response) return std::unexpected(response.error());
  RelayResource resource;
  resource.status = response->status();
  resource.final_url = response->url();
  resource.content_type = usable_header_value(response->header("Content-Type")).value_or("application/octet-stream");
  resource.content_range = usable_header_value(response->header("Content-Range"));
  resource.retry_after = usable_header_value(response->header("Retry-After"));
  if (resource.status < 200 || resource.status > 299) return resource;
  if (const auto declared = response->content_length(); declared && *declared > kRelayBodyLimit) {
    return fail("upstream-body-too-large");
  }
  while (true) {
    auto chunk = response->read_chunk();
    if (!chunk) return fail(relay_read_error_code(chunk.error()));
    if (!*chunk) break;
    if ((*chunk)->size() > kRelayBodyLimit - resource.body.size()) return fail("upstream-body-too-large");
    resource.body.append(**chunk);
  }
  return resource;
}

Result<std::shared_ptr<const discovery::HttpClient>> RelayClientPool::client(bool allow_http) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("upstream-session-closed");
  auto& slot = clients_[allow_http ? 1 : 0];
  if (!slot) slot = std::make_shared<const discovery::HttpClient>(make_relay_client(allow_http, true, network_));
  return slot;
}

void RelayClientPool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  clients_[0].reset();
  clients_[1].reset();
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
                                  std::stop_token stop) -> Result<RelayResource> {
    auto client = pool->client(allow_http);
    if (!client) return std::unexpected(client.error());
    return fetch_relay_resource(**client, url, range, std::move(stop));
  };
}

}  // namespace zorvex::sharing::lan
