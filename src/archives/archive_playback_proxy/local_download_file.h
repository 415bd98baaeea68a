// A downloaded archive file that playback reads through its open handle: the file state it was
// verified with, and bounded range reads that first confirm the file is still in that state (a
// changed size or last-write time, or a file that is no longer regular, ends playback).
// Blocking: callers run the reads on the blocking pool. Reads of one file may run concurrently;
// each names its own offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kLocalRangeReadLimit = 65536;

struct LocalFileState {
  std::int64_t last_write_ns = 0;
  std::uint64_t size = 0;
  bool regular = false;

  // Same regular file, same size and last-write time.
  bool same_as(const LocalFileState& other) const {
    return regular && other.regular && size == other.size && last_write_ns == other.last_write_ns;
  }
};

struct VerifiedDownloadFile {
  VerifiedDownloadFile(int descriptor, LocalFileState verified);
  ~VerifiedDownloadFile();
  VerifiedDownloadFile(const VerifiedDownloadFile&) = delete;
  VerifiedDownloadFile& operator=(const VerifiedDownloadFile&) = delete;

  int fd;
  LocalFileState state;
};

// The state read through an open descriptor. Error: "archive-download-storage-failed".
Result<LocalFileState> read_local_file_state(int fd);

// Opens `path` read-only and records its state (no content check: callers that need proof of
// the content check it first). Errors: "archive-download-file-unavailable",
// "archive-download-storage-failed", "archive-download-file-changed" (not a regular file).
Result<std::shared_ptr<const VerifiedDownloadFile>> open_local_download_file(const std::filesystem::path& path);

// Exactly `length` bytes at `offset`. Errors: "archive-download-file-changed" (more than 64 KiB,
// past the verified size, a changed state, the file ended early), "archive-download-storage-failed",
// "archive-download-file-read-failed".
Result<std::string> read_local_download_range(const VerifiedDownloadFile& file, std::uint64_t offset,
                                              std::uint64_t length);

}  // namespace zorvex::archives
