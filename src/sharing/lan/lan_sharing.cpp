#include "sharing/lan/lan_sharing.h"

#include <map>
#include <set>

#include "discovery/text_scan.h"
#include "sharing/lan/lan_token.h"

namespace zorvex::sharing::lan {

namespace {

constexpr std::size_t kScopeIdLimit = 100000;
constexpr std::size_t kScopeBytesLimit = 1048576;
constexpr std::size_t kChannelIdLimit = 256;
constexpr std::size_t kLabelBytesLimit = 4194304;
constexpr std::size_t kLabelNameLimit = 160;

bool has_control_character(std::string_view text) {
  if (!discovery::is_valid_utf8(text)) return true;
  while (!text.empty()) {
    const auto [point, length] = discovery::next_code_point(text);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return true;
    text.remove_prefix(length);
  }
  return false;
}

struct SlotRelease {
  SlotLock& slot;
  ~SlotRelease() { slot.unlock(); }
};

// The running state while the caller holds the slot. Errors: "lan-not-running".
Result<std::shared_ptr<LanServerState>> running_state(LanManager& manager) {
  auto slot = manager.server.lock();
  if (!slot || !(**slot) || !(**slot)->state) return fail("lan-not-running");
  return (**slot)->state;
}

}  // namespace

Result<ControllerGrant> controller_grant(const std::vector<std::string>& channel_ids,
                                         const std::vector<ControllerChannel>& labels) {
  if (channel_ids.empty() || channel_ids.size() > kScopeIdLimit) return fail("controller-channel-scope-invalid");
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
    if (!grant.allowed.insert(id).second) return fail("controller-labels-invalid");
  }
  if (labels.size() > grant.allowed.size()) return fail("controller-labels-invalid");
  std::size_t label_bytes = 0;
  for (const auto& label : labels) label_bytes += label.id.size() + label.name.size();
  if (!labels.empty() && label_bytes > kLabelBytesLimit) return fail("controller-labels-invalid");
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& label : labels) {
    if (!grant.allowed.contains(label.id) || discovery::trim_white_space(label.name).empty() ||
        label.name.size() > kLabelNameLimit || has_control_character(label.name) ||
        !names.emplace(label.id, label.name).second) {
      return fail("controller-labels-invalid");
    }
  }
  for (std::size_t i = 0; i < channel_ids.size(); ++i) {
    const auto named = names.find(channel_ids[i]);
    grant.channels.push_back(
        {channel_ids[i], named != names.end() ? named->second : "Channel " + std::to_string(i + 1)});
  }
  return grant;
}

boost::asio::awaitable<Result<std::string>> lan_invite(std::shared_ptr<LanManager> manager,
                                                       std::optional<ControllerGrant> grant) {
  co_await manager->slot.lock();
  SlotRelease release{manager->slot};
  auto state = running_state(*manager);
  if (!state) co_return std::unexpected(state.error());
  auto tables = (*state)->tables.lock();
  if (!tables) co_return fail("lan-state-unavailable");
  auto code = lan_random_token();
  if (!code) co_return std::unexpected(code.error());
  if (auto accepted = (**tables).host.accept_invitation(*code, (*state)->now_ms()); !accepted) {
    co_return std::unexpected(accepted.error());
  }
  (**tables).pending_controller = std::move(grant);
  co_return std::move(*code);
}

boost::asio::awaitable<Result<std::vector<std::string>>> lan_viewers(std::shared_ptr<LanManager> manager) {
  co_await manager->slot.lock();
  SlotRelease release{manager->slot};
  auto state = running_state(*manager);
  if (!state) co_return std::unexpected(state.error());
  auto tables = (*state)->tables.lock();
  if (!tables) co_return fail("lan-state-unavailable");
  prune_lan_state(**state, **tables, (*state)->now_ms());
  std::vector<std::string> ids;
  for (const auto& [id, session] : (**tables).sessions) ids.push_back(id);
  co_return ids;
}

boost::asio::awaitable<Result<void>> lan_revoke(std::shared_ptr<LanManager> manager, std::string viewer_id) {
  co_await manager->slot.lock();
  SlotRelease release{manager->slot};
  auto state = running_state(*manager);
  if (!state) co_return std::unexpected(state.error());
  auto tables = (*state)->tables.lock();
  if (!tables) co_return fail("lan-state-unavailable");
  auto& t = **tables;
  const auto found = t.sessions.find(viewer_id);
  if (found == t.sessions.end()) co_return Result<void>{};
  const auto cookie = found->second.cookie;
  t.sessions.erase(found);
  if (auto revoked = (*state)->registry.revoke(cookie); !revoked) co_return revoked;
  t.host.revoke_viewer(cookie);
  t.controllers.erase(cookie);
  std::erase_if(t.pending_commands, [&cookie](const auto& entry) { return entry.second.controller == cookie; });
  co_return Result<void>{};
}

}  // namespace zorvex::sharing::lan
