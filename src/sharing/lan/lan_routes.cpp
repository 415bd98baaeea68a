/*
 * Answers the requests of the viewer page: served texts need no cookie, a POST must carry the
 * server's own origin, pairing hands out the cookie, and the remaining routes require it. The
 * handlers lock the shared tables and renew a viewer in three places that have to agree: the host,
 * the consumer registry and the session table. A control command goes through a queue to the host
 * while its request waits on a ControlReply. Queue and reply each have their own mutex and run
 * wake functions only after releasing it.
 */
#include "sharing/lan/lan_routes.h"

#include <array>
#include <cmath>
#include <limits>

#include "discovery/text_scan.h"
#include "sharing/lan/lan_bodies.h"
#include "sharing/lan/lan_media.h"
#include "sharing/lan/lan_records.h"
#include "sharing/lan/lan_token.h"
#include "shell/app_context.h"
#include "shell/runtime_tasks.h"

namespace zorvex::sharing::lan {

namespace {

// Sessions are timed by state.now_ms and registry leases by MonoClock; both last 30 seconds, so a
// viewer that stops polling lapses in both at about the same time.
constexpr std::uint64_t kSessionMs = 30000;
constexpr auto kConsumerLease = std::chrono::seconds(30);
// Used twice for one command: as the deadline of its pending entry and as the longest time its
// request stays suspended.
constexpr std::uint64_t kControlWaitMs = 3000;

// The viewer page's files: the route, the file's key in the embedded table, its content type.
struct ServedText {
  std::string_view path;
  std::string_view asset;
  std::string_view content_type;
};

constexpr std::array kServedTexts = {
    ServedText{"/", "/lan/index.html", "text/html; charset=utf-8"},
    ServedText{"/viewer.js", "/lan/viewer.js", "text/javascript; charset=utf-8"},
    ServedText{"/hls.js", "/lan/hls.js", "text/javascript; charset=utf-8"},
    ServedText{"/viewer.css", "/lan/viewer.css", "text/css; charset=utf-8"},
};

// A file the table lacks (a build without the front end) is not admitted, like any unknown path.
LanResponse served_text(const ServedText& text, LanServerState& state) {
  auto bytes = state.assets.get(text.asset);
  if (!bytes) return lan_error_response(404, "resource-not-admitted");
  LanResponse response;
  response.content_type = std::string(text.content_type);
  response.body = std::move(*bytes);
  response.headers.emplace_back("Content-Security-Policy", std::string(kServedTextPolicy));
  return response;
}

LanResponse pair(const LanRequest& request, LanServerState& state) {
  const auto secret = read_pair_body(request.body);
  if (!secret) return lan_error_response(400, "pair-body-invalid");
  // Both tokens are drawn before anything is registered, so a failed draw leaves nothing to undo.
  auto cookie = lan_random_token();
  if (!cookie) return lan_error_response(503, "entropy-unavailable");
  auto viewer_id = lan_random_token();
  if (!viewer_id) return lan_error_response(503, "entropy-unavailable");

  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  prune_lan_state(state, t, now);
  if (!t.host.pair_viewer(*secret, *cookie, now)) return lan_error_response(403, "pairing-refused");
  const auto lease_end = MonoClock::now() + kConsumerLease;
  // The host has already accepted the cookie at this point, so a registry refusal must revoke it
  // again, or the host would keep a viewer that has no consumer.
  if (!state.registry.register_consumer(*cookie, lease_end)) {
    t.host.revoke_viewer(*cookie);
    return lan_error_response(503, "consumer-admission-unavailable");
  }
  // The viewer id is the key and goes out in the reply body; the cookie is what later requests are
  // matched by.
  t.sessions[*viewer_id] = ViewerSession{*cookie, saturating_add(now, kSessionMs)};
  std::string role = "viewer";
  // Taking the grant empties it under the lock, so one pairing becomes the controller and later
  // ones stay viewers until another grant is set. The entry starts at sequence 0, which makes 1
  // the lowest number a first command can use.
  if (auto grant = std::exchange(t.pending_controller, std::nullopt)) {
    t.controllers.insert_or_assign(*cookie, ControllerEntry{std::move(*grant), 0});
    (void)t.host.touch_viewer(*cookie, true, now);
    (void)state.registry.touch(*cookie, true, lease_end);
    role = "controller";
  }
  auto response = lan_json_response(200, record::write_text(PairReply{true, *viewer_id, role, kViewerLeaseMs}));
  // HttpOnly keeps the cookie from page scripts, and with no lifetime given the browser drops it
  // at the end of its session.
  response.headers.emplace_back("Set-Cookie",
                                std::string(kViewerCookie) + "=" + *cookie + "; Secure; HttpOnly; SameSite=Strict; Path=/");
  return response;
}

LanResponse state_poll(const LanRequest& request, LanServerState& state, std::string_view cookie) {
  const auto paused = read_heartbeat_body(request.body);
  if (!paused) return lan_error_response(400, "state-body-invalid");
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  // Two levels of empty: no result at all means the host does not know the viewer, while a result
  // holding nothing means that nothing is published, and both media fields then stay null.
  auto publication = t.host.touch_viewer(cookie, *paused, now);
  if (!publication) return lan_error_response(401, "viewer-unauthorized");
  if (!state.registry.touch(cookie, *paused, MonoClock::now() + kConsumerLease)) {
    return lan_error_response(401, "viewer-unauthorized");
  }
  // The table is keyed by viewer id, so the session of a cookie has to be searched for. At now =
  // 100000 its expiry moves to 130000.
  for (auto& [id, session] : t.sessions) {
    if (same_secret(session.cookie, cookie)) session.expiry = saturating_add(now, kSessionMs);
  }
  RelayMedia media;
  if (const auto& published = *publication) {
    media.revision = published->revision;
    // Revision 7 gives "/media/7/" followed by the resource id, the form parse_media_path takes
    // apart.
    media.media_path = "/media/" + std::to_string(published->revision) + "/" + published->resource_id;
  }
  return lan_json_response(200, record::write_text(media));
}

// "/channels" and "/control" come only through admission, which swept the state for this request
// moments before: they do not sweep it again.
LanResponse channel_list(LanServerState& state, std::string_view cookie) {
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  bool live = false;
  // A session whose expiry equals now is already over, the same boundary prune_lan_state uses.
  for (const auto& [id, session] : t.sessions) live = live || (same_secret(session.cookie, cookie) && session.expiry > now);
  if (!live) return lan_error_response(401, "viewer-unauthorized");
  const auto* const grant = t.controllers.find(cookie);
  if (!grant) return lan_error_response(403, "view-only-access");
  // The grant points into the locked table, so the reply is written before the lock is released.
  return lan_json_response(200, record::write_text(grant->grant.channels));
}

// Each action accepts its own argument and no other. "volume" with 0.5 passes; with 1.5, with NaN
// or with a muted value beside it, it is refused.
bool control_payload_acceptable(const ControlBody& body) {
  const bool channel = body.channel_id.has_value();
  const bool muted = body.muted.has_value();
  const bool volume = body.volume.has_value();
  if (body.action == "select") return channel && !body.channel_id->empty() && body.channel_id->size() <= 256 && !muted && !volume;
  if (body.action == "mute") return muted && !channel && !volume;
  if (body.action == "volume") {
    return volume && std::isfinite(*body.volume) && *body.volume >= 0.0 && *body.volume <= 1.0 && !channel && !muted;
  }
  return !channel && !muted && !volume;  // next, previous, pause, resume
}

// The checks of a command and its queueing: a refusal, or nothing once the command is queued and
// pending under `command_id`.
std::optional<LanResponse> queue_control(LanServerState& state, const std::string& cookie, const ControlBody& body,
                            std::shared_ptr<ControlReply> reply, std::string& command_id) {
  auto tables = state.tables.lock();
  if (!tables) return lan_error_response(503, "state-unavailable");
  auto& t = **tables;
  const auto now = state.now_ms();
  // This runs before the checks below, so the host sees the viewer as active even when the command
  // is then refused.
  if (!t.host.touch_viewer(cookie, true, now)) return lan_error_response(401, "viewer-unauthorized");
  auto* const grant = t.controllers.find(cookie);
  if (!grant) return lan_error_response(403, "view-only-access");
  // Numbers must rise but may leave gaps: after 5, a 5 is refused and a 7 is accepted. The mark
  // moves only once a command is queued, so a refused one can be sent again under the same number.
  if (body.sequence == 0 || body.sequence <= grant->highest_sequence) {
    return lan_error_response(409, "control-sequence-replayed");
  }
  // With nothing published the current revision counts as 0, and a command must then name 0.
  const std::uint64_t current = t.host.publication() ? t.host.publication()->revision : 0;
  if (body.revision != current) return lan_error_response(409, "control-revision-obsolete");
  const auto& allowed = grant->grant.allowed;
  if (body.channel_id && !allowed.contains(*body.channel_id)) return lan_error_response(403, "control-channel-out-of-scope");
  // A controller has one command outstanding at a time; its entry goes when control() resumes or
  // when a sweep finds it overdue.
  for (const auto& [id, pending] : t.pending_commands) {
    if (same_secret(pending.controller, cookie)) return lan_error_response(409, "control-already-pending");
  }
  auto drawn = lan_random_token();
  if (!drawn) return lan_error_response(503, "entropy-unavailable");
  RemoteControlCommand command{*drawn, body.sequence, body.revision, body.action, body.channel_id, body.muted, body.volume, {}};
  // These two actions name no channel, so the host needs the permitted ids to choose within them.
  // An empty permitted set leaves the list absent instead of sending an empty one.
  if ((body.action == "next" || body.action == "previous") && !allowed.empty()) {
    command.allowed_channel_ids.emplace(allowed.begin(), allowed.end());
  }
  if (!state.registry.touch(cookie, true, MonoClock::now() + kConsumerLease)) {
    return lan_error_response(401, "viewer-unauthorized");
  }
  // The last step that can refuse. What follows records a command that is really queued, and the
  // queue's waiters are woken inside this call while the tables are still locked.
  if (!state.control_queue.try_push(std::move(command))) return lan_error_response(429, "control-queue-full");
  grant->highest_sequence = body.sequence;
  for (auto& [id, session] : t.sessions) {
    if (same_secret(session.cookie, cookie)) session.expiry = saturating_add(now, kSessionMs);
  }
  t.pending_commands.emplace(*drawn, PendingControl{cookie, saturating_add(now, kControlWaitMs), current,
                                                    ControlReplySender(std::move(reply))});
  command_id = *drawn;
  return std::nullopt;
}

// One remote-control command: checked, queued for the host, and answered with the host's outcome
// (at most 3 s later).
boost::asio::awaitable<LanResponse> control(const LanRequest& request, LanServerState& state, std::string cookie) {
  {
    // A view-only viewer is turned away before its body is parsed. The lock ends with this block,
    // so queue_control looks the grant up again.
    auto tables = state.tables.lock();
    if (!tables) co_return lan_error_response(503, "state-unavailable");
    if (!(**tables).controllers.contains(cookie)) co_return lan_error_response(403, "view-only-access");
  }
  const auto body = parse_remote_control_body(request.body);
  if (!body) co_return lan_error_response(400, "control-body-invalid");
  if (!control_payload_acceptable(*body)) co_return lan_error_response(400, "control-payload-invalid");
  // Shared between this coroutine and the sender in the pending entry, so it stays alive whichever
  // of them finishes first.
  auto reply = std::make_shared<ControlReply>();
  std::string command_id;
  auto refused = queue_control(state, cookie, *body, reply, command_id);
  if (refused) co_return std::move(*refused);
  // If the host has answered before this is armed, on_settled wakes at once, so an early answer is
  // not missed.
  auto arm = [reply](std::function<void()> wake) { reply->on_settled(std::move(wake)); };
  co_await shell::suspend_until_or(arm, std::chrono::milliseconds(kControlWaitMs));
  // Needed after an answer as well as after a timeout: a leftover entry would make the
  // controller's next command fail as already pending.
  if (auto tables = state.tables.lock()) (**tables).pending_commands.erase(command_id);
  // The outcome is true, false or empty, and empty covers both a timeout and a dropped reply. Only
  // true is reported as applied.
  if (reply->outcome() != true) co_return lan_error_response(409, "control-application-unconfirmed");
  co_return lan_json_response(200, record::write_text(ControlApplied{command_id, true}));
}

}  // namespace

// The result is a view into the request's cookie text and is valid only as long as that text. A
// cookie of the right name with a malformed value is passed over, and the search goes on to the
// next piece.
std::optional<std::string_view> find_viewer_cookie(const LanRequest& request) {
  if (!request.cookie) return std::nullopt;
  std::string_view rest = *request.cookie;
  while (true) {
    const auto semicolon = rest.find(';');
    auto piece = discovery::trim_white_space(rest.substr(0, semicolon));
    const auto equals = piece.find('=');
    if (equals == kViewerCookie.size() && piece.substr(0, equals) == kViewerCookie) {
      const auto value = piece.substr(equals + 1);
      if (is_hex64(value)) return value;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<MediaPath> parse_media_path(std::string_view target) {
  // "", "media", revision, id: exactly four pieces.
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  std::string_view rest = target;
  while (true) {
    const auto slash = rest.find('/');
    // Checked before the write, so a fifth piece cannot run past the array. "/media/7/<id>" gives
    // "", "media", "7" and the id; a slash at the end adds a fifth piece and is refused.
    if (count == pieces.size()) return std::nullopt;
    pieces[count++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count != 4 || !pieces[0].empty() || pieces[1] != "media" || !is_hex64(pieces[3])) return std::nullopt;
  const auto revision_text = pieces[2];
  // The empty test stands on its own because find_first_not_of finds nothing wrong in an empty
  // text. Signs and spaces fail the digit test.
  if (revision_text.empty() || revision_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto revision = discovery::parse_decimal_u64(revision_text);
  if (!revision) return std::nullopt;
  return MediaPath{*revision, pieces[3]};
}

boost::asio::awaitable<LanResponse> route_lan_request(const LanRequest& request, LanServerState& state) {
  if (request.method == "GET") {
    for (const auto& text : kServedTexts) {
      if (request.target == text.path) co_return served_text(text, state);
    }
  }
  if (request.method == "POST") {
    // The lock is released at the end of this block, before the handlers below take it themselves.
    auto tables = state.tables.lock();
    if (!tables) co_return lan_error_response(503, "state-unavailable");
    if (!request.origin || *request.origin != state.origin) co_return lan_error_response(403, "origin-refused");
  }
  if (request.method == "POST" && request.target == "/pair") co_return pair(request, state);
  const auto cookie = find_viewer_cookie(request);
  if (!cookie) co_return lan_error_response(401, "viewer-unauthorized");
  const bool post = request.method == "POST";
  if (request.target == "/state" && post) co_return state_poll(request, state, *cookie);
  if (request.target == "/control" && post) {
    // The cookie is a view into the request, so the coroutine gets its own copy to keep while
    // suspended.
    auto answered = co_await control(request, state, std::string(*cookie));
    co_return answered;
  }
  if (request.target == "/channels") {
    if (post) co_return lan_error_response(403, "view-only-access");
    co_return channel_list(state, *cookie);
  }
  if (post) co_return lan_error_response(403, "view-only-access");
  auto relayed = co_await relay_lan_media(request, state, std::string(*cookie));
  co_return relayed;
}

// A full queue and a closed one give the same false; the command is then discarded.
bool RemoteControlQueue::try_push(RemoteControlCommand command) {
  std::unique_lock lock(mutex_);
  if (closed_ || commands_.size() >= kCapacity) return false;
  commands_.push_back(std::move(command));
  wake_all(lock);
  return true;
}

// Takes over a held lock and returns with it released. The waiters are moved out first, so each is
// called once per registration and may call back into the queue without deadlock.
void RemoteControlQueue::wake_all(std::unique_lock<std::mutex>& lock) {
  auto waking = std::exchange(waiters_, {});
  lock.unlock();
  for (auto& wake : waking) wake();
}

// The test and the registration share one lock, so a push cannot slip in between and leave the
// waiter asleep. Being woken promises no command: the queue may be closed, or another caller may
// have popped first.
void RemoteControlQueue::on_ready(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (commands_.empty() && !closed_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::optional<RemoteControlCommand> RemoteControlQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (commands_.empty()) return std::nullopt;
  auto command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

bool RemoteControlQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Commands not yet taken are discarded. Later pushes fail, and later on_ready calls wake at once.
void RemoteControlQueue::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  commands_.clear();
  wake_all(lock);
}

// The first settlement wins: a drop() after answer(true) leaves the outcome true. The wake
// function runs outside the lock because it may lead to outcome(), which takes the same mutex.
void ControlReply::settle(std::optional<bool> applied) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    outcome_ = applied;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

void ControlReply::answer(bool applied) { settle(applied); }
void ControlReply::drop() { settle(std::nullopt); }

// Holds one wake function; registering again before settlement replaces the earlier one.
void ControlReply::on_settled(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!settled_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

// Empty both before settlement and after a drop.
std::optional<bool> ControlReply::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

// The caller must hold the tables' lock. The order matters: expired sessions go first, and the
// cookies of those that remain then decide which controllers and pending commands stay.
void prune_lan_state(LanServerState& state, LanTables& tables, std::uint64_t now_ms) {
  tables.host.prune(now_ms);
  (void)state.registry.expire(MonoClock::now());
  std::erase_if(tables.sessions, [now_ms](const auto& entry) { return entry.second.expiry <= now_ms; });
  // These are views into the session entries, so the sessions must not change while the set is in
  // use.
  std::set<std::string_view> live;
  for (const auto& [id, session] : tables.sessions) live.insert(session.cookie);
  tables.controllers.erase_if([&live](const std::string& cookie, const ControllerEntry&) { return !live.contains(cookie); });
  std::erase_if(tables.pending_commands, [&live, now_ms](const auto& entry) {
    // A command queued at 10000 has its deadline at 13000 and is removed by a sweep from 13000 on,
    // or earlier if its controller's session is gone.
    return now_ms >= entry.second.deadline || !live.contains(entry.second.controller);
  });
}

}  // namespace zorvex::sharing::lan
