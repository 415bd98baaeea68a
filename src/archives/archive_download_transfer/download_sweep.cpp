/*
 * Deletes temporary download files left by earlier runs. A detached thread repeats an attempt
 * until storage is ready, the application is closing or the attempts run out. A ready attempt
 * derives the directory from the storage root, refuses links, and passes it on to be scanned. What
 * counts as stale is decided by one instant shared by the whole process, so files written during
 * the current run stay.
 */
#include "archives/archive_download_transfer/download_sweep.h"

#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "database/connections.h"

namespace zorvex::archives {
namespace fs = std::filesystem;

Result<void> check_download_path_kind(const fs::path& path, PathKind expected) {
  std::error_code error;
  // Looks at the entry itself, so a dangling link is refused as a link and not reported as
  // missing.
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return fail("archive-download-path-unavailable");
  const bool directory = status.type() == fs::file_type::directory;
  if (fs::is_symlink(status) || directory != (expected == PathKind::Directory)) {
    return fail("archive-download-path-refused");
  }
  return {};
}

SweepResult remove_stale_download_temp_files(const fs::path& directory, fs::file_time_type sweep_instant) {
  SweepResult result;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return result;
  std::size_t seen = 0;
  // Skipped entries count towards the limit too, which bounds the time spent in a crowded
  // directory.
  for (auto it = entries; it != fs::directory_iterator() && seen < kSweepEntryLimit; it.increment(error), ++seen) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.size() < 10 || !name.starts_with(kDownloadTempPrefix)) continue;
    // Must come before the time and size are read, since those calls follow links.
    if (!check_download_path_kind(path, PathKind::File)) continue;
    std::error_code stat_error;
    const auto written = fs::last_write_time(path, stat_error);
    if (stat_error || written >= sweep_instant) continue;
    // The size has to be read before the removal, but is added only once the file is really gone.
    const auto size = fs::file_size(path, stat_error);
    if (stat_error || !fs::remove(path, stat_error) || stat_error) continue;
    ++result.removed;
    result.bytes += size;
  }
  return result;
}

fs::file_time_type download_sweep_instant() {
  // A function-local static is initialised once, even when threads race to the first call.
  static const fs::file_time_type instant = fs::file_time_type::clock::now();
  return instant;
}

SweepResult sweep_download_directory(const fs::path& directory) {
  if (directory.filename() != kDownloadDirectoryName) return {};
  if (!check_download_path_kind(directory, PathKind::Directory)) return {};
  return remove_stale_download_temp_files(directory, download_sweep_instant());
}

bool sweep_archive_downloads_once(const SweepHandles& handles) {
  if (handles.closing->load()) return true;
  // Held until the function returns, so the sweep counts as an operation in flight.
  auto operation = enter_operation(*handles.operations, *handles.closing);
  if (!operation) return true;
  fs::path directory;
  {
    auto cell = handles.storage->read_lock();
    if (!cell || !(*cell)->state.is_ready()) return false;
    directory = (*cell)->state.ready->root.data_directory / kDownloadDirectoryName;
    if (!database::ensure_no_storage_links(directory)) return true;  // a link: nothing is swept
    sweep_download_directory(directory);
  }
  return true;
}

void spawn_download_sweep(SweepHandles handles) {
  try {
    // The thread is detached and may outlive the caller, so it owns its copies of the shared
    // handles.
    std::thread([handles = std::move(handles)] {
      set_current_thread_name("zorv-download-sweep");
      for (int attempt = 0; attempt < kSweepAttempts; ++attempt) {
        if (sweep_archive_downloads_once(handles)) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: stale files are then removed by the next download's preparation.
  }
}

}  // namespace zorvex::archives
