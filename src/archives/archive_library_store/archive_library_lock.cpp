/*
 * Takes the library's lock file in a given mode and returns it with the resolved data directory.
 * The caller's check runs before anything is touched, during the wait and after the grant, and its
 * error is passed on as it is.
 */
#include "archives/archive_library_store/archive_library_lock.h"

#include "database/connections.h"

namespace zorvex::archives {
namespace fs = std::filesystem;

Result<ArchiveLibraryLock> lock_archive_library(const fs::path& data_directory, LockMode mode,
                                                std::chrono::milliseconds timeout,
                                                const std::function<Result<void>()>& check) {
  if (check) {
    if (auto go_on = check(); !go_on) return std::unexpected(go_on.error());
  }
  if (auto refused = database::ensure_no_storage_links(data_directory); !refused) {
    return std::unexpected(refused.error());
  }
  std::error_code error;
  // With the error_code overload a missing or unreadable directory gives false instead of
  // throwing.
  if (!fs::is_directory(data_directory, error)) return fail("archive-library-storage-failed");
  const fs::path path = data_directory / kArchiveLibraryLockName;
  if (auto refused = database::ensure_no_storage_links(path); !refused) {
    return std::unexpected(refused.error());
  }
  auto file = lock_file({path, mode, timeout, "archive-library-storage-busy",
                         "archive-library-storage-failed", check});
  // From here on an early return destroys the local file, which releases the lock again.
  if (!file) return std::unexpected(file.error());
  if (check) {
    if (auto go_on = check(); !go_on) return std::unexpected(go_on.error());
  }
  // The file was swapped for a link between the open and the lock: not ours to trust.
  if (auto refused = database::ensure_no_storage_links(path); !refused) {
    return std::unexpected(refused.error());
  }
  // Resolved only while the lock is held, so the root belongs to the directory this operation
  // works on.
  fs::path root = fs::canonical(data_directory, error);
  if (error) return fail("archive-library-storage-failed");
  return ArchiveLibraryLock{std::move(root), std::move(*file), mode == LockMode::Shared};
}

}  // namespace zorvex::archives
