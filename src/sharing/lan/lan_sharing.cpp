/*
 * Carries the host's requests into a running LAN server: invitations, viewer listing and removal,
 * publication, selection changes and remote-control commands. Work on the tables goes through
 * with_running_tables, which holds the manager's slot and the state lock around one synchronous
 * lambda. Revisions tie the parts together: publishing yields a new one, and a pending command
 * counts as active only while its stamp equals the current one. A command leaves the queue in
 * lan_next_control, can be checked again with lan_control_active and lan_control_allows, and ends
 * in lan_acknowledge_control, which removes its entry and sends the reply.
 */
#include "sharing/lan/lan_sharing.h"

#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/text_scan.h"
#include "sharing/lan/lan_records.h"
#include "sharing/lan/lan_token.h"
#include "sharing/lan/relay_checks.h"
#include "shell/runtime_tasks.h"

namespace zorvex::sharing::lan {

namespace {

constexpr std::size_t kScopeIdLimit = 100000;
constexpr std::size_t kScopeBytesLimit = 1048576;
constexpr std::size_t kChannelIdLimit = 256;
constexpr std::size_t kLabelBytesLimit = 4194304;
constexpr std::size_t kLabelNameLimit = 160;
constexpr std::size_t kPublishedUrlLimit = 8192;
constexpr std::uint64_t kGenerationLimit = 9007199254740992;  // 2^53: generations travel as JSON numbers

// Invalid UTF-8 counts as a control character, so the loop decodes only valid text. The ranges
// refuse U+0000 to U+001F and U+007F to U+009F: U+0085 fails, U+00A0 passes.
bool has_control_character(std::string_view text) {
  if (!discovery::is_valid_utf8(text)) return true;
  while (!text.empty()) {
    const auto [point, length] = discovery::next_code_point(text);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return true;
    text.remove_prefix(length);
  }
  return false;
}

// Unlocks on every exit from the scope, early co_return included. Create it only after the lock
// has been awaited, or it would release a slot the caller does not hold.
struct SlotRelease {
  SlotLock& slot;
  ~SlotRelease() { slot.unlock(); }
};

// The running state while the caller holds the slot. Errors: "lan-not-running".
Result<std::shared_ptr<LanServerState>> running_state(LanManager& manager) {
  auto slot = manager.server.lock();
  // The lock result, the server and its state are each tested, so a successful result is never
  // null. The returned shared_ptr is a copy and keeps the state alive after the slot is released.
  if (!slot || !(**slot) || !(**slot)->state) return fail("lan-not-running");
  return (**slot)->state;
}

// Zero stands for "nothing published", so a command stamped 0 matches while there is no
// publication.
std::uint64_t current_revision(const LanTables& tables) {
  return tables.host.publication() ? tables.host.publication()->revision : 0;
}

// Sessions are keyed by viewer id, so finding one by cookie takes a scan. A session whose expiry
// equals now is already dead.
bool session_alive(const LanTables& tables, const std::string& cookie, std::uint64_t now) {
  for (const auto& [id, session] : tables.sessions) {
    if (same_secret(session.cookie, cookie) && session.expiry > now) return true;
  }
  return false;
}

// The session is checked besides the grant because a grant can outlive its session until the next
// sweep. The deadline is exclusive: a command due at 5000 is inactive at 5000.
bool pending_active(const LanTables& tables, const PendingControl& pending, std::uint64_t now) {
  return pending.deadline > now && pending.revision == current_revision(tables) &&
         tables.controllers.contains(pending.controller) && session_alive(tables, pending.controller, now);
}

// Runs `act(state, tables)` under the slot and then the state lock. Errors: "lan-not-running",
// "lan-state-unavailable", and those of `act`.
template <class T, class Act>
boost::asio::awaitable<Result<T>> with_running_tables(LanManager& manager, Act act) {
  co_await manager.slot.lock();
  SlotRelease release{manager.slot};
  auto state = running_state(manager);
  if (!state) co_return std::unexpected(state.error());
  // Nothing is awaited after this lock is taken, so the coroutine cannot suspend while holding it.
  // Locals go in reverse order: the tables are unlocked, then the state reference is dropped, then
  // the slot is released.
  auto tables = (*state)->tables.lock();
  if (!tables) co_return fail("lan-state-unavailable");
  co_return act(**state, **tables);
}

// A yes/no check: false when no server runs or the state is unavailable.
template <class Check>
boost::asio::awaitable<bool> check_running_tables(LanManager& manager, Check check) {
  // Capturing by reference is sound because the coroutine frame holds the check until the awaited
  // call ends.
  auto act = [&check](LanServerState& state, LanTables& tables) -> Result<bool> { return check(state, tables); };
  const auto answer = co_await with_running_tables<bool>(manager, act);
  co_return answer.value_or(false);
}

}  // namespace

Result<ControllerGrant> controller_grant(const std::vector<std::string>& channel_ids,
                                         const std::vector<ControllerChannel>& labels) {
  if (channel_ids.empty() || channel_ids.size() > kScopeIdLimit) return fail("controller-channel-scope-invalid");
  // The total is bounded before the character scan below, so oversized input is refused without
  // being decoded.
  std::size_t total = 0;
  for (const auto& id : channel_ids) total += id.size();
  if (total > kScopeBytesLimit) return fail("controller-channel-scope-invalid");
  for (const auto& id : channel_ids) {
    if (id.empty() || id.size() > kChannelIdLimit || has_control_character(id)) {
      return fail("controller-channel-scope-invalid");
    }
  }
  ControllerGrant grant;
  for (const auto& id : channel_ids) {
    // A repeated id is refused here, with the labels code. Past this loop the set and the id list
    // have the same size.
    if (!grant.allowed.insert(id).second) return fail("controller-labels-invalid");
  }
  // Each id takes at most one label, so a longer label list cannot be valid.
  if (labels.size() > grant.allowed.size()) return fail("controller-labels-invalid");
  std::size_t label_bytes = 0;
  for (const auto& label : labels) label_bytes += label.id.size() + label.name.size();
  if (!labels.empty() && label_bytes > kLabelBytesLimit) return fail("controller-labels-invalid");
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& label : labels) {
    // The emplace comes last, so only a label that passed the other tests is stored, and it fails
    // on a second label for the same id. Trimming serves only the emptiness test; the name is kept
    // as given.
    if (!grant.allowed.contains(label.id) || discovery::trim_white_space(label.name).empty() ||
        label.name.size() > kLabelNameLimit || has_control_character(label.name) ||
        !names.emplace(label.id, label.name).second) {
      return fail("controller-labels-invalid");
    }
  }
  for (std::size_t i = 0; i < channel_ids.size(); ++i) {
    const auto named = names.find(channel_ids[i]);
    // The fallback number is the position in the whole list, not among the unnamed: ids a, b, c
    // with only b labelled "News" give "Channel 1", "News", "Channel 3".
    grant.channels.push_back(
        {channel_ids[i], named != names.end() ? named->second : "Channel " + std::to_string(i + 1)});
  }
  return grant;
}

boost::asio::awaitable<Result<std::string>> lan_invite(std::shared_ptr<LanManager> manager,
                                                       std::optional<ControllerGrant> grant) {
  auto act = [&grant](LanServerState& state, LanTables& tables) -> Result<std::string> {
    auto code = lan_random_token();
    if (!code) return code;
    // The host must accept the code before the grant is stored, so a refused invitation leaves the
    // earlier pending grant in place.
    if (auto accepted = tables.host.accept_invitation(*code, state.now_ms()); !accepted) {
      return std::unexpected(accepted.error());
    }
    tables.pending_controller = std::move(grant);
    return code;
  };
  co_return co_await with_running_tables<std::string>(*manager, act);
}

boost::asio::awaitable<Result<std::vector<std::string>>> lan_viewers(std::shared_ptr<LanManager> manager) {
  auto act = [](LanServerState& state, LanTables& tables) -> Result<std::vector<std::string>> {
    // Sweeping first keeps expired sessions out of the list. The ids come in no particular order.
    prune_lan_state(state, tables, state.now_ms());
    std::vector<std::string> ids;
    for (const auto& [id, session] : tables.sessions) ids.push_back(id);
    return ids;
  };
  co_return co_await with_running_tables<std::vector<std::string>>(*manager, act);
}

boost::asio::awaitable<Result<void>> lan_revoke(std::shared_ptr<LanManager> manager, std::string viewer_id) {
  auto act = [&viewer_id](LanServerState& state, LanTables& tables) -> Result<void> {
    const auto found = tables.sessions.find(viewer_id);
    if (found == tables.sessions.end()) return {};
    // Copied before the erase, which destroys the session; the cookie is the key for all the
    // removals below.
    const auto cookie = found->second.cookie;
    tables.sessions.erase(found);
    if (auto revoked = state.registry.revoke(cookie); !revoked) return revoked;
    tables.host.revoke_viewer(cookie);
    tables.controllers.erase(cookie);
    // Erasing an entry drops its reply sender, which wakes the waiting request without an outcome.
    // A copy still in the queue is discarded by lan_next_control, which finds no pending entry for
    // it.
    std::erase_if(tables.pending_commands,
                  [&cookie](const auto& entry) { return same_secret(entry.second.controller, cookie); });
    return {};
  };
  co_return co_await with_running_tables<void>(*manager, act);
}

boost::asio::awaitable<Result<SharedMedia>> lan_publish(std::shared_ptr<LanManager> manager, std::string url,
                                                        std::optional<std::uint64_t> generation) {
  if (url.size() > kPublishedUrlLimit) co_return fail("lan-publication-invalid");
  auto parsed = discovery::parse_url(url);
  if (!parsed) co_return fail("lan-publication-invalid");
  if (auto checked = check_relay_upstream_url(*parsed); !checked) co_return std::unexpected(checked.error());
  // The parsed form serves both as the admitted upstream and as the key in upstream_tokens, so the
  // two agree.
  const auto address = parsed->href();
  const bool plain_http = parsed->scheme == "http";
  auto act = [&](LanServerState& state, LanTables& tables) -> Result<SharedMedia> {
    // This check waits for the locks because the permission belongs to the running server, not to
    // the address.
    if (plain_http && !state.allow_http) return fail("lan-upstream-http-denied");
    // A given generation must equal the newest announced one: with 5 announced, both 4 and 6 are
    // refused. Without one, the check is skipped.
    if (generation && (*generation >= kGenerationLimit || *generation != tables.host_generation)) {
      return fail("lan-obsolete-host-generation");
    }
    auto id = lan_random_token();
    if (!id) return std::unexpected(id.error());
    auto published = tables.host.publish(*id);
    if (!published) return std::unexpected(published.error());
    const auto revision = published->revision;
    if (auto set = state.registry.set_revision(revision); !set) return std::unexpected(set.error());
    // The host emptied its resources on publishing, so ids remembered for earlier addresses no
    // longer resolve and must go too.
    tables.upstream_tokens.clear();
    if (auto admitted = tables.host.admit_published(revision, *id, address); !admitted) {
      return std::unexpected(admitted.error());
    }
    tables.upstream_tokens[address] = *id;
    return SharedMedia{revision, *id};
  };
  co_return co_await with_running_tables<SharedMedia>(*manager, act);
}

boost::asio::awaitable<Result<SelectionChange>> lan_selection_changed(std::shared_ptr<LanManager> manager,
                                                                      std::uint64_t generation,
                                                                      std::optional<std::string> command_id,
                                                                      bool preserve_publication) {
  if (generation >= kGenerationLimit) co_return fail("lan-host-generation-invalid");
  auto act = [&](LanServerState& state, LanTables& tables) -> Result<SelectionChange> {
    if (generation < tables.host_generation) return fail("lan-obsolete-host-generation");
    // Repeating the current generation changes nothing: the publication and the pending commands
    // stay.
    if (generation == tables.host_generation) return SelectionChange{generation, current_revision(tables)};
    const auto now = state.now_ms();
    if (command_id) {
      const auto pending = tables.pending_commands.find(*command_id);
      // Checked before anything is written, so an inactive command leaves the tables as they were.
      if (pending == tables.pending_commands.end() || !pending_active(tables, pending->second, now)) {
        return fail("control-command-inactive");
      }
    }
    tables.host_generation = generation;
    std::uint64_t kept = current_revision(tables);
    if (!preserve_publication) {
      if (auto withdrawn = state.registry.withdraw_revision(); !withdrawn) return std::unexpected(withdrawn.error());
      tables.host.withdraw_publication();
      tables.upstream_tokens.clear();
      kept = 0;
    }
    // Without a command id every entry goes. Each dropped sender wakes its waiting request.
    std::erase_if(tables.pending_commands, [&command_id](const auto& entry) { return !command_id || entry.first != *command_id; });
    // The entry was found above under the same lock and spared by the erase, so at() cannot throw.
    // Restamping keeps it active: if revision 7 was withdrawn, the current revision reads 0 and
    // the command moves from 7 to 0.
    if (command_id) tables.pending_commands.at(*command_id).revision = kept;
    return SelectionChange{generation, current_revision(tables)};
  };
  co_return co_await with_running_tables<SelectionChange>(*manager, act);
}

boost::asio::awaitable<bool> lan_control_active(std::shared_ptr<LanManager> manager, std::string command_id) {
  auto check = [&command_id](LanServerState& state, LanTables& tables) {
    const auto pending = tables.pending_commands.find(command_id);
    return pending != tables.pending_commands.end() && pending_active(tables, pending->second, state.now_ms());
  };
  co_return co_await check_running_tables(*manager, check);
}

boost::asio::awaitable<bool> lan_control_allows(std::shared_ptr<LanManager> manager, std::string command_id,
                                                std::string channel_id) {
  auto check = [&command_id, &channel_id](LanServerState& state, LanTables& tables) {
    const auto pending = tables.pending_commands.find(command_id);
    if (pending == tables.pending_commands.end()) return false;
    // Same deadline and revision rules as pending_active; the controller is looked up separately
    // because its grant is needed.
    if (pending->second.deadline <= state.now_ms() || pending->second.revision != current_revision(tables)) return false;
    const auto* const controller = tables.controllers.find(pending->second.controller);
    return controller && controller->grant.allowed.contains(channel_id);
  };
  co_return co_await check_running_tables(*manager, check);
}

boost::asio::awaitable<Result<std::optional<RemoteControlCommand>>> lan_next_control(std::shared_ptr<LanManager> manager) {
  std::shared_ptr<LanServerState> state;
  {
    co_await manager->slot.lock();
    SlotRelease release{manager->slot};
    auto running = running_state(*manager);
    if (!running) co_return std::unexpected(running.error());
    state = *running;
  }
  // Neither lock is held while waiting; the queue never blocks its senders.
  const auto deadline = MonoClock::now() + std::chrono::milliseconds(250);
  std::optional<RemoteControlCommand> command;
  // Popping comes before the closed and deadline tests, so a command already waiting is taken even
  // then. The loop tests again after each wake, since a wake does not prove that a command is
  // there.
  while (!(command = state->control_queue.try_pop())) {
    // The cast truncates, so less than one millisecond left counts as none and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now());
    if (state->control_queue.closed() || left.count() <= 0) co_return std::optional<RemoteControlCommand>{};
    // on_ready calls wake at once when a command already waits, so one pushed between the pop and
    // this line is not missed.
    auto arm = [&state](std::function<void()> wake) { state->control_queue.on_ready(std::move(wake)); };
    co_await shell::suspend_until_or(arm, left);
  }
  // The command may have lapsed in the queue through its deadline, a new revision or a revoked
  // controller. It is then dropped and the call returns empty, even with waiting time left.
  const bool active = co_await lan_control_active(manager, command->command_id);
  if (!active) co_return std::optional<RemoteControlCommand>{};
  co_return command;
}

boost::asio::awaitable<Result<bool>> lan_acknowledge_control(std::shared_ptr<LanManager> manager, std::string command_id,
                                                             bool applied) {
  auto act = [&command_id, applied](LanServerState& state, LanTables& tables) -> Result<bool> {
    // Extracting makes the answer one-shot: a second acknowledgement finds no entry and returns
    // false.
    auto node = tables.pending_commands.extract(command_id);
    if (node.empty()) return false;
    // A command applied too late is reported as false, to the controller and to the caller alike.
    const bool confirmed = applied && pending_active(tables, node.mapped(), state.now_ms());
    node.mapped().reply.send(confirmed);
    return confirmed;
  };
  co_return co_await with_running_tables<bool>(*manager, act);
}

std::string write_remote_control_json(const std::optional<RemoteControlCommand>& command) {
  return record::write_text(command);
}

}  // namespace zorvex::sharing::lan
