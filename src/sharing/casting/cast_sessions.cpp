/*
 * Starts, polls and stops media playback on Chromecast and DLNA receivers, keeping the running
 * sessions in a table inside the manager. A start checks the request, enters a session, binds a
 * relay when a Chromecast cannot load the media itself, then connects and launches on the
 * session's strand. Polls, stops and launches share the receiver under the session's remote lock,
 * and the relay has a lock of its own. A stop raises the session's stop flag before it waits for
 * either lock, so that a launch holding the remote lock gives way. Time limits come from racing
 * the work against a timer.
 */
#include "sharing/casting/cast_sessions.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <stop_token>
#include <vector>

#include "discovery/ip_address.h"
#include "discovery/name_resolution.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"
#include "sharing/casting/cast_discovery.h"
#include "sharing/casting/network_scope.h"
#include "sharing/lan/relay_checks.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/task_end.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing::casting {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = CastPlaybackState::Kind;

namespace {

// Runs `work` as a task of its own and answers its result, or nothing when `limit` passes
// first. The work goes on to its end in the background (it holds what it uses); the locks a
// session's work waits for cannot be cancelled, so racing with `||` would wait for them.
template <class T>
asio::awaitable<std::optional<T>> within(Clock::duration limit, asio::any_io_executor on, asio::awaitable<T> work) {
  // Shared by the caller, the work's completion and the timer, which may run on different threads.
  // The first to set decided wins; a work that ends after the limit finds it set and its value is
  // dropped.
  struct Race {
    std::mutex mutex;  // guards the three below
    std::optional<T> value;
    bool decided = false;
    std::function<void()> wake;
  };
  auto race = std::make_shared<Race>();
  auto decide = [race](std::optional<T> value) {
    // Moved out under the lock but called after it, because the caller that wakes locks the same
    // mutex to fetch the value.
    std::function<void()> wake;
    {
      std::lock_guard lock(race->mutex);
      if (race->decided) return;
      race->decided = true;
      race->value = std::move(value);
      wake = std::move(race->wake);
    }
    if (wake) wake();
  };
  // Through an optional: a result type need not be default-constructible.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(on, wrapped(std::move(work)), [decide](std::exception_ptr failure, std::optional<T> value) {
    // A work that throws decides nothing, so the caller then gets an empty answer once the timer
    // fires.
    if (!failure && value) decide(std::move(value));
  });
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  // Cancelling the timer calls this with an error, so just a real expiry counts as the limit.
  timer->async_wait([decide](const boost::system::error_code& error) {
    if (!error) decide(std::nullopt);
  });
  // The work may finish before the caller has suspended. In that case no waker was stored for
  // decide to call, so this one is called at once; otherwise the caller would sleep for good.
  auto arm = [race](std::function<void()> wake) {
    std::unique_lock lock(race->mutex);
    if (!race->decided) {
      race->wake = std::move(wake);
      return;
    }
    lock.unlock();
    wake();
  };
  co_await shell::suspend_until(arm);
  timer->cancel();
  std::lock_guard lock(race->mutex);
  co_return std::move(race->value);
}

// A blocking job on the network pool.
template <class Job>
auto on_network(shell::Runtime& runtime, Job job) {
  using Value = std::invoke_result_t<Job&>;
  // The job runs entirely on the network executor while the awaiting coroutine is suspended, so
  // the session's strand stays free. The coroutine goes on afterwards on its own executor.
  return asio::co_spawn(
      runtime.network_executor(), [job = std::move(job)]() mutable -> asio::awaitable<Value> { co_return job(); },
      asio::use_awaitable);
}

// Needs the playback services to be set; shutdown_cast_sessions tests the pointer itself before it
// goes on to tear down sessions.
CastPlaybackServices& services_of(CastingManager& manager) { return *manager.playback; }

asio::any_io_executor session_executor(CastSession& session) { return session.strand; }

// Breaking out for ended leaves one return that also covers a value outside the enum.
std::string_view state_text(Kind kind) {
  switch (kind) {
    case Kind::playing: return "playing";
    case Kind::paused: return "paused";
    case Kind::buffering: return "buffering";
    case Kind::ended: break;
  }
  return "ended";
}

// What one poll learned. on_screen stays empty for a DLNA renderer and for a Chromecast connection
// that does not know.
struct RemoteStatus {
  CastPlaybackState state;
  std::optional<bool> on_screen;
};

// One receiver poll under the session's remote lock, bounded by `deadline`.
asio::awaitable<Result<RemoteStatus>> read_remote_status(std::shared_ptr<CastingManager> manager,
                                                         std::shared_ptr<CastSession> session, Clock::time_point deadline) {
  // Waiting for this lock is not covered by the connection's deadline; the caller's within()
  // bounds it.
  auto held = co_await session->remote_lock.take();
  if (std::holds_alternative<std::monostate>(session->remote)) co_return fail("cast-session-connecting");
  if (auto* connection = std::get_if<ChromecastConnection>(&session->remote)) {
    connection->set_deadline(deadline);
    auto state = co_await cast_media_status(*connection);
    // Lifted before the error is looked at, so that a failed poll leaves no old deadline behind to
    // cut short the next user of the connection.
    connection->set_deadline(std::nullopt);
    if (!state) co_return std::unexpected(state.error());
    std::optional<bool> on_screen;
    if (connection->on_screen() != OnScreen::unknown) on_screen = connection->on_screen() == OnScreen::yes;
    co_return RemoteStatus{*state, on_screen};
  }
  auto& renderer = std::get<DlnaRenderer>(session->remote);
  // The reference points into the session's remote. It holds because the lock is kept, and this
  // coroutine stays suspended, until the job has ended.
  auto job = [&renderer] { return dlna_transport_state(renderer); };
  auto state = co_await on_network(*services_of(*manager).runtime, job);
  if (!state) co_return std::unexpected(state.error());
  co_return RemoteStatus{*state, std::nullopt};
}

// Stops the receiver's playback with the remote lock already held. True when confirmed.
asio::awaitable<Result<bool>> stop_remote_locked(CastingManager& manager, CastSession& session, Clock::time_point deadline) {
  if (auto* connection = std::get_if<ChromecastConnection>(&session.remote)) {
    connection->set_deadline(deadline);
    const bool confirmed = co_await stop_cast_playback(*connection);
    connection->set_deadline(std::nullopt);
    co_return confirmed;
  }
  if (auto* renderer = std::get_if<DlnaRenderer>(&session.remote)) {
    auto job = [renderer] { return stop_dlna_playback(*renderer); };
    co_return co_await on_network(*services_of(manager).runtime, job);
  }
  co_return true;  // nothing connected yet: nothing plays
}

asio::awaitable<Result<bool>> stop_remote(std::shared_ptr<CastingManager> manager, std::shared_ptr<CastSession> session,
                                          Clock::time_point deadline) {
  // Held in the coroutine frame across the whole stop, so a poll or launch cannot talk to the
  // receiver in between.
  auto held = co_await session->remote_lock.take();
  co_return co_await stop_remote_locked(*manager, *session, deadline);
}

// The stop of one session's receiver within 5 s: confirmed only without error and in time.
asio::awaitable<bool> bounded_remote_stop(std::shared_ptr<CastingManager> manager, std::shared_ptr<CastSession> session) {
  // The limit is applied twice on purpose: within() frees the caller but cancels nothing, while
  // the deadline given to the connection makes the conversation itself end and let go of the
  // remote lock.
  const auto deadline = Clock::now() + kCastStopLimit;
  auto stopped = co_await within(kCastStopLimit, session_executor(*session), stop_remote(manager, session, deadline));
  // The three tests are: finished in time, finished without error, and confirmed by the receiver.
  co_return stopped && *stopped && **stopped;
}

}  // namespace

// The session starts without a relay; run_cast_start and connect_and_launch fill in relay and
// remote later. The scope kept here is what later polls and stops compare the current network
// with.
std::shared_ptr<CastSession> new_cast_session(asio::any_io_executor io, std::string session_id, std::string receiver_key,
                                              std::string selection_id, ReceiverNetworkScope scope) {
  auto session = std::make_shared<CastSession>(std::move(io));
  session->scope = std::move(scope);
  session->session_id = std::move(session_id);
  session->receiver_key = std::move(receiver_key);
  session->selection_id = std::move(selection_id);
  return session;
}

// Tells whether a response's allowed-origin header lets the receiver read the media. The whole
// trimmed value must be an asterisk or equal the origin exactly, so a comma-separated list of
// origins fails even if it contains the right one. A missing header, a byte outside printable
// ASCII other than tab, or an empty receiver origin with a value other than the asterisk gives
// false.
bool media_cors_allows_receiver(std::optional<std::string_view> header, std::string_view receiver_origin) {
  if (!header) return false;
  for (const char raw : *header) {
    const auto c = static_cast<unsigned char>(raw);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  const auto value = discovery::trim_white_space(*header);
  return value == "*" || (!receiver_origin.empty() && value == receiver_origin);
}

// A table that cannot be locked gives the same error as an unknown id. The returned pointer keeps
// the session alive after the table is unlocked, even if another task removes the entry meanwhile.
Result<std::shared_ptr<CastSession>> find_cast_session(CastingManager& manager, std::string_view session_id) {
  auto sessions = manager.sessions.lock();
  if (!sessions) return fail("cast-session-not-owned");
  const auto found = (*sessions)->find(std::string(session_id));
  if (found == (*sessions)->end()) return fail("cast-session-not-owned");
  return found->second;
}

void remove_cast_session(CastingManager& manager, const std::shared_ptr<CastSession>& session) {
  auto sessions = manager.sessions.lock();
  if (!sessions) return;
  const auto found = (*sessions)->find(session->session_id);
  // Comparing the pointer as well as the id protects a newer session: if the id was removed and
  // started again, a late cleanup of the old session leaves the new entry alone.
  if (found != (*sessions)->end() && found->second == session) (*sessions)->erase(found);
}

asio::awaitable<Result<void>> shutdown_session_relay(CastSession& session) {
  auto held = co_await session.relay_lock.take();
  // No relay counts as success, so this can be called again by each path that gives up on a
  // session.
  if (!session.relay) co_return Result<void>{};
  // On failure the relay stays in the session, so a later stop or poll can try once more.
  if (auto stopped = co_await shutdown_cast_relay(*session.relay); !stopped) co_return fail("cast-relay-shutdown");
  session.relay.reset();
  co_return Result<void>{};
}

asio::awaitable<bool> teardown_cast_session(std::shared_ptr<CastingManager> manager, std::shared_ptr<CastSession> session,
                                            std::optional<ReceiverNetworkScope> scope) {
  // Must come before any wait. A launch holds the remote lock for its whole duration, and its
  // watcher ends it on seeing this flag; without that, the stop below would spend its limit
  // waiting for the lock.
  session->stop_requested.store(true);
  const bool relay_stopped = static_cast<bool>(co_await shutdown_session_relay(*session));
  // On another or an unknown network the receiver is not contacted, as its address may belong to a
  // different device there. The relay has been shut by then, and the answer is false for
  // unconfirmed.
  if (!scope || *scope != session->scope) co_return false;
  const bool confirmed = co_await bounded_remote_stop(manager, session);
  co_return confirmed && relay_stopped;
}

namespace {

// Shuts the relay after a failed or ended poll: its code replaces the poll's when it fails.
// (Codes travel as plain texts: g++ 12 may destroy a temporary of a co_await expression twice.)
asio::awaitable<Error> end_relay_with(CastSession& session, std::string_view code) {
  const bool stopped = static_cast<bool>(co_await shutdown_session_relay(session));
  co_return Error{.code = std::string(stopped ? code : std::string_view("cast-relay-shutdown"))};
}

}  // namespace

// Reads the receiver's state and keeps the relay in step with it: a changed network, a timeout, a
// failed poll or ended playback shuts the relay. The session stays in the table in all these
// cases, so the client can still stop it by id.
asio::awaitable<Result<CastSessionStatus>> cast_session_status(std::shared_ptr<CastingManager> manager,
                                                               std::string session_id) {
  auto found = find_cast_session(*manager, session_id);
  if (!found) co_return std::unexpected(found.error());
  auto session = std::move(*found);
  const auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  if (*scope != session->scope) {
    co_return std::unexpected(co_await end_relay_with(*session, "cast-network-changed-remote-stop-unconfirmed"));
  }
  const auto deadline = Clock::now() + kCastPollLimit;
  auto polled = co_await within(kCastPollLimit, session_executor(*session), read_remote_status(manager, session, deadline));
  if (!polled) co_return std::unexpected(co_await end_relay_with(*session, "cast-status-timeout"));
  if (!*polled) {
    // Copied into the frame because the view chosen below may point into it and must last across
    // the await.
    const std::string code = polled->error().code;
    // Still connecting is no failure: the relay must survive, as the receiver is about to load
    // from it.
    if (code == "cast-session-connecting") co_return std::unexpected(polled->error());
    // A deadline the client saw is the poll's own time limit.
    const std::string_view reported = code == "cast-deadline" ? std::string_view("cast-status-timeout") : code;
    co_return std::unexpected(co_await end_relay_with(*session, reported));
  }
  const RemoteStatus& remote = **polled;
  CastSessionStatus status{session->session_id, session->selection_id, std::string(state_text(remote.state.kind)),
                           std::nullopt, remote.on_screen};
  if (remote.state.kind == Kind::ended) {
    // Playback is over, so nothing will load from the relay any more. If it does not shut, the
    // caller gets that error instead of the ended status.
    if (!co_await shutdown_session_relay(*session)) co_return fail("cast-relay-shutdown");
    co_return status;
  }
  if (remote.state.kind == Kind::playing) status.remote_session_id = remote.state.remote_session_id;
  {
    // The receiver may still report playback while the relay has failed, so the relay's own state
    // can turn this status into an error.
    auto held = co_await session->relay_lock.take();
    if (session->relay) {
      if (auto kept = check_cast_relay_state(*session->relay); !kept) co_return std::unexpected(kept.error());
    }
  }
  co_return status;
}

// Sends the media to an already connected receiver. The caller keeps remote alive and unshared
// until this returns, since the DLNA job works through a pointer into it.
asio::awaitable<Result<void>> launch_cast_session(std::shared_ptr<CastingManager> manager, const IssuedReceiver& issued,
                                                  CastRemote& remote, const MediaSelection& selection) {
  auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  if (*scope != issued.scope) co_return fail("cast-network-changed");
  auto recheck = co_await recheck_receiver_identity(issued.receiver);
  if (!recheck) co_return std::unexpected(recheck.error());
  // A result other than matched passes when the user has acknowledged the unverified receiver; an
  // error from the recheck itself is returned above and cannot be waived.
  if (*recheck != "matched" && !issued.unverified_acknowledged) co_return fail("cast-identity-recheck-unavailable");
  // Read again because the recheck suspends, and the network may have changed in that time. A
  // launch after such a change could reach another device at the same address.
  scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  if (*scope != issued.scope) co_return fail("cast-network-changed");
  if (std::holds_alternative<std::monostate>(remote)) co_return fail("cast-session-missing");
  if (auto* renderer = std::get_if<DlnaRenderer>(&remote)) {
    auto job = [renderer, url = selection.url] { return start_dlna_playback(*renderer, url); };
    co_return co_await on_network(*services_of(*manager).runtime, job);
  }
  auto& connection = std::get<ChromecastConnection>(remote);
  const CastLoadRequest load{selection.url, selection.content_type, selection.name};
  co_return co_await launch_chromecast_media(connection, load);
}

namespace {

// Compared exactly and with case, so a type with parameters or different capitals is refused.
constexpr std::array<std::string_view, 5> kCastMediaTypes = {"video/mp4", "video/mp2t", "audio/mpeg",
                                                               "application/x-mpegURL", "application/vnd.apple.mpegurl"};

// Steps that need no network: the selection's bounds, the address policy, the media type.
Result<discovery::Url> check_cast_media(const CastStartRequest& request) {
  const auto& selection = request.selection;
  if (request.session_id.empty() || request.session_id.size() > kMaxCastSessionId || selection.id.empty() ||
      selection.id.size() > kMaxSelectionText || selection.name.size() > kMaxSelectionText) {
    return fail("cast-selection-invalid");
  }
  auto url = discovery::parse_url(selection.url);
  if (!url || !url->host) return fail("cast-media-url-invalid");
  if (selection.url.size() > kMaxSelectionText || !url->username.empty() || !url->password.empty() ||
      !(url->scheme == "https" || (url->scheme == "http" && request.allow_http))) {
    return fail("cast-media-url-policy");
  }
  return url;
}

// Every address of the media host must be public (a literal is judged as it stands).
Result<void> check_media_addresses(const Result<std::vector<discovery::IpAddress>>& addresses) {
  if (!addresses) return fail("cast-media-dns", addresses.error().context);
  if (addresses->empty()) return fail("cast-media-public-url-required");
  // One bad address is enough to refuse: a host that resolves to one public and one private
  // address fails, since the address a later connection picks is not known here.
  for (const auto& address : *addresses) {
    if (!discovery::is_public_address(address)) return fail("cast-media-public-url-required");
  }
  return {};
}

Result<std::vector<discovery::IpAddress>> resolve_media_host(const discovery::Url& url, const discovery::NetworkAccess& network) {
  std::string_view host = url.host->text;
  // An IPv6 host comes with its brackets: for [::1], five characters long, substr(1, 3) leaves ::1
  // for the literal parser.
  if (url.host->kind == discovery::HostKind::ipv6) host = host.substr(1, host.size() - 2);
  if (url.host->kind == discovery::HostKind::ipv4 || url.host->kind == discovery::HostKind::ipv6) {
    return std::vector<discovery::IpAddress>{*discovery::parse_ip_literal(host)};
  }
  // Without a configured resolver, a new one is made for this call, so nothing it caches outlasts
  // the lookup.
  const auto resolver = network.resolver ? network.resolver : std::make_shared<discovery::CachingResolver>();
  return resolver->resolve(host);
}

// Whether the receiver may fetch the media itself: one ranged GET with the receiver's origin.
bool receiver_can_fetch_directly(const discovery::Url& url, const CastPlaybackServices& services) {
  if (url.scheme != "https" || !lan::check_relay_upstream_url(url)) return false;
  try {
    const discovery::HttpClient client(
        discovery::HttpClientSettings{.refuse_redirects = true,
                                      .connect_timeout = std::chrono::milliseconds(4000),
                                      .read_timeout = std::chrono::milliseconds(4000),
                                      .total_timeout = std::chrono::milliseconds(4000)},
        services.network);
    auto response = client.get(url, {{"Origin", services.receiver_origin}, {"Range", "bytes=0-1023"}});
    // A server may answer the range request with 206 or ignore the range and answer 200; both lie
    // in 200 to 299 and pass.
    if (!response || response->status() < 200 || response->status() > 299) return false;
    return media_cors_allows_receiver(response->header("Access-Control-Allow-Origin"), services.receiver_origin);
  } catch (const std::exception&) {
    return false;
  }
}

// Returns null, with port untouched, when the receiver is not a Chromecast. Otherwise the pointer
// leads into receiver and is valid as long as that object is.
const boost::asio::ip::address* chromecast_address(const DiscoveredReceiver& receiver, std::uint16_t& port) {
  const auto* cast = std::get_if<ChromecastCandidate>(&receiver);
  if (!cast) return nullptr;
  port = cast->port;
  return &cast->address;
}

// Goes through the numeric value for IPv4 and the 16 address bytes for IPv6; an IPv6 scope id is
// not carried over.
discovery::IpAddress ip_of(const boost::asio::ip::address& address) {
  if (address.is_v4()) return discovery::IpAddress::v4(address.to_v4().to_uint());
  discovery::IpAddress ip;
  ip.family = discovery::IpAddress::Family::v6;
  const auto bytes = address.to_v6().to_bytes();
  std::ranges::copy(bytes, ip.bytes.begin());
  return ip;
}

// Says how the race ended, not whether the launch worked: done can still come with an error.
enum class LaunchOutcome : std::uint8_t { done, stopped, timed_out };

// The launch raced against the session's stop flag (looked at every 20 ms) and the deadline.
// Runs on the session's strand, where the watcher cancels the receiver conversation.
asio::awaitable<std::pair<LaunchOutcome, Result<void>>> launch_until_stopped(std::shared_ptr<CastingManager> manager,
                                                                             std::shared_ptr<CastSession> session,
                                                                             IssuedReceiver issued, MediaSelection selection,
                                                                             Clock::time_point deadline) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::stop_source>();
  auto* connection = std::get_if<ChromecastConnection>(&session->remote);
  if (connection) connection->set_deadline(deadline);
  // Captures nothing and takes its state as parameters, which are copied into the coroutine frame.
  // The detached watcher can outlast this function by one tick, and captures would die with the
  // lambda.
  auto watch = [](std::shared_ptr<CastSession> watched, std::shared_ptr<std::atomic<bool>> done,
                  std::shared_ptr<std::stop_source> cancel, Clock::time_point until) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!done->load()) {
      if (watched->stop_requested.load() || Clock::now() >= until) {
        cancel->request_stop();
        // Takes no remote lock, because the launch it interrupts is holding it. Sharing the strand
        // is what keeps this cancel from running at the same moment as the launch's own steps.
        if (auto* held = std::get_if<ChromecastConnection>(&watched->remote)) held->cancel();
        co_return;
      }
      tick.expires_after(kCastStopCheck);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(session->strand, watch(session, finished, stop, deadline), asio::detached);
  auto launched = co_await launch_cast_session(manager, issued, session->remote, selection);
  // Ends the watcher at its next look. Without it, the watcher would cancel the connection at the
  // deadline although the launch had succeeded.
  finished->store(true);
  if (connection) connection->set_deadline(std::nullopt);
  // A stop wins even over a launch that succeeded; whoever raised the flag then stops the receiver
  // once the remote lock is free.
  if (session->stop_requested.load()) co_return std::pair{LaunchOutcome::stopped, std::move(launched)};
  // An error at or after the deadline is taken as the timeout, while a success that arrives late
  // still counts as done.
  if (!launched && Clock::now() >= deadline) co_return std::pair{LaunchOutcome::timed_out, std::move(launched)};
  co_return std::pair{LaunchOutcome::done, std::move(launched)};
}

// Steps 17 to 20 of a start on the session's strand: connect, launch, undo a failed launch.
asio::awaitable<Result<void>> connect_and_launch(std::shared_ptr<CastingManager> manager,
                                                 std::shared_ptr<CastSession> session, IssuedReceiver issued,
                                                 MediaSelection selection, Clock::time_point deadline) {
  // Built up locally and moved into the session under the lock further down. Until then, polls
  // report that the session is connecting.
  CastRemote remote;
  std::uint16_t port = 0;
  if (const auto* address = chromecast_address(issued.receiver, port)) {
    auto connected = co_await within(deadline - Clock::now(), session->strand,
                                     connect_chromecast(session->session_id, *address, port));
    if (!connected || !*connected) {
      // If the relay will not shut, the session is kept in the table so that a later stop can
      // still reach it.
      if (!co_await shutdown_session_relay(*session)) co_return fail("cast-relay-shutdown");
      remove_cast_session(*manager, session);
      if (connected) co_return std::unexpected(connected->error());
      co_return fail("cast-playback-timeout");
    }
    remote = std::move(**connected);
  } else {
    const auto& dlna = std::get<DlnaDescription>(issued.receiver);
    auto renderer = make_dlna_client(dlna.control_url, dlna.service_type);
    if (!renderer) {
      // There is no relay to shut here, because run_cast_start binds one for Chromecast receivers
      // alone.
      remove_cast_session(*manager, session);
      co_return std::unexpected(renderer.error());
    }
    remote = std::move(*renderer);
  }
  auto held = co_await session->remote_lock.take();
  // A stop that came during the connecting found no remote and was confirmed at once. The flag it
  // left behind is checked here, after taking the lock, so the new connection is dropped instead
  // of starting playback nobody would stop. The table entry is left to the stopping side.
  if (session->stop_requested.load()) co_return fail("cast-start-canceled");
  session->remote = std::move(remote);
  auto [outcome, launched] = co_await launch_until_stopped(manager, session, issued, selection, deadline);
  if (outcome == LaunchOutcome::stopped) co_return fail("cast-start-canceled");
  if (outcome == LaunchOutcome::done && launched) co_return Result<void>{};
  Error error{.code = "cast-playback-timeout"};
  if (outcome != LaunchOutcome::timed_out) error = launched.error();
  // Undo: ask the receiver to stop (at most 5 s), drop the relay, forget a confirmed session.
  const auto stop_deadline = Clock::now() + kCastStopLimit;
  // Uses the variant that expects the lock to be held; stop_remote would wait for the lock this
  // coroutine owns.
  auto stopped = co_await within(kCastStopLimit, session->strand, stop_remote_locked(*manager, *session, stop_deadline));
  held.release();
  (void)co_await shutdown_session_relay(*session);
  // An unconfirmed receiver may still be playing, so its session stays in the table and can be
  // stopped again by id.
  if (stopped && *stopped && **stopped) remove_cast_session(*manager, session);
  co_return std::unexpected(error);
}

}  // namespace

// Takes a request from validation to a first status. Checks that need no session come first, so
// their failures leave nothing to undo; from the table entry on, a failure has to clean up. The
// deadline is fixed on entry, and connecting, launching and the final poll each get what is left
// of it.
asio::awaitable<Result<CastSessionStatus>> run_cast_start(std::shared_ptr<CastingManager> manager, CastStartRequest request) {
  const auto deadline = Clock::now() + kCastStartLimit;
  auto& services = services_of(*manager);
  auto url = check_cast_media(request);
  if (!url) co_return std::unexpected(url.error());
  // Holds copies, because after a timeout the lookup goes on in the background when this coroutine
  // may be gone.
  auto resolve = [url = *url, network = services.network] { return resolve_media_host(url, network); };
  auto resolved = co_await within(kMediaResolveLimit, services.runtime->io_executor(), on_network(*services.runtime, resolve));
  if (!resolved) co_return fail("cast-media-dns-timeout");
  if (auto checked = check_media_addresses(*resolved); !checked) co_return std::unexpected(checked.error());
  if (std::ranges::find(kCastMediaTypes, request.selection.content_type) == kCastMediaTypes.end()) {
    co_return fail("cast-media-type-unsupported");
  }
  std::optional<IssuedReceiver> issued;
  if (auto table = manager->issued.lock()) {
    if (const auto found = (*table)->find(request.device_id); found != (*table)->end()) issued = found->second;
  }
  // A handle whose age equals the limit is already expired.
  if (!issued || Clock::now() - issued->issued_at >= kIssuedHandleLife) co_return fail("cast-issued-handle-expired-revalidate");
  const auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  if (auto usable = check_issued_receiver(*issued, *scope); !usable) co_return std::unexpected(usable.error());

  auto session = new_cast_session(services.runtime->io_executor(), request.session_id,
                                  receiver_endpoint_key(issued->receiver), request.selection.id, issued->scope);
  std::shared_ptr<CastSession> replaced;
  {
    // One lock spans the duplicate check, the replacement, the limit and the insertion, so two
    // starts cannot both claim the same id or the last free place.
    auto sessions = manager->sessions.lock();
    if (!sessions) co_return std::unexpected(sessions.error());
    // Tested under the table lock, while shutdown sets it before taking that lock. So a start
    // either sees the flag here or has its session in the table when shutdown goes through it.
    if (manager->closing.load()) co_return fail("cast-application-closing");
    auto& table = **sessions;
    if (table.contains(request.session_id)) co_return fail("cast-session-duplicate");
    // A receiver has one session at a time: an older one with the same endpoint key makes way. The
    // loop must end after the erase, which invalidates its iterator.
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second->receiver_key != session->receiver_key) continue;
      replaced = it->second;
      table.erase(it);
      break;
    }
    // A replacement does not add to the count: with a full table, erasing the old session has
    // already freed the place for this one.
    if (!replaced && table.size() >= kMaxCastSessions) co_return fail("cast-session-limit");
    table.emplace(request.session_id, session);
  }
  // Done after the table is unlocked, since the teardown suspends and may take seconds. An
  // unconfirmed stop does not hold up the new session.
  if (replaced) {
    const std::optional<ReceiverNetworkScope> own = issued->scope;
    (void)co_await teardown_cast_session(manager, replaced, own);
  }

  // A copy, as its address is replaced by the relay's when one is bound.
  MediaSelection selection = request.selection;
  std::uint16_t port = 0;
  if (const auto* address = chromecast_address(issued->receiver, port)) {
    // A receiver accepted over plain http goes through the relay without a probe; otherwise the
    // relay is used when the direct fetch fails.
    bool relay = request.allow_http_receiver;
    if (!relay) {
      auto probe = [url = *url, &services] { return receiver_can_fetch_directly(url, services); };
      relay = !co_await on_network(*services.runtime, probe);
    }
    if (relay) {
      auto bound = bind_cast_relay(*services.runtime, ip_of(*address), selection.url, request.allow_http, true,
                                   lan::stateless_relay_fetch(services.network));
      if (!bound) {
        remove_cast_session(*manager, session);
        co_return std::unexpected(bound.error());
      }
      // From here on the receiver is told the relay's address; the original one is known to the
      // relay.
      selection.url = bound->media_address();
      auto held = co_await session->relay_lock.take();
      session->relay = std::move(*bound);
    }
  }
  // Awaited to its end rather than raced: it keeps to the deadline itself, and its undo after a
  // failed launch may need a few seconds beyond it.
  auto connected = co_await asio::co_spawn(session->strand, connect_and_launch(manager, session, *issued, selection, deadline),
                                           asio::use_awaitable);
  if (!connected) co_return std::unexpected(connected.error());
  // The reply is the receiver's real state, not an assumed one. Running out of time here leaves
  // the session in the table, where it can be polled or stopped.
  auto status = co_await within(deadline - Clock::now(), services.runtime->io_executor(),
                                cast_session_status(manager, request.session_id));
  if (!status) co_return fail("cast-playback-timeout");
  co_return std::move(*status);
}

// Returns true when both the receiver and the relay are confirmed as stopped. The session is
// forgotten either way, so a second stop with the same id reports it as not owned.
asio::awaitable<Result<bool>> stop_cast_session(std::shared_ptr<CastingManager> manager, std::string session_id) {
  auto found = find_cast_session(*manager, session_id);
  if (!found) co_return std::unexpected(found.error());
  const auto scope = current_cast_network_scope(*manager);
  std::optional<ReceiverNetworkScope> current;
  // If the network cannot be read this stays empty, and the teardown then shuts just the relay and
  // answers false.
  if (scope) current = *scope;
  const bool confirmed = co_await teardown_cast_session(manager, *found, current);
  remove_cast_session(*manager, *found);
  co_return confirmed;
}

asio::awaitable<void> shutdown_cast_sessions(std::shared_ptr<CastingManager> manager) {
  manager->closing.store(true);
  manager->shutdown.request_stop();
  if (auto sessions = manager->sessions.lock()) {
    // Raised before waiting for the commands, so that running launches give up at their next stop
    // check instead of using their full time.
    for (auto& [id, session] : **sessions) session->stop_requested.store(true);
  }
  co_await manager->commands->wait_idle();
  std::vector<std::shared_ptr<CastSession>> taken;
  if (auto sessions = manager->sessions.lock()) {
    // Moved out of the table so that the teardowns run without its lock.
    for (auto& [id, session] : **sessions) taken.push_back(std::move(session));
    (*sessions)->clear();
  }
  // Also needed for the counting below: with no sessions nothing would ever call finish, and the
  // wait would not end.
  if (taken.empty() || !manager->playback) co_return;
  const auto scope = current_cast_network_scope(*manager);
  std::optional<ReceiverNetworkScope> current;
  if (scope) current = *scope;
  // Every session at once: one receiver that hangs costs at most its 5 s.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(taken.size());
  auto all_done = std::make_shared<shell::TaskEnd>();
  for (auto& session : taken) {
    auto one = [](std::shared_ptr<CastingManager> owner, std::shared_ptr<CastSession> stopping,
                  std::optional<ReceiverNetworkScope> seen) -> asio::awaitable<void> {
      (void)co_await teardown_cast_session(std::move(owner), std::move(stopping), std::move(seen));
    };
    asio::co_spawn(manager->playback->runtime->io_executor(),
                   one(manager, session, current),
                   [remaining, all_done](std::exception_ptr) {
                     // fetch_sub returns the value before the subtraction: with three sessions the
                     // calls see 3, 2 and 1, and the one that sees 1 is the last. The handler also
                     // runs when a teardown throws, so a failure cannot block the wait.
                     if (remaining->fetch_sub(1) == 1) all_done->finish();
                   });
  }
  co_await all_done->wait();
}

boost::asio::awaitable<void> shutdown_casting(std::shared_ptr<CastingManager> manager) {
  co_await shutdown_cast_sessions(std::move(manager));
}

std::string write_cast_session_json(const CastSessionStatus& status) { return record::write_text(status); }

}  // namespace zorvex::sharing::casting

#pragma GCC diagnostic pop
