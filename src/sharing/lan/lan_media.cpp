#include "sharing/lan/lan_media.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/text_scan.h"
#include "sharing/lan/hls_manifest_rewriter.h"
#include "sharing/lan/lan_playlist_check.h"
#include "sharing/lan/lan_routes.h"
#include "sharing/lan/lan_token.h"
#include "sharing/lan/relay_checks.h"
#include "sharing/lan/relay_fetch.h"

namespace zorvex::sharing::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Upstream = std::shared_ptr<UpstreamResponse>;

// The result of a blocking job on the network pool, handed to a task that waits for it on its own
// executor (a strand): the job stores it and then cancels the waiter's timer there.
template <class Value>
struct NetworkResult {
  explicit NetworkResult(asio::any_io_executor on) : timer(std::move(on), asio::steady_timer::time_point::max()) {}
  std::mutex mutex;
  std::optional<Value> result;  // guarded by mutex
  asio::steady_timer timer;     // on the waiter's executor only
};

// Starts the blocking `job` on the network pool; the waiter's executor is the caller's.
template <class Job>
auto start_network_job(asio::any_io_executor network, asio::any_io_executor waiter, std::stop_token stop, Job job) {
  using Value = std::invoke_result_t<Job&, std::stop_token>;
  auto shared = std::make_shared<NetworkResult<Value>>(std::move(waiter));
  asio::post(network, [shared, stop = std::move(stop), job = std::move(job)]() mutable {
    auto value = job(stop);
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(value));
    }
    asio::post(shared->timer.get_executor(), [shared] { shared->timer.cancel(); });
  });
  return shared;
}

// Waits for a started job; when the caller is cancelled first (its lease ended, the viewer left)
// it returns none at once and triggers `stop`, which ends the request the job is waiting on.
template <class Value>
asio::awaitable<std::optional<Value>> await_network_job(std::shared_ptr<NetworkResult<Value>> shared, std::stop_source stop) {
  while (true) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) break;
    }
    auto [error] = co_await shared->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(shared->mutex);
    if (!shared->result && error) {
      stop.request_stop();
      co_return std::nullopt;
    }
  }
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->result);
}

// Runs the blocking `job` on the network pool and resumes on the caller's executor with its
// result, or none when the caller is cancelled first.
template <class Job>
asio::awaitable<std::optional<std::invoke_result_t<Job&, std::stop_token>>> await_network(asio::any_io_executor network,
                                                                                            std::stop_source stop, Job job) {
  auto shared = start_network_job(std::move(network), co_await asio::this_coro::executor, stop.get_token(), std::move(job));
  auto result = co_await await_network_job(std::move(shared), std::move(stop));
  co_return result;
}

// A relayed body read from the network pool one piece ahead of the writer, so reading the next
// piece overlaps writing this one (two pieces of at most 64 KiB in memory per transfer).
class RelayedBody final : public StreamedBody {
 public:
  RelayedBody(asio::any_io_executor network, std::stop_source stop, Upstream response)
      : network_(std::move(network)), stop_(std::move(stop)), response_(std::move(response)) {}
  ~RelayedBody() override { stop_.request_stop(); }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    const auto here = co_await asio::this_coro::executor;
    if (!ahead_) ahead_ = start(here);
    auto piece = co_await await_network_job(std::exchange(ahead_, nullptr), stop_);
    if (!piece) co_return fail("upstream-canceled");
    if (*piece && **piece) ahead_ = start(here);
    co_return std::move(*piece);
  }

 private:
  using Piece = Result<std::optional<std::string>>;
  std::shared_ptr<NetworkResult<Piece>> start(asio::any_io_executor here) {
    auto job = [response = response_](std::stop_token token) { return read_relay_body(*response, token); };
    return start_network_job(network_, std::move(here), stop_.get_token(), std::move(job));
  }

  asio::any_io_executor network_;
  std::stop_source stop_;
  Upstream response_;
  std::shared_ptr<NetworkResult<Piece>> ahead_;  // the read in flight, if any
};

// A header value passed to a viewer: at most 256 bytes, all printable ASCII (no TAB).
std::optional<std::string> printable_value(const std::optional<std::string>& value) {
  if (!value || value->size() > 256) return std::nullopt;
  if (!std::ranges::all_of(*value, [](char c) { return c >= 0x20 && c <= 0x7E; })) return std::nullopt;
  return value;
}

bool partial(const UpstreamResponse& response) { return response.status == 206 || response.content_range.has_value(); }

LanResponse retry_later(std::uint16_t status, std::string_view code) {
  auto refused = lan_error_response(status, code);
  refused.headers.emplace_back("Retry-After", "1");
  return refused;
}

struct Admitted {
  std::string upstream;
  ConsumerLease lease;
};

// The request's admission under the state lock: the viewer may fetch this resource now, and a
// media lease is free.
std::variant<LanResponse, Admitted> admit_media(LanServerState& state, std::string_view cookie, const MediaPath& path) {
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  prune_lan_state(state, t, now);
  auto upstream = t.host.authorize_viewer(cookie, path.revision, path.resource_id, now);
  if (!upstream) return lan_error_response(401, "resource-unauthorized");
  auto lease = state.registry.check(cookie, LeaseKind::Media, path.revision);
  if (!lease) {
    const auto& code = lease.error().code;
    if (code == "consumer-media-limit" || code == "consumer-total-media-limit") return retry_later(429, "viewer-request-limit");
    return lan_error_response(401, "resource-unauthorized");
  }
  return Admitted{std::move(*upstream), std::move(*lease)};
}

// One upstream fetch on the network pool, raced against the lease: none when the lease ended
// first.
asio::awaitable<std::optional<Result<Upstream>>> fetch_under_lease(LanServerState& state, const ConsumerLease& lease,
                                                                   std::stop_source stop, discovery::Url url,
                                                                   std::optional<std::string> range,
                                                                   MonoClock::time_point deadline, int redirects) {
  auto job = [url = std::move(url), range = std::move(range), deadline, redirects, allow_http = state.allow_http,
              access = state.upstream.access](std::stop_token token) -> Result<Upstream> {
    auto followed = std::make_shared<std::atomic<int>>(0);
    auto client = std::make_shared<const discovery::HttpClient>(
        make_relay_client(allow_http, false, access, kRelayFetchBudget, redirects, followed));
    auto response = fetch_relay_response(std::move(client), url, range, deadline, token, followed);
    if (!response) return std::unexpected(response.error());
    return std::make_shared<UpstreamResponse>(std::move(*response));
  };
  auto outcome = co_await (await_network(state.upstream.network, stop, std::move(job)) || lan_lease_ended(lease));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  co_return std::move(*std::get<0>(outcome));
}

enum class WholeBody { Read, TooLarge, Failed };

// The playlist's whole body on the network pool, at most the rewriter's input limit.
asio::awaitable<std::optional<std::pair<WholeBody, std::string>>> read_playlist_under_lease(
    LanServerState& state, const ConsumerLease& lease, std::stop_source stop, Upstream response) {
  auto job = [response](std::stop_token token) -> std::pair<WholeBody, std::string> {
    std::string text;
    while (true) {
      auto piece = read_relay_body(*response, token);
      if (!piece) return {WholeBody::Failed, {}};
      if (!*piece) return {WholeBody::Read, std::move(text)};
      if ((*piece)->size() > kManifestInputLimit - text.size()) {
        close_relay_body(*response);
        return {WholeBody::TooLarge, {}};
      }
      text += **piece;
    }
  };
  auto outcome = co_await (await_network(state.upstream.network, stop, std::move(job)) || lan_lease_ended(lease));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  co_return std::move(*std::get<0>(outcome));
}

// The rewrite and admission of a playlist's addresses, all or nothing, under the state lock.
LanResponse rewrite_playlist(LanServerState& state, std::string_view cookie, const MediaPath& path,
                             const ConsumerLease& lease, const std::string& text, const discovery::Url& base) {
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  if (!lan_lease_is_current(lease)) return lan_error_response(401, "resource-unauthorized");
  if (!t.host.authorize_viewer(cookie, path.revision, path.resource_id, now)) {
    return lan_error_response(401, "resource-unauthorized");
  }
  std::unordered_map<std::string, std::string> fresh;
  auto target = [&](const discovery::Url& upstream) {
    return prepare_relay_target(t.upstream_tokens, fresh, path.revision, state.allow_http, upstream);
  };
  auto rewritten = rewrite_manifest_uris(text, base, target);
  if (!rewritten) return lan_error_response(502, "manifest-rewrite-refused");
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(fresh.size());
  for (const auto& [upstream, id] : fresh) entries.emplace_back(id, upstream);
  if (!t.host.admit(path.revision, std::move(entries))) return lan_error_response(502, "manifest-rewrite-refused");
  t.upstream_tokens.merge(fresh);
  LanResponse response;
  response.content_type = "application/vnd.apple.mpegurl";
  response.body = std::move(*rewritten);
  return response;
}

}  // namespace

Result<std::string> prepare_relay_target(const std::unordered_map<std::string, std::string>& known,
                                         std::unordered_map<std::string, std::string>& fresh, std::uint64_t revision,
                                         bool allow_http, const discovery::Url& upstream) {
  if (upstream.scheme == "http" && !allow_http) return fail("upstream-http-denied");
  auto key = upstream.href();
  if (key.size() > kTargetKeyLimit) return fail("manifest-target-large");
  const std::string* token = nullptr;
  if (const auto found = known.find(key); found != known.end()) token = &found->second;
  if (const auto found = fresh.find(key); !token && found != fresh.end()) token = &found->second;
  if (!token) {
    if (known.size() + fresh.size() >= kAdmittedResourceLimit) return fail("resource-limit");
    auto drawn = lan_random_token();
    if (!drawn) return fail("lan-entropy-unavailable");
    token = &fresh.emplace(std::move(key), std::move(*drawn)).first->second;
  }
  return "/media/" + std::to_string(revision) + "/" + *token;
}

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<LanResponse> relay_lan_media(const LanRequest& request, LanServerState& state, std::string cookie) {
  const auto path = parse_media_path(request.target);
  if (!path) co_return lan_error_response(404, "resource-not-admitted");
  auto admission = admit_media(state, cookie, *path);
  if (auto* refusal = std::get_if<LanResponse>(&admission)) co_return std::move(*refusal);
  auto& admitted = std::get<Admitted>(admission);
  const auto url = discovery::parse_url(admitted.upstream);
  if (!url) co_return lan_error_response(502, "resource-invalid");

  std::stop_source stop;
  const auto deadline = MonoClock::now() + kRelayFetchBudget;
  auto fetched = co_await fetch_under_lease(state, admitted.lease, stop, *url, request.range, deadline, kRelayRedirectLimit);
  if (!fetched) co_return lan_error_response(401, "resource-unauthorized");
  if (!*fetched) co_return lan_error_response(502, "upstream-unavailable");
  Upstream upstream = std::move(**fetched);

  // A playlist answered in part is asked for again whole, from where it really came from.
  if (upstream->is_playlist && partial(*upstream)) {
    close_relay_body(*upstream);
    const int left = std::max(0, kRelayRedirectLimit - upstream->redirects_followed);
    auto again = co_await fetch_under_lease(state, admitted.lease, stop, upstream->final_url, std::nullopt, deadline, left);
    if (!again) co_return lan_error_response(401, "resource-unauthorized");
    if (!*again) co_return lan_error_response(502, "upstream-unavailable");
    upstream = std::move(**again);
    if (partial(*upstream)) co_return lan_error_response(502, "partial-manifest-unsupported");
    if (upstream->status < 400 && !upstream->is_playlist) co_return lan_error_response(502, "canonical-manifest-invalid");
  }

  if (upstream->status >= 400) {
    auto failed = lan_error_response(upstream->status, "upstream-request-failed");
    if (auto retry = printable_value(upstream->retry_after)) failed.headers.emplace_back("Retry-After", std::move(*retry));
    co_return failed;
  }
  const auto content_range = printable_value(upstream->content_range);
  const auto content_type = printable_value(upstream->content_type).value_or("application/octet-stream");

  if (upstream->is_playlist) {
    if (partial(*upstream)) co_return lan_error_response(502, "partial-manifest-unsupported");
    auto reservation = ManifestBudget::try_reserve(state.manifest_budget);
    if (!reservation) co_return retry_later(503, "manifest-budget-unavailable");
    auto body = co_await read_playlist_under_lease(state, admitted.lease, stop, upstream);
    if (!body) co_return lan_error_response(401, "resource-unauthorized");
    if (body->first != WholeBody::Read) co_return lan_error_response(502, "manifest-invalid-or-large");
    if (!discovery::is_valid_utf8(body->second)) co_return lan_error_response(502, "manifest-invalid");
    if (!check_lan_playlist_features(body->second)) co_return lan_error_response(502, "manifest-feature-unsupported");
    auto response = rewrite_playlist(state, cookie, *path, admitted.lease, body->second, upstream->final_url);
    if (response.status == 200) {
      response.status = upstream->status;
      response.lease.emplace(std::move(admitted.lease));
      response.hold = std::move(reservation);
    }
    co_return response;
  }

  if (!lan_lease_is_current(admitted.lease)) co_return lan_error_response(401, "resource-unauthorized");
  LanResponse response;
  response.status = upstream->status;
  response.content_type = content_type;
  if (content_range) response.headers.emplace_back("Content-Range", *content_range);
  response.stream = std::make_shared<RelayedBody>(state.upstream.network, stop, std::move(upstream));
  response.lease.emplace(std::move(admitted.lease));
  co_return response;
}
#pragma GCC diagnostic pop

std::shared_ptr<void> ManifestBudget::try_reserve(const std::shared_ptr<ManifestBudget>& budget) {
  auto free = budget->free_.load();
  do {
    if (free < kReservation) return nullptr;
  } while (!budget->free_.compare_exchange_weak(free, free - kReservation));
  return std::shared_ptr<void>(static_cast<void*>(budget.get()), [budget](void*) { budget->free_ += kReservation; });
}

}  // namespace zorvex::sharing::lan
