#include "sharing/casting/casting_manager.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/ascii_token.h"

namespace zorvex::sharing::casting {

Result<shell::OperationGuard> enter_cast_command(CastingManager& manager) {
  if (manager.closing.load()) return fail("cast-application-closing");
  shell::OperationGuard permit = manager.commands->enter();
  // Counted before the re-check, so the shutdown's wait for the count cannot miss this command.
  if (manager.closing.load()) return fail("cast-application-closing");
  if (manager.commands->in_flight() > kMaxCastCommands) return fail("cast-command-busy");
  return permit;
}

bool valid_discovery_request_id(std::string_view id) { return is_ascii_token(id, 128, "-"); }

DiscoveryLease::~DiscoveryLease() {
  if (const auto owner = manager.lock(); owner && token) {
    if (auto discoveries = owner->discoveries.lock()) {
      const auto found = (*discoveries)->active.find(request_id);
      if (found != (*discoveries)->active.end() && found->second == token) (*discoveries)->active.erase(found);
    }
  }
  permit.end();
}

Result<DiscoveryLease> begin_cast_discovery(const std::shared_ptr<CastingManager>& manager, std::string_view request_id,
                                            std::chrono::steady_clock::time_point now) {
  auto permit = enter_cast_command(*manager);
  if (!permit) return std::unexpected(permit.error());
  if (!valid_discovery_request_id(request_id)) return fail("cast-discovery-invalid-request");
  auto discoveries = manager->discoveries.lock();
  if (!discoveries) return std::unexpected(discoveries.error());
  CastDiscoveryOwner& owner = **discoveries;
  if (std::find(owner.canceled.begin(), owner.canceled.end(), request_id) != owner.canceled.end()) {
    return fail("cast-discovery-canceled");
  }
  if (owner.active.contains(request_id)) return fail("cast-discovery-duplicate-request");
  if (owner.generation == std::numeric_limits<std::uint64_t>::max()) return fail("cast-discovery-owner-exhausted");
  ++owner.generation;
  for (auto& [id, token] : owner.active) token->source.request_stop();  // superseded
  auto token = std::make_shared<CancellationToken>();
  owner.active.emplace(std::string(request_id), token);
  DiscoveryLease lease;
  lease.request_id = std::string(request_id);
  lease.deadline = now + kDiscoveryWindow;
  lease.token = std::move(token);
  lease.generation = owner.generation;
  lease.permit = std::move(*permit);
  lease.manager = manager;
  return lease;
}

Result<void> cancel_cast_discovery(CastingManager& manager, std::string_view request_id) {
  if (!valid_discovery_request_id(request_id)) return fail("cast-discovery-invalid-request");
  auto discoveries = manager.discoveries.lock();
  if (!discoveries) return std::unexpected(discoveries.error());
  CastDiscoveryOwner& owner = **discoveries;
  if (const auto found = owner.active.find(request_id); found != owner.active.end()) {
    found->second->source.request_stop();
    return {};
  }
  if (std::find(owner.canceled.begin(), owner.canceled.end(), request_id) != owner.canceled.end()) return {};
  owner.canceled.emplace_back(request_id);
  if (owner.canceled.size() > kMaxCanceledDiscoveries) owner.canceled.pop_front();
  return {};
}

Result<void> check_discovery_lease(CastingManager& manager, const DiscoveryLease& lease,
                                   std::chrono::steady_clock::time_point now) {
  auto discoveries = manager.discoveries.lock();
  if (!discoveries) return std::unexpected(discoveries.error());
  if (manager.closing.load() || lease.token->source.stop_requested() ||
      (*discoveries)->generation != lease.generation) {
    return fail("cast-discovery-canceled");
  }
  if (now >= lease.deadline) return fail("cast-discovery-timeout");
  return {};
}

}  // namespace zorvex::sharing::casting
