/*
 * Resolves a host, admits its addresses all together or not at all, and serves stored address
 * lists from a map guarded by a mutex.
 */
#include "catalog/vetted_resolver.h"

#include <algorithm>
#include <memory>

#include "discovery/ip_address.h"
#include "discovery/name_resolution.h"

namespace zorvex::catalog {

std::expected<std::vector<discovery::IpAddress>, Vetting> vet_public_host(const discovery::NetworkAccess& access,
                                                                          std::string_view host, std::size_t limit) {
  const auto resolver =
      access.resolver ? access.resolver : std::make_shared<const discovery::CachingResolver>();
  auto addresses = resolver->resolve(host);
  if (!addresses || addresses->empty()) return std::unexpected(Vetting::Unresolved);
  // One address that is not public refuses the whole answer; the others are not returned without
  // it.
  if (addresses->size() > limit ||
      !std::ranges::all_of(*addresses, [](const auto& address) { return discovery::is_public_address(address); })) {
    return std::unexpected(Vetting::Refused);
  }
  return std::move(*addresses);
}

void VettedResolver::add(std::string host, std::vector<discovery::IpAddress> addresses) {
  const std::lock_guard lock(mutex_);
  // Adding a host again replaces its earlier addresses.
  hosts_[std::move(host)] = std::move(addresses);
}

Result<std::vector<discovery::IpAddress>> VettedResolver::resolve(std::string_view host) const {
  const std::lock_guard lock(mutex_);
  // The lookup compares names exactly, so a host must be spelled as it was added.
  const auto found = hosts_.find(host);
  if (found == hosts_.end()) return fail("dns-failure", std::string(host));
  // The list is copied while the lock is held, so a later add cannot change what the caller
  // received.
  return found->second;
}

}  // namespace zorvex::catalog
