// The pairing host of one LAN server run: the single-use invitation, the paired browsers with
// their leases, and the publication with the resources admitted under it. Synchronous; its owner
// (the run's state) keeps it behind one lock. Times are server-clock milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sharing/lan/lan_token.h"

namespace zorvex::sharing::lan {

inline constexpr std::uint64_t kInvitationLifetimeMs = 120000;
inline constexpr std::uint64_t kViewerLeaseMs = 30000;
inline constexpr std::size_t kViewerLimit = 8;
inline constexpr std::uint8_t kPairingAttemptLimit = 5;
inline constexpr std::size_t kAdmittedResourceLimit = 4096;

struct Publication {
  std::string resource_id;
  std::uint64_t revision = 0;
};

class PairingHost {
 public:
  struct Viewer {
    std::uint64_t lease_deadline = 0;
    bool paused = false;
  };
  struct Resource {
    std::string upstream;
    std::uint64_t revision = 0;
  };

  // Errors: "invalid-server-secret".
  static Result<PairingHost> create(std::string secret, std::uint64_t now);

  // Errors: "invite-refused".
  Result<void> accept_invitation(std::string code, std::uint64_t now);
  // Errors: "pairing-expired-or-locked", "pairing-refused", "viewer-limit", "invalid-server-token".
  Result<void> pair_viewer(std::string_view presented, std::string viewer_token, std::uint64_t now);
  // The current publication, if any. Errors: "viewer-unauthorized".
  Result<std::optional<Publication>> touch_viewer(std::string_view token, bool paused, std::uint64_t now);
  // The resource's upstream address. Errors: "viewer-unauthorized", "viewer-paused",
  // "resource-not-admitted", "obsolete-revision".
  Result<std::string> authorize_viewer(std::string_view token, std::uint64_t revision,
                                       std::string_view resource_id, std::uint64_t now);
  // Errors: "publication-refused", "revision-exhausted".
  Result<Publication> publish(std::string resource_id);
  // Errors: "obsolete-revision", "invalid-resource-id", "resource-limit".
  Result<void> admit_published(std::uint64_t revision, std::string resource_id, std::string upstream);
  // All or nothing. Errors as admit_published.
  Result<void> admit(std::uint64_t revision, std::vector<std::pair<std::string, std::string>> entries);
  void revoke_viewer(std::string_view token);
  void withdraw_publication();
  void close();
  // Removes every viewer whose lease deadline is at or before `now`. Pairing runs it first (the
  // viewer limit counts live viewers); touching and authorizing look only at their own viewer,
  // whose passed lease removes it, since the state's sweep has just pruned the table.
  void prune(std::uint64_t now);

  std::size_t viewer_count() const { return viewers_.size(); }
  const std::optional<Publication>& publication() const { return publication_; }
  bool has_viewer(std::string_view token) const { return viewers_.contains(token); }

 private:
  PairingHost() = default;
  Viewer* live_viewer(std::string_view token, std::uint64_t now);
  std::string invitation_code_;
  std::optional<Publication> publication_;
  SecretTable<Viewer> viewers_;  // by viewer token
  std::unordered_map<std::string, Resource> resources_;
  std::uint64_t invitation_deadline_ = 0;
  std::uint64_t next_revision_ = 1;
  bool open_ = false;
  std::uint8_t attempts_ = 0;
};

}  // namespace zorvex::sharing::lan
