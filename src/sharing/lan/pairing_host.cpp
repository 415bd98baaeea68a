/*
 * Keeps the pairing state of a LAN server: the current invitation, the viewers with their leases,
 * and the publication with the upstream addresses admitted under it. pair_viewer trades the
 * invitation code for a lease, which touch_viewer extends and authorize_viewer only checks.
 * publish starts a new revision with no resources, and admit_published and admit fill them for
 * that revision alone. Callers pass in the time and do the locking.
 */
#include "sharing/lan/pairing_host.h"

#include <limits>
#include <unordered_set>

#include "sharing/lan/lan_token.h"

namespace zorvex::sharing::lan {

Result<PairingHost> PairingHost::create(std::string secret, std::uint64_t now) {
  if (!is_hex64(secret)) return fail("invalid-server-secret");
  PairingHost host;
  // The server secret doubles as the first invitation code.
  host.invitation_code_ = std::move(secret);
  host.invitation_deadline_ = saturating_add(now, kInvitationLifetimeMs);
  host.open_ = true;
  return host;
}

Result<void> PairingHost::accept_invitation(std::string code, std::uint64_t now) {
  if (!open_ || !is_hex64(code)) return fail("invite-refused");
  invitation_code_ = std::move(code);
  invitation_deadline_ = saturating_add(now, kInvitationLifetimeMs);
  // A new code replaces the old one and starts with a full set of attempts, which also lifts a
  // lock-out.
  attempts_ = 0;
  return {};
}

void PairingHost::prune(std::uint64_t now) {
  viewers_.erase_if([now](const std::string&, const Viewer& viewer) { return viewer.lease_deadline <= now; });
}

Result<void> PairingHost::pair_viewer(std::string_view presented, std::string viewer_token, std::uint64_t now) {
  prune(now);
  if (!open_ || now >= invitation_deadline_ || attempts_ >= kPairingAttemptLimit) {
    return fail("pairing-expired-or-locked");
  }
  // Counted before the comparison, so every try that reaches the code uses up an attempt, the
  // right code included.
  ++attempts_;
  if (!same_secret(presented, invitation_code_)) return fail("pairing-refused");
  if (viewers_.size() >= kViewerLimit) return fail("viewer-limit");
  if (!is_hex64(viewer_token) || viewers_.contains(viewer_token)) return fail("invalid-server-token");
  viewers_.insert_or_assign(std::move(viewer_token), Viewer{saturating_add(now, kViewerLeaseMs), false});
  // Ending the deadline makes the code single-use. Clearing the code alone would not do, since
  // same_secret treats two empty strings as equal.
  invitation_deadline_ = now;
  invitation_code_.clear();
  return {};
}

// Drops an expired viewer on access, so callers need no prior prune. The pointer is good only
// until that viewer's entry is removed.
PairingHost::Viewer* PairingHost::live_viewer(std::string_view token, std::uint64_t now) {
  auto* const found = viewers_.find(token);
  if (!found || found->lease_deadline > now) return found;
  viewers_.erase(token);
  return nullptr;
}

Result<std::optional<Publication>> PairingHost::touch_viewer(std::string_view token, bool paused, std::uint64_t now) {
  auto* const found = live_viewer(token, now);
  if (!found) return fail("viewer-unauthorized");
  found->lease_deadline = saturating_add(now, kViewerLeaseMs);
  found->paused = paused;
  return publication_;
}

Result<std::string> PairingHost::authorize_viewer(std::string_view token, std::uint64_t revision,
                                                  std::string_view resource_id, std::uint64_t now) {
  const auto* const viewer = live_viewer(token, now);
  if (!viewer) return fail("viewer-unauthorized");
  if (viewer->paused) return fail("viewer-paused");
  const auto resource = resources_.find(std::string(resource_id));
  if (resource == resources_.end()) return fail("resource-not-admitted");
  if (resource->second.revision != revision) return fail("obsolete-revision");
  return resource->second.upstream;
}

Result<Publication> PairingHost::publish(std::string resource_id) {
  if (!open_ || !is_hex64(resource_id)) return fail("publication-refused");
  const auto revision = next_revision_;
  // The largest value is never issued, so the increment below cannot wrap.
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail("revision-exhausted");
  next_revision_ = revision + 1;
  resources_.clear();
  publication_ = Publication{std::move(resource_id), revision};
  return *publication_;
}

Result<void> PairingHost::admit_published(std::uint64_t revision, std::string resource_id, std::string upstream) {
  if (!publication_ || publication_->revision != revision) return fail("obsolete-revision");
  if (!is_hex64(resource_id) || resources_.contains(resource_id)) return fail("invalid-resource-id");
  if (resources_.size() >= kAdmittedResourceLimit) return fail("resource-limit");
  resources_.emplace(std::move(resource_id), Resource{std::move(upstream), revision});
  return {};
}

Result<void> PairingHost::admit(std::uint64_t revision, std::vector<std::pair<std::string, std::string>> entries) {
  if (!publication_ || publication_->revision != revision) return fail("obsolete-revision");
  // Catches ids repeated within the batch. The views point into entries, so the strings may be
  // moved only after the last use of this set.
  std::unordered_set<std::string_view> seen;
  for (const auto& [id, upstream] : entries) {
    if (!is_hex64(id) || resources_.contains(id) || !seen.insert(id).second) return fail("invalid-resource-id");
  }
  // The test avoids unsigned wrap-around. With room for 3, a batch of 4 is refused whole, as
  // nothing is inserted until all checks pass.
  const std::size_t room = resources_.size() >= kAdmittedResourceLimit ? 0 : kAdmittedResourceLimit - resources_.size();
  if (room < entries.size()) return fail("resource-limit");
  for (auto& [id, upstream] : entries) resources_.emplace(std::move(id), Resource{std::move(upstream), revision});
  return {};
}

void PairingHost::revoke_viewer(std::string_view token) { viewers_.erase(token); }

// next_revision_ is left alone, so a later publication does not reuse a withdrawn revision.
void PairingHost::withdraw_publication() {
  publication_.reset();
  resources_.clear();
}

void PairingHost::close() {
  // With this false, invitations, pairing and publishing are refused, and no method here sets it
  // back.
  open_ = false;
  viewers_.clear();
  resources_.clear();
  publication_.reset();
  invitation_code_.clear();
}

}  // namespace zorvex::sharing::lan
