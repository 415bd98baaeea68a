/*
 * Fetches one upstream answer for a proxy session, following redirects by hand, and reads its body
 * piece by piece. archive_proxy_upstream copies the route out of the session once, then takes each
 * hop through the same sequence: authority step, address check, name resolution, authority step,
 * request, authority step. The blocking request and body reads run on the network pool, while
 * lookups run in a worker admitted by the session. fetch_archive_proxy_media is the probe built on
 * top: it asks for a leading range, collects the body chunk by chunk and checks its length and
 * signature.
 */
#include "archives/archive_playback_proxy/upstream_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "archives/archive_playback_proxy/proxy_server.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
using SessionPtr = std::shared_ptr<ArchiveProxySession>;
using Addresses = std::vector<discovery::IpAddress>;

// What one fetch copies out of the session.
struct FetchRoute {
  discovery::Url url;
  std::vector<std::string> hosts;
  std::string expected_path;
  // When set, check_hop judges addresses by this target and ignores hosts and expected_path.
  std::optional<ProviderMediaTarget> target;
  ProviderId provider = ProviderId::loc;
};

// Both the back-off question in check_hop and the Retry-After note must go through here, so that
// they use the same table.
ProviderRetryTable& retries_of(const ArchiveUpstreamAccess& access) {
  return access.retries != nullptr ? *access.retries : ProviderRetryTable::shared();
}

// A blocking job on the network pool, resumed on the caller's executor. The job is copied in.
template <class Job>
asio::awaitable<std::invoke_result_t<const Job&>> on_network(shell::Runtime& runtime, const Job& job) {
  using Value = std::invoke_result_t<const Job&>;
  // The outer coroutine stays suspended until the job ends, so the closure that owns this copy
  // outlives the coroutine started from it. An exception thrown by the job is rethrown to the
  // awaiting caller.
  auto task = [job]() -> asio::awaitable<Value> { co_return job(); };
  co_return co_await asio::co_spawn(runtime.network_executor(), task, asio::use_awaitable);
}

// Without a provider target the session's host list and path decide; with one, the target does.
// The back-off is asked only at the start of a hop, so a redirect address goes through here twice:
// once when its Location is read and again, with the back-off, when its own hop begins.
Result<void> check_hop(const ArchiveUpstreamAccess& access, const FetchRoute& route, const discovery::Url& url,
                       bool first_check_of_hop) {
  if (!route.target) return check_archive_proxy_url(url, route.hosts, route.expected_path);
  if (first_check_of_hop && retries_of(access).backing_off(route.provider)) return fail("archive-media-rate-limited");
  return provider_redirect_unverified(*route.target, url);
}

// Resolves `host` in a worker of the session, waiting at most the proxy's limit.
asio::awaitable<Result<Addresses>> resolve_in_worker(const ArchiveUpstreamAccess& access, SessionPtr session,
                                                     const std::string& host) {
  // Earlier work of the session is joined first; if that fails, no new lookup is started.
  if (auto reaped = co_await join_archive_proxy_work(session); !reaped) co_return std::unexpected(reaped.error());
  auto answer = std::make_shared<ArchiveWorkerAnswer<Result<Addresses>>>();
  auto& runtime = *access.runtime;
  auto lookup = access.network.lookup ? access.network.lookup : discovery::HostLookup(discovery::system_host_lookup);
  auto task = [&runtime, lookup, host, answer]() -> asio::awaitable<void> {
    auto job = [lookup, host] { return resolve_archive_proxy_host(host, lookup); };
    try {
      answer->send(co_await shell::run_blocking(runtime, job));
    } catch (...) {
      answer->abandon();
      throw;
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  // The refusal test and the spawn share one hold of the session lock, so the state cannot change
  // between admitting the worker and registering it.
  auto admitted = session->locked([&](ArchiveProxySessionState& state) -> Result<void> {
    if (archive_proxy_worker_refusal(state)) return fail("archive-proxy-refused", "resolution not admitted");
    spawn_archive_proxy_worker(state, executor, task());
    return {};
  });
  if (!admitted) co_return std::unexpected(admitted.error());
  auto arm = [answer](std::function<void()> wake) { answer->slot.arm(std::move(wake)); };
  if (!co_await shell::suspend_until_or(arm, kArchiveProxyWaitLimit)) co_return fail("archive-proxy-timeout", "resolution");
  // An abandoned lookup leaves no value behind and ends as a join failure, apart from the time-out
  // above and from a lookup that answered with its own error.
  auto answered = answer->slot.take();
  if (!answered || !*answered) co_return fail("archive-proxy-dns-join");
  co_return std::move(**answered);
}

// Builds a client for a single hop. It connects to the addresses just resolved instead of looking
// the name up again, so the address that was checked is the one used; a redirect to another host
// therefore needs a new client.
std::shared_ptr<const discovery::HttpClient> hop_client(const ArchiveUpstreamAccess& access, Addresses addresses) {
  discovery::HttpClientSettings settings;
  // Redirects must come back as plain answers, otherwise the client would follow them without
  // check_hop seeing the target.
  settings.return_redirects = true;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.read_timeout = std::chrono::seconds(20);
  settings.total_timeout = std::chrono::hours(24);  // callers bound the whole fetch
  discovery::NetworkAccess network;
  network.resolver = std::make_shared<discovery::PinnedResolver>(std::move(addresses));
  network.route = access.network.route;
  network.trusted_certificates_pem = access.network.trusted_certificates_pem;
  return std::make_shared<const discovery::HttpClient>(settings, network);
}

// Accepts tab and printable ASCII. Bytes from 0x80 up fail whether char is signed (negative, below
// 0x20) or unsigned (above 0x7e).
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<ArchiveUpstreamReply>> archive_proxy_upstream(const ArchiveUpstreamAccess& access, SessionPtr session,
                                                                    std::optional<ArchiveByteRange> range,
                                                                    std::function<bool()> abandoned) {
  const auto gone = [&abandoned] { return abandoned && abandoned(); };
  // The route is taken in one locked step, so every hop of this fetch is judged by the same values
  // and the lock is not held across a wait.
  auto copied = session->locked([](const ArchiveProxySessionState& state) -> Result<FetchRoute> {
    if (!state.upstream) return fail("archive-proxy-network-unavailable");
    return FetchRoute{*state.upstream, state.allowed_hosts, state.expected_path_suffix, state.provider_target,
                      state.provider};
  });
  if (!copied) co_return std::unexpected(copied.error());
  const FetchRoute route = std::move(*copied);
  // Identity encoding keeps the body's byte count equal to that of the media itself, which the
  // length checks compare against.
  std::vector<discovery::HttpHeader> headers = {{"User-Agent", std::string(kArchivePlaybackUserAgent)},
                                                {"Accept-Encoding", "identity"}};
  // Both ends are inclusive: start 0 and end 4095 ask for 4096 bytes.
  if (range) headers.push_back({"Range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
  discovery::Url current = route.url;
  for (int hop = 0;; ++hop) {
    if (auto step = co_await archive_proxy_authority_step(session); !step) co_return std::unexpected(step.error());
    if (auto checked = check_hop(access, route, current, true); !checked) co_return std::unexpected(checked.error());
    if (!current.host || current.host->text.empty()) co_return fail("archive-proxy-refused", "no host");
    if (gone()) co_return fail("archive-proxy-refused", "request ended");
    auto addresses = co_await resolve_in_worker(access, session, current.host->text);
    if (!addresses) co_return std::unexpected(addresses.error());
    // The lookup may have taken a while, so the owner is asked again before anything is sent to
    // the host.
    if (auto step = co_await archive_proxy_authority_step(session); !step) co_return std::unexpected(step.error());
    // A Commons target gets as far as name resolution, but no request is sent for it.
    if (route.target && route.provider == ProviderId::commons) co_return fail("public-archive-contact-required");
    if (gone()) co_return fail("archive-proxy-refused", "request ended");
    auto client = hop_client(access, std::move(*addresses));
    auto send = [client, current, headers]() -> Result<std::shared_ptr<discovery::HttpResponse>> {
      auto response = client->get(current, headers);
      if (!response) return fail("archive-proxy-network", response.error().error.detail);
      return std::make_shared<discovery::HttpResponse>(std::move(*response));
    };
    auto response = co_await on_network(*access.runtime, send);
    if (!response) co_return std::unexpected(response.error());
    if (auto step = co_await archive_proxy_authority_step(session); !step) co_return std::unexpected(step.error());
    const auto status = (*response)->status();
    if (status >= 300 && status <= 399) {
      // Hops count from 0, so with a limit of 5 the redirects answered by hops 0 to 4 are followed
      // and one answered by hop 5 fails: six requests at most.
      if (hop == kArchiveProxyRedirectLimit) co_return fail("archive-proxy-redirect-limit");
      const auto location = (*response)->header("location");
      if (!location || !is_visible_text(*location)) co_return fail("archive-proxy-url-refused", "location");
      // A relative Location is resolved against the address of the current hop, not the first one.
      auto next = discovery::parse_url(*location, current);
      if (!next) co_return fail("archive-proxy-url-refused", std::string(*location));
      if (auto checked = check_hop(access, route, *next, false); !checked) co_return std::unexpected(checked.error());
      current = std::move(*next);
      continue;
    }
    // The wait is recorded for later hops to this provider; the 429 or 503 itself still goes back
    // to the caller as the answer.
    if (route.target && (status == 429 || status == 503)) {
      const auto retry_after = (*response)->header("retry-after");
      retries_of(access).note_retry_after(route.provider, retry_after);
    }
    // Braces evaluate left to right, so the headers are read before the response is moved away.
    co_return ArchiveUpstreamReply{{status, (*response)->headers()}, std::move(*response)};
  }
}

asio::awaitable<Result<std::optional<std::string>>> read_archive_upstream_chunk(const ArchiveUpstreamAccess& access,
                                                                               const ArchiveUpstreamReply& reply) {
  // The job holds its own share of the response, which keeps it alive during the blocking read.
  auto response = reply.response;
  auto read = [response]() -> Result<std::optional<std::string>> {
    auto chunk = response->read_chunk();
    if (chunk) return std::move(*chunk);
    return fail(chunk.error().error.timed_out ? "archive-proxy-read-timeout" : "archive-proxy-network");
  };
  co_return co_await on_network(*access.runtime, read);
}

asio::awaitable<Result<void>> fetch_archive_proxy_media(const ArchiveUpstreamAccess& access, SessionPtr session) {
  struct Media {
    std::uint64_t size;
    std::string_view type;
  };
  auto media = session->locked([](const ArchiveProxySessionState& s) { return Media{s.expected_size, s.media_type}; });
  if (!media) co_return std::unexpected(media.error());
  const auto range = archive_probe_range(media->size);
  auto reply = co_await archive_proxy_upstream(access, session, range);
  if (!reply) co_return std::unexpected(reply.error());
  // The head is checked before any body byte is read, and the length it yields bounds the loop
  // below.
  auto length = check_archive_media_reply(reply->head, range, media->size, media->type);
  if (!length) co_return std::unexpected(length.error());
  std::string body;
  body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    auto chunk = co_await read_archive_upstream_chunk(access, *reply);
    // A read time-out also ends as a network failure here; its own code survives as the detail.
    if (!chunk) co_return fail("archive-proxy-network", chunk.error().code);
    if (!*chunk) break;
    // Tested before appending, so the buffer never grows past the agreed length. A body that stops
    // short leaves the loop normally and is judged by the signature check, which is given the
    // expected length.
    if (body.size() + (*chunk)->size() > *length) co_return fail("archive-media-size-changed");
    body += **chunk;
  }
  if (auto signature = check_archive_probe_signature(body, *length, media->type); !signature) co_return signature;
  co_return co_await archive_proxy_authority_step(session);
}

#pragma GCC diagnostic pop

}  // namespace zorvex::archives
