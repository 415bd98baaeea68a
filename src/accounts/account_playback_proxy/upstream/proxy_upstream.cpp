/*
 * Fetches media from an upstream server for a proxy session, following redirects itself and
 * checking each target. `fetch_upstream_with_retries` runs `fetch_upstream`, repeats it after a
 * stall or a 503, and renews the session's authority after a busy wait; `read_upstream_chunk` then
 * reads the body piece by piece. Name lookups run on the blocking executor, requests and reads on
 * the network one. The session's lock is taken for short checks and released before a wait, so the
 * session is checked again afterwards.
 */
#include "accounts/account_playback_proxy/upstream/proxy_upstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "accounts/account_playback_proxy/proxy_protocol.h"
#include "accounts/account_playback_proxy/proxy_resources.h"
#include "accounts/account_playback_proxy/proxy_trace.h"
#include "accounts/account_playback_proxy/timing.h"
#include "common/poisonable.h"
#include "discovery/ip_address.h"
#include "discovery/name_resolution.h"
#include "shell/runtime_tasks.h"
#include "shell/task_end.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::accounts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A host with more addresses than this is refused, not cut down to the limit.
constexpr std::size_t kResolvedLimit = 128;
constexpr std::size_t kLocationLimit = 16384;
// Caps the connect phase alone; a nearer deadline lowers it, so 2 s left gives 2 s and 30 s left
// gives 5 s.
constexpr std::chrono::seconds kConnectLimit{5};

// Runs a blocking `work` on `executor` and resumes the caller on its own executor. Work is taken
// by reference and copied here: g++ 12 may destroy a temporary twice in a co_await expression.
template <class Work>
asio::awaitable<std::invoke_result_t<const Work&>> run_on(asio::any_io_executor executor, const Work& work) {
  using Value = std::invoke_result_t<const Work&>;
  // `job` is a named local, so it stays alive in this frame until the awaited work is done. An
  // exception from `work` is rethrown in the caller.
  auto job = [work]() -> asio::awaitable<Value> { co_return work(); };
  co_return co_await asio::co_spawn(executor, job, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  // The tuple form returns the timer's error instead of throwing it, and the result is dropped.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

double milliseconds_since(ProxyClock::time_point since) {
  return std::chrono::duration<double, std::milli>(ProxyClock::now() - since).count();
}

bool expired(const ProxySession& session, ProxyClock::time_point now) { return !proxy_session_live(session, now); }

using AuthoritySlot = shell::JobResultSlot<std::optional<Result<void>>>;  // absent: the task was lost

// One background check: its outcome goes into `slot`; a check that throws is a lost task.
void spawn_authority_task(const asio::any_io_executor& io, ProxyAuthority authority, bool paid,
                          std::shared_ptr<AuthoritySlot> slot, std::shared_ptr<shell::TaskEnd> end) {
  // The trace gets the check's own error code, while the waiter sees the single code
  // "account-proxy-revoked".
  auto task = [authority = std::move(authority), paid, slot]() -> asio::awaitable<void> {
    // No conditional around the co_await: g++ 12 destroys such a temporary twice.
    Result<void> checked;
    // With no callable set, `checked` keeps its default, which is success.
    if (authority) checked = co_await authority();
    if (!checked) {
      trace_account_playback_error(paid, AuthorityPhase::callback, checked.error().code);
      slot->finish(Result<void>(fail("account-proxy-revoked")));
    } else {
      slot->finish(Result<void>{});
    }
  };
  // Runs when the check ends, normally or by an exception. It holds `slot` and `end` itself, so
  // both outlive a caller that gave up waiting, and marking `end` lets `start_authority` free the
  // task's place.
  asio::co_spawn(io, std::move(task), [slot, end](std::exception_ptr failure) {
    if (failure) slot->finish(std::nullopt);
    end->finish(failure != nullptr);
  });
}

// Steps 1 to 6 of the authority step under the lock: a recent confirmation, or a new task.
Result<std::shared_ptr<AuthoritySlot>> start_authority(const UpstreamContext& context, ProxySession& session,
                                                      bool allow_recent, bool& paid) {
  // Set before the first refusal, so the caller has it for its trace line. Generation 0 is a free
  // channel.
  paid = session.generation != 0;
  // A caller that insists on a new check is served for progressive sessions alone.
  if (!allow_recent && !session.progressive) return fail("account-proxy-state");
  const auto now = ProxyClock::now();
  if (expired(session, now)) return fail("account-proxy-expired");
  // Whole seconds are cut off, so a confirmation 1.9 s old counts as 1 and is recent, while one
  // 2.0 s old needs a new check. The null slot returned with success tells the caller there is
  // nothing to wait for.
  if (allow_recent && session.authority_confirmed_at && whole_seconds_since(*session.authority_confirmed_at, now) <= 1) {
    session.last_activity = now;
    return std::shared_ptr<AuthoritySlot>();
  }
  // Ended tasks are dropped before counting. A check whose caller timed out still runs and still
  // holds a place, so with 16 running the next one is refused.
  std::erase_if(session.authority_tasks, [](const auto& task) { return task->ended(); });
  if (session.authority_tasks.size() >= kProxyAuthorityTasks) return fail("account-proxy-authority-limit");
  auto slot = std::make_shared<AuthoritySlot>();
  auto end = std::make_shared<shell::TaskEnd>();
  session.authority_tasks.push_back(end);
  spawn_authority_task(context.io, session.authority, paid, slot, std::move(end));
  return slot;
}

}  // namespace

// Works in three steps: decide under the lock whether a check is needed, wait for it unlocked,
// then lock again and store the confirmation. A failed, lost or timed-out check leaves the stored
// times as they were.
asio::awaitable<Result<void>> acquire_upstream_authority(const UpstreamContext& context,
                                                         const SharedProxySession& session, bool allow_recent,
                                                         std::optional<std::chrono::milliseconds> limit) {
  bool paid = false;
  Result<std::shared_ptr<AuthoritySlot>> started = fail("account-proxy-state");
  {
    // The inner scope ends the lock before the wait below; `started` is declared outside it to
    // carry the answer out.
    auto guard = session->lock();
    if (!guard) co_return fail("account-proxy-state");
    started = start_authority(context, **guard, allow_recent, paid);
  }
  if (!started) co_return std::unexpected(started.error());
  if (!*started) co_return Result<void>{};
  auto slot = *started;
  auto arm = [slot](std::function<void()> wake) { slot->arm(std::move(wake)); };
  if (limit) {
    // Giving up does not stop the check. It finishes into the shared slot, but this caller no
    // longer reads it and so records no confirmation.
    if (!co_await shell::suspend_until_or(arm, *limit)) co_return fail("account-proxy-timeout");
  } else {
    co_await shell::suspend_until(arm);
  }
  std::optional<Result<void>> outcome;
  {
    std::lock_guard lock(slot->mutex);
    outcome = std::move(*slot->result);
  }
  // An absent outcome means the check threw. The trace names the lost task, while the caller gets
  // the same code as for a refusal.
  if (!outcome) {
    trace_account_playback_error(paid, AuthorityPhase::task, "account-authority-task-lost");
    co_return fail("account-proxy-revoked");
  }
  if (!*outcome) co_return std::move(*outcome);
  // Time has passed without the lock, so the mode and the expiry are tested again: a session that
  // ran out during the wait fails even though its check succeeded.
  auto guard = session->lock();
  if (!guard) co_return fail("account-proxy-state");
  ProxySession& state = **guard;
  if (!allow_recent && !state.progressive) co_return fail("account-proxy-state");
  const auto now = ProxyClock::now();
  if (expired(state, now)) co_return fail("account-proxy-expired");
  // Renews the idle lease. `created_at` is left alone, so the 24-hour limit still ends the
  // session.
  state.last_activity = now;
  state.authority_confirmed_at = now;
  co_return Result<void>{};
}

// Tests the session without renewing it: neither the last activity nor the authority time changes.
// A session that is not progressive fails here too.
Result<void> check_proxy_session_live(const SharedProxySession& session) {
  auto guard = session->lock();
  if (!guard || !(*guard)->progressive) return fail("account-proxy-state");
  if (expired(**guard, ProxyClock::now())) return fail("account-proxy-expired");
  return {};
}

Error upstream_body_failure(const discovery::HttpError& error, std::string_view kind) {
  // A timeout shows either as the client's flag or as an ETIMEDOUT among the causes; both make the
  // trace say "read-timeout" instead of "network".
  const bool timeout = error.error.timed_out || std::ranges::any_of(error.error.causes, [](const auto& cause) {
                         return cause.kind == discovery::ErrorCause::Kind::io_error && cause.code == ETIMEDOUT;
                       });
  // The first I/O cause is the one printed; without one the line says "None".
  std::string io = "None";
  for (const auto& cause : error.error.causes) {
    if (cause.kind != discovery::ErrorCause::Kind::io_error) continue;
    io = "Some(" + std::string(std::strerror(cause.code)) + ")";
    break;
  }
  std::fprintf(stderr, "[Zorv relay] body_failure timeout=%s body=true connect=%s io=%s\n", timeout ? "true" : "false",
               error.error.while_connecting ? "true" : "false", io.c_str());
  trace_relay_failure(kind, "network", timeout, true, true);
  // The returned code is the same for timeouts and other failures, so callers cannot tell them
  // apart by it.
  return Error{"account-proxy-network-failed", error.error.detail};
}

namespace {

// The host's addresses for `port`: the cache's successful entry, else the system's answer
// (stored when it has addresses); every one must be public, at most 128.
Result<std::vector<discovery::IpAddress>> resolve_upstream_host(const discovery::NetworkAccess& access,
                                                                const std::string& host) {
  Result<std::vector<discovery::IpAddress>> resolved = fail("account-proxy-network-failed");
  std::string key = host;
  // Lowers ASCII letters by hand, independent of the locale, so spellings that differ in case
  // share one cache entry.
  std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::string_view literal = key;
  // The parser gets an IPv6 literal without its brackets; `key` keeps them.
  if (literal.size() >= 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
  // A literal needs no lookup but still goes through the public-address test below.
  if (const auto address = discovery::parse_ip_literal(literal)) {
    resolved = std::vector{*address};
  } else if (access.resolver) {
    resolved = access.resolver->resolve(key);
  } else {
    auto& cache = discovery::DnsCache::shared();
    const auto hit = cache.lookup(key, discovery::DnsCache::Clock::now());
    // An entry without addresses is passed over, and the system is asked again.
    if (hit && hit->addresses) {
      resolved = *hit->addresses;
    } else {
      resolved = discovery::system_host_lookup(key);
      if (resolved && !resolved->empty()) cache.insert(key, discovery::DnsCache::Clock::now(), *resolved);
    }
  }
  if (!resolved || resolved->empty()) return fail("account-proxy-network-failed", "name resolution");
  // One non-public address refuses the whole host, because the full list is handed to the client,
  // which may connect to any of them. 128 addresses pass and 129 are refused.
  if (resolved->size() > kResolvedLimit || !std::ranges::all_of(*resolved, discovery::is_public_address)) {
    return fail("account-proxy-source-refused", "resolved address");
  }
  return resolved;
}

// What one hop's request answered: a response head, or the client's failure.
struct HopAnswer {
  // Null when the request failed; `error` has meaning in that case alone.
  std::shared_ptr<discovery::HttpResponse> response;
  discovery::HttpError error;
};

bool printable_or_tab(std::string_view text) {
  // Bytes from 0x80 up fail whether `char` is signed (negative) or unsigned (above 0x7E); line
  // breaks and 0x7F fail as well.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A relative Location is resolved against the address that sent it. A missing, overlong,
// unprintable or unparsable value gives the same refusal; whether the target is allowed is left to
// the caller.
Result<discovery::Url> redirect_location(const discovery::HttpResponse& response, const discovery::Url& current) {
  const auto location = response.header("Location");
  if (!location || location->size() > kLocationLimit || !printable_or_tab(*location)) {
    return fail("account-proxy-redirect-refused");
  }
  auto target = discovery::parse_url(*location, current);
  if (!target) return fail("account-proxy-redirect-refused");
  return target;
}

// Copies the value so the result owns its text, and keeps an absent header distinct from an empty
// one.
std::optional<std::string> header_text(const discovery::HttpResponse& response, std::string_view name) {
  const auto value = response.header(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// A hop's connect time, filled by the client's connection hook (first value only).
using ConnectSlot = Poisonable<std::optional<double>>;

// The hook shares ownership of the slot, so it may be called from the network executor without
// depending on the coroutine's frame.
std::function<void(double)> connect_timer(const std::shared_ptr<ConnectSlot>& slot) {
  return [slot](double ms) {
    if (auto value = slot->lock(); value && !**value) **value = ms;
  };
}

// Empty when no connection was reported, the request is untracked or the lock is poisoned.
std::optional<double> connect_time(ConnectSlot& slot) {
  auto value = slot.lock();
  return value ? **value : std::nullopt;
}

// One run over the hops.
asio::awaitable<Result<UpstreamResponse>> fetch_upstream(const UpstreamContext& context, const UpstreamRequest& request) {
  // One matching origin is enough; an empty list admits nothing.
  const bool admitted = std::ranges::any_of(request.allowed_origins, [&](const std::string& origin) {
    return check_proxy_source_url(request.url, origin).has_value();
  });
  if (!admitted) co_return fail("account-proxy-source-refused");
  // Redirects are measured against the first origin, even when another one admitted the address.
  const std::string source_origin = request.allowed_origins.empty() ? std::string() : request.allowed_origins.front();
  discovery::Url current = request.url;
  // The bound is inclusive: a limit of N redirects allows N + 1 requests.
  for (std::size_t hop = 0; hop <= kUpstreamRedirectLimit; ++hop) {
    if (hop > 0) {
      if (auto allowed = check_proxy_redirect(current, source_origin); !allowed) co_return std::unexpected(allowed.error());
    }
    const auto port = current.effective_port();
    if (!current.host || current.host->text.empty() || !port) co_return fail("account-proxy-source-refused");
    const auto resolving = ProxyClock::now();
    // Copies the host and the access settings, since the lookup runs on another executor.
    const auto resolve = [access = context.network_access, host = current.host->text] {
      return resolve_upstream_host(access, host);
    };
    auto addresses = co_await run_on(context.blocking, resolve);
    if (!addresses) co_return std::unexpected(addresses.error());
    const double dns_ms = milliseconds_since(resolving);
    // The lookup is given no deadline, so the time is read again once it returns.
    const auto now = ProxyClock::now();
    if (now >= request.deadline) co_return fail("account-proxy-timeout");
    // Rounded up, so that 0.4 ms left becomes 1 ms and not a zero limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - now);
    // The stall watch covers a primary request after at least one redirect. The first hop may use
    // the whole deadline.
    const bool watch_stall = request.is_primary && hop >= 1;
    const auto stall_at = now + kUpstreamStall;
    const auto head_deadline = watch_stall ? std::min(stall_at, request.deadline) : request.deadline;
    const auto connect_slot = std::make_shared<ConnectSlot>("account-timing-connect-lock");
    // `context` may be captured by reference because this coroutine waits for the work to end. An
    // untracked request passes an empty hook.
    const auto send = [&context, addresses = std::move(*addresses), url = current, range = request.range, left,
                       head_deadline, timed = request.tracked ? connect_timer(connect_slot) : nullptr]() -> HopAnswer {
      // Redirects must come back as ordinary answers, because the loop checks each target before
      // it connects.
      discovery::HttpClientSettings settings{.allow_http = true,
                                             .refuse_redirects = true,
                                             .return_redirects = true,
                                             .connect_timeout = std::min<std::chrono::milliseconds>(left, kConnectLimit),
                                             .read_timeout = left,
                                             .total_timeout = left,
                                             .on_connected = timed};
      try {
        // Pinning makes the client connect to the addresses that were just checked; a second
        // lookup could give others.
        const discovery::HttpClient client(
            settings, discovery::NetworkAccess{std::make_shared<discovery::PinnedResolver>(addresses),
                                               context.network_access.route,
                                               context.network_access.trusted_certificates_pem});
        std::vector<discovery::HttpHeader> headers;
        if (range) headers.push_back({"Range", *range});
        auto answer = client.get(url, headers, context.stop, head_deadline);
        if (!answer) return HopAnswer{nullptr, std::move(answer.error())};
        return HopAnswer{std::make_shared<discovery::HttpResponse>(std::move(*answer)), {}};
      } catch (...) {
        // An exception becomes a failed answer, so the hop is still timed and the deadline still
        // tested below.
        return HopAnswer{nullptr, discovery::HttpError{.error = {.detail = "client"}}};
      }
    };
    const auto sent = ProxyClock::now();
    HopAnswer answer = co_await run_on(context.network, send);
    // Counts as a stall when the stall limit was the nearer one. If the request's deadline came
    // first, the missing head is a plain timeout.
    const bool stalled = !answer.response && answer.error.head_deadline_passed && watch_stall &&
                         stall_at < request.deadline;
    const std::uint16_t status = answer.response ? answer.response->status() : 0;
    const std::optional<double> connect_ms = connect_time(*connect_slot);
    // Recorded before any outcome returns, so a failed hop appears too, with status 0. The server
    // wait is the whole time less the connect time, at least 0: 120 ms with 45 ms to connect gives
    // 75, and 120 when no connect time is known.
    timing_add_hop(request.tracked, request.generation,
                   ProxyConnectTiming{.dns_ms = dns_ms,
                                      .connect_ms = connect_ms,
                                      .server_wait_ms = std::max(0.0, milliseconds_since(sent) - connect_ms.value_or(0)),
                                      .https = current.scheme == "https",
                                      .status = status});
    if (stalled) co_return fail("account-proxy-stream-server-stalled");
    if (!answer.response) {
      // Past the deadline, any failure is reported as a timeout, whatever the client said.
      if (answer.error.head_deadline_passed || ProxyClock::now() >= request.deadline) {
        co_return fail("account-proxy-timeout");
      }
      co_return fail("account-proxy-network-failed", answer.error.error.detail);
    }
    const discovery::HttpResponse& response = *answer.response;
    if (status >= 300 && status <= 399) {
      // The last permitted request may not redirect again.
      if (hop == kUpstreamRedirectLimit) co_return fail("account-proxy-redirect-refused");
      auto target = redirect_location(response, current);
      if (!target) co_return std::unexpected(target.error());
      // Compared with the source origin, not the previous hop, so a chain cannot drift away step
      // by step.
      if (auto allowed = check_proxy_redirect(*target, source_origin); !allowed) {
        co_return std::unexpected(allowed.error());
      }
      current = std::move(*target);
      continue;
    }
    if (status == 200 || status == 206) {
      UpstreamResponse upstream{.status = status,
                                .final_url = current,
                                .content_type = header_text(response, "Content-Type"),
                                .content_range = header_text(response, "Content-Range"),
                                .content_length = response.content_length()};
      // Moved last, because `response` refers to the object behind this pointer while the fields
      // above are read.
      upstream.body = std::move(answer.response);
      co_return upstream;
    }
    trace_upstream_refused(status);
    // The retry loop tells 503 from the other statuses by the code made here.
    co_return fail(upstream_status_code(status));
  }
  co_return fail("account-proxy-redirect-refused");
}

}  // namespace

asio::awaitable<Result<UpstreamResponse>> fetch_upstream_with_retries(const UpstreamContext& context,
                                                                      const SharedProxySession& session,
                                                                      const UpstreamRequest& request) {
  // Counts waits after a 503; the second run after a stall is not included.
  std::uint64_t busy_retries = 0;
  for (;;) {
    if (ProxyClock::now() >= request.deadline) co_return fail("account-proxy-timeout");
    // Drops the hops of the previous attempt. A second run after a stall does not clear them, so
    // the record then shows both runs.
    timing_clear_hops(request.tracked, request.generation);
    auto attempt = co_await fetch_upstream(context, request);
    // A stall earns one immediate run from the original address. A second stall becomes a timeout,
    // so the stall code does not reach callers.
    if (!attempt && attempt.error().code == "account-proxy-stream-server-stalled") {
      timing_fresh_run(request.tracked, request.generation);
      attempt = co_await fetch_upstream(context, request);
      if (!attempt && attempt.error().code == "account-proxy-stream-server-stalled") co_return fail("account-proxy-timeout");
    }
    if (attempt) {
      timing_upstream_headers(request.tracked, request.generation, busy_retries);
      co_return attempt;
    }
    if (attempt.error().code != "account-proxy-upstream-503") co_return attempt;
    // The waits grow by a second: 1500, 2500, then 3000 ms for a primary request; 1500, 2500 and
    // 3500 ms for others.
    const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(1500 + 1000 * busy_retries, request.is_primary ? 3000 : 3500));
    const auto left = request.deadline - ProxyClock::now();
    if (request.is_primary) {
      // A primary request has no retry count; it stops when less than a second would remain after
      // the wait and returns the 503. The first retry thus needs more than 2.5 s left.
      if (left <= wait + 1s) co_return attempt;
      // Told once, before the first wait, not again for later ones.
      if (busy_retries == 0 && request.busy_notifier) request.busy_notifier();
    } else {
      // Other requests get at most three retries and then return the 503; running out of time
      // before that is a timeout.
      if (busy_retries >= 3) co_return attempt;
      if (left <= wait) co_return fail("account-proxy-timeout");
    }
    ++busy_retries;
    co_await sleep_for(wait);
    // The sleep does not watch the stop token, so it is tested on waking.
    if (context.stop.stop_requested()) co_return fail("account-proxy-network-failed", "stopped");
    // The right to play may have ended during the wait. A confirmation less than 2 s old is
    // accepted; otherwise a new check runs.
    if (auto confirmed = co_await acquire_upstream_authority(context, session, true); !confirmed) {
      co_return std::unexpected(confirmed.error());
    }
  }
}

asio::awaitable<Result<std::optional<std::string>>> read_upstream_chunk(const UpstreamContext& context,
                                                                        const UpstreamResponse& response,
                                                                        ProxyClock::time_point until,
                                                                        std::string_view kind) {
  if (ProxyClock::now() >= until) co_return fail("account-proxy-timeout");
  // Shares ownership of the body, so it stays alive while the network executor reads it.
  const auto read = [body = response.body, until] { return body->read_chunk_until(until); };
  auto piece = co_await run_on(context.network, read);
  if (!piece) co_return std::unexpected(upstream_body_failure(piece.error(), kind));
  // An empty piece is treated as the time limit reached; an absent one passes through as the end
  // of the body.
  if (*piece && (*piece)->empty()) co_return fail("account-proxy-timeout");
  co_return std::move(*piece);
}

}  // namespace zorvex::accounts
#pragma GCC diagnostic pop
