// The sweep of stale download files: once per run, as soon as storage is ready, the temporary
// files that an interrupted archive download left in "archive-downloads-v1" are removed.
// Published downloads and every other file are never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "shell/operation_tracker.h"
#include "database/storage_cell.h"

namespace zorvex::archives {

inline constexpr std::string_view kDownloadDirectoryName = "archive-downloads-v1";
inline constexpr std::string_view kDownloadTempPrefix = ".download-";
inline constexpr std::size_t kSweepEntryLimit = 513;
inline constexpr int kSweepAttempts = 120;

enum class PathKind : std::uint8_t { File, Directory };

// The path's own state, links not followed. Errors: "archive-download-path-unavailable",
// "archive-download-path-refused" (a link, or not the expected kind).
Result<void> check_download_path_kind(const std::filesystem::path& path, PathKind expected);

struct SweepResult {
  std::uint64_t removed = 0;
  std::uint64_t bytes = 0;
};

// Removes the ".download-" files of `directory` last written before `sweep_instant`, looking at
// no more than the first 513 entries.
SweepResult remove_stale_download_temp_files(const std::filesystem::path& directory,
                                             std::filesystem::file_time_type sweep_instant);

// The current time, taken once per process at the first call: a ".download-" file last written
// before it belongs to an earlier run.
std::filesystem::file_time_type download_sweep_instant();

// Sweeps `directory` only when it is a real directory named "archive-downloads-v1". The sweep
// instant is taken at the first use in the run.
SweepResult sweep_download_directory(const std::filesystem::path& directory);

// What the sweep reaches of the application: the storage it sweeps, and the closing flag and
// operation count it is admitted by like a command.
struct SweepHandles {
  std::shared_ptr<database::StorageCell> storage;
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<shell::OperationTracker> operations;
};

// One attempt of the sweep thread: true when the thread is done (swept, or closing), false to
// try again a second later (storage not ready yet).
bool sweep_archive_downloads_once(const SweepHandles& handles);

// Starts the detached thread "zorv-download-sweep": at most 120 attempts, a second apart. A
// thread that cannot be started is dropped.
void spawn_download_sweep(SweepHandles handles);

}  // namespace zorvex::archives
