// The archive library's lock file "archive-library-v1.lock" in the data directory: shared for a
// library read, exclusive for a library write and for the start-up preparation of the storage
// root, so that a write excludes every other library operation of this process and of any other
// process on the same data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/file_lock.h"

namespace zorvex::archives {

inline constexpr const char* kArchiveLibraryLockName = "archive-library-v1.lock";

// Held for one operation (or the start-up preparation); dropping it releases the lock.
struct ArchiveLibraryLock {
  std::filesystem::path root;  // the data directory's final path, resolved under the lock
  FileLock file;
  bool shared = false;
};

// Polls every 10 ms until `timeout` (0: one attempt). `check` is the caller's continuation test;
// its code ends the wait unchanged. Errors: "storage-link-refused",
// "archive-library-storage-busy", "archive-library-storage-failed".
Result<ArchiveLibraryLock> lock_archive_library(const std::filesystem::path& data_directory,
                                                LockMode mode, std::chrono::milliseconds timeout,
                                                const std::function<Result<void>()>& check = {});

}  // namespace zorvex::archives
