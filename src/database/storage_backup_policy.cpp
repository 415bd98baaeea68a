/*
 * Walks one directory, without descending into it, and picks out leftover temporary files by name
 * and type.
 */
#include "database/storage_backup_policy.h"

#include <system_error>

#include "common/atomic_file.h"

namespace zorvex::database {

std::vector<std::filesystem::path> list_stale_temp_files(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::vector<fs::path> stale;
  std::error_code error;
  // An error while walking ends the loop without throwing, and the paths found so far are still
  // returned.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    // symlink_status does not follow links, so a link is judged as a link.
    if (entry_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (is_temporary_file_name(it->path().filename().string())) stale.push_back(it->path());
  }
  return stale;
}

}  // namespace zorvex::database
