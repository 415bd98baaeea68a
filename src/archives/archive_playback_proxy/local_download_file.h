// A downloaded archive file that playback reads through its open handle: the file state it was
// verified with, and bounded range reads that first confirm the file is still in that state (a
// changed size or last-write time, or a file that is no longer regular, ends playback).
// Blocking: callers run the reads on the blocking pool. Reads of one file may run concurrently;
// each names its own offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "archives/archive_download_store/download_store.h"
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

inline constexpr std::uint64_t kLocalDownloadSizeLimit = 68'719'476'736;  // 64 GiB

struct VerifiedDownloadFile {
  VerifiedDownloadFile(int descriptor, LocalFileState verified);
  ~VerifiedDownloadFile();
  VerifiedDownloadFile(const VerifiedDownloadFile&) = delete;
  VerifiedDownloadFile& operator=(const VerifiedDownloadFile&) = delete;

  int fd;  // read-only, shared by every range read of a session
  LocalFileState state;
  // Set by the full check: the entry the file was proven against, and its list row.
  std::optional<archive_download_store::Saved> entry;
  std::optional<archive_download_store::DownloadEntryView> summary;
};

// The state read through an open descriptor. Error: "archive-download-storage-failed".
Result<LocalFileState> read_local_file_state(int fd);

// Opens `path` read-only and records its state (no content check: callers that need proof of
// the content check it first). Errors: "archive-download-file-unavailable",
// "archive-download-storage-failed", "archive-download-file-changed" (not a regular file).
Result<std::shared_ptr<const VerifiedDownloadFile>> open_local_download_file(const std::filesystem::path& path);

// Proves the stored download `download_ref` of `directory` against its entry: the store at
// `expected_revision`, the entry live, its file a regular file of its size whose SHA-256 matches
// and which begins with an MP4 file-type box, unchanged from before the read to after it; the
// entry read again at the end. `check` runs first, before every 64 KiB read and before the re-read.
// Errors: the check's and the store's codes, "archive-download-revision-invalid",
// "archive-download-revision-stale", "archive-download-unavailable", "storage-link-refused",
// "archive-download-file-missing", "archive-download-file-unavailable",
// "archive-download-file-changed", "archive-download-file-read-failed",
// "archive-download-file-corrupt", "archive-download-storage-failed".
Result<std::shared_ptr<const VerifiedDownloadFile>> check_local_download_file(
    const std::filesystem::path& directory, std::string_view download_ref, std::string_view expected_revision,
    const archive_download_store::DownloadCheck& check);

// The entry as it is stored now must equal `expected` and be live. Errors: the store's codes,
// "archive-download-unavailable", "archive-download-file-changed".
Result<void> read_download_entry(const std::filesystem::path& directory, const archive_download_store::Saved& expected);

// Exactly `length` bytes at `offset`. Errors: "archive-download-file-changed" (more than 64 KiB,
// past the verified size, a changed state, the file ended early), "archive-download-storage-failed",
// "archive-download-file-read-failed".
Result<std::string> read_local_download_range(const VerifiedDownloadFile& file, std::uint64_t offset,
                                              std::uint64_t length);

}  // namespace zorvex::archives
