#include "archives/archive_download_owner/archive_download_owner.h"

#include <limits>

namespace zorvex::archives {

ArchiveDownloadOwner& archive_download_owner() {
  static ArchiveDownloadOwner owner;
  return owner;
}

Result<std::optional<ArchiveDownloadProgress>> archive_download_status_snapshot(ArchiveDownloadOwner& owner) {
  std::shared_ptr<ActiveDownload> active;
  {
    auto state = owner.state.lock();
    if (!state) return std::unexpected(state.error());
    active = (*state)->active;
  }
  if (!active) return std::optional<ArchiveDownloadProgress>();
  auto progress = active->progress.lock();
  if (!progress) return std::unexpected(progress.error());
  return std::optional<ArchiveDownloadProgress>(**progress);
}

boost::asio::awaitable<Result<void>> archive_download_shutdown(ArchiveDownloadOwner& owner) {
  std::shared_ptr<ActiveDownload> active;
  {
    auto state = owner.state.lock();
    if (!state) co_return std::unexpected(state.error());
    if ((*state)->holds == std::numeric_limits<std::uint64_t>::max()) co_return fail("archive-download-owner-lock");
    ++(*state)->holds;
    active = (*state)->active;
  }
  if (active) {
    active->canceled.store(true);
    co_await active->run->wait_idle();
  }
  co_await owner.tracker->wait_idle();
  if (auto state = owner.state.lock(); state && (*state)->holds > 0) --(*state)->holds;
  if (active && active->cleanup_pending.load()) co_return fail("archive-download-cleanup-failed");
  co_return Result<void>{};
}

}  // namespace zorvex::archives
