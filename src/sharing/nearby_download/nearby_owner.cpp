/*
 * Reads, updates and ends the current share through the owner's locks. The share lock guards
 * whether a share exists; its counters have locks of their own, taken while the share lock is held
 * when a status or check-in id is made. The end reason's lock is not held together with the
 * share's in these functions, so the two cannot deadlock. Ending a share signals its counters and
 * stop source before the owner lets go of it.
 */
#include "sharing/nearby_download/nearby_owner.h"

#include "common/hex.h"

namespace zorvex::sharing::nearby_download {
namespace {

std::optional<EndReason> read_end_reason(NearbyOwner& owner) {
  auto reason = owner.end_reason.lock();
  return reason ? **reason : std::nullopt;
}

// Marks a share over: open connections stop reading, the serve loop sees its token.
void end_share(NearbyShare& share) {
  share.counters->closed.store(true);
  // Runs stop callbacks on this thread, while callers hold the share lock, so a callback must not
  // take that lock itself.
  share.stop.request_stop();
}

// Needs now before expires: a negative remainder would turn into a huge unsigned number.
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
    // An expired share may still be stored until its loop wakes, so the time is checked here as
    // well.
    if (current && now < current->expires && !current->stop.stop_requested()) return active_status(*current, now);
  }
  NearbyStatus status;
  status.ended = reason;
  return status;
}

void record_failed_guess(ShareCounters& counters, const std::string& peer) {
  if (auto failures = counters.failures.lock()) {
    auto& table = **failures;
    // A peer already listed keeps counting when the table is full; only new ones are left out.
    if (const auto found = table.find(peer); found != table.end()) {
      ++found->second;
    } else if (table.size() < kTrackedAddresses) {
      table.emplace(peer, 1);
    }
  }
  counters.total_failures.fetch_add(1);
}

bool address_blocked(ShareCounters& counters, const std::string& peer) {
  auto failures = counters.failures.lock();
  // Without the table a peer's guesses cannot be checked, so it is refused.
  if (!failures) return true;
  const auto found = (*failures)->find(peer);
  return found != (*failures)->end() && found->second > kAddressGuessLimit;
}

ServedFile desktop_served_file(std::filesystem::path path, std::string sha256, std::uint64_t size) {
  return ServedFile{
      .path = std::move(path),
      .sha256 = std::move(sha256),
      .size = size,
      .download_name = "zorvex",
      .content_type = "application/octet-stream",
      .hint = "Save it in a folder of its own, make it executable (chmod +x zorvex) and open it.",
      .kind = FileKind::Linux,
      .signer_fingerprint = std::nullopt,
  };
}

std::optional<std::string> issue_install_check_in(NearbyOwner& owner, std::chrono::steady_clock::time_point now) {
  auto share = owner.share.lock();
  if (!share || !**share) return std::nullopt;
  auto& current = ***share;
  if (now >= current.expires || current.stop.stop_requested()) return std::nullopt;
  // Drawn before anything is changed, so a failing random source leaves the earlier id valid.
  auto id = random_lower_hex(8);
  if (!id) return std::nullopt;
  auto slot = current.counters->install_id.lock();
  if (!slot) return std::nullopt;
  **slot = *id;
  // The id's lock is still held, so no report can match the new id before the old result is
  // cleared.
  auto result = current.counters->check_in.lock();
  if (!result) return std::nullopt;
  **result = std::nullopt;
  return id;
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
    // The URL holds port and code, so a late end from a replaced share leaves its successor and
    // the stored reason alone.
    if (!share || !**share || (**share)->url != url) return;
    end_share(***share);
    (*share)->reset();
  }
  if (auto stored = owner.end_reason.lock()) **stored = reason;
}

}  // namespace zorvex::sharing::nearby_download
