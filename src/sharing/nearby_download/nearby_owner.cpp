#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::sharing::nearby_download {
namespace {

std::optional<EndReason> read_end_reason(NearbyOwner& owner) {
  auto reason = owner.end_reason.lock();
  return reason ? **reason : std::nullopt;
}

// Marks a share over: open connections stop reading, the serve loop sees its token.
void end_share(NearbyShare& share) {
  share.counters->closed.store(true);
  share.stop.request_stop();
}

NearbyStatus active_status(const NearbyShare& share, std::chrono::steady_clock::time_point now) {
  NearbyStatus status;
  status.active = true;
  status.url = share.url;
  status.expires_in_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(share.expires - now).count());
  if (auto visitors = share.counters->visitors.lock()) {
    status.visitors = static_cast<std::uint32_t>((*visitors)->size());
  }
  status.downloads = share.counters->downloads.load();
  status.completed = share.counters->completed.load();
  if (auto check_in = share.counters->check_in.lock()) status.check_in = **check_in;
  return status;
}

}  // namespace

NearbyStatus nearby_status_snapshot(NearbyOwner& owner, std::chrono::steady_clock::time_point now) {
  const auto reason = read_end_reason(owner);
  if (auto share = owner.share.lock()) {
    const auto& current = **share;
    if (current && now < current->expires && !current->stop.stop_requested()) return active_status(*current, now);
  }
  NearbyStatus status;
  status.ended = reason;
  return status;
}

void stop_nearby_share(NearbyOwner& owner) {
  auto share = owner.share.lock();
  if (!share || !**share) return;
  end_share(***share);
  (*share)->reset();
}

void finish_nearby_share(NearbyOwner& owner, std::string_view url, std::optional<EndReason> reason) {
  {
    auto share = owner.share.lock();
    if (!share || !**share || (**share)->url != url) return;
    end_share(***share);
    (*share)->reset();
  }
  if (auto stored = owner.end_reason.lock()) **stored = reason;
}

}  // namespace zorvex::sharing::nearby_download
