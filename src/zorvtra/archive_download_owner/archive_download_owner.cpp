/*
 * Keeps one shared archive download owner, built on first use, and copies out the progress of its
 * active download, or an empty optional when there is none.
 */
#include "zorvtra/archive_download_owner/archive_download_owner.h"

namespace zorvex::zorvtra {

ArchiveDownloadOwner& archive_download_owner() {
  static ArchiveDownloadOwner owner;
  return owner;
}

Result<std::optional<ArchiveDownloadProgress>> archive_download_status_snapshot(ArchiveDownloadOwner& owner) {
  std::shared_ptr<ActiveDownload> active;
  {
    auto state = owner.state.lock();
    if (!state) return std::unexpected(state.error());
    // Copying the shared pointer keeps the download alive after the state lock ends with this
    // block, so the progress lock is taken without it.
    active = (*state)->active;
  }
  if (!active) return std::optional<ArchiveDownloadProgress>();
  auto progress = active->progress.lock();
  if (!progress) return std::unexpected(progress.error());
  return std::optional<ArchiveDownloadProgress>(**progress);
}

}  // namespace zorvex::zorvtra
