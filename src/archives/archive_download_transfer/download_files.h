// The download directory "archive-downloads-v1" as files: its preparation and capacity, the
// free-space rule, the temporary file a transfer writes, the publication of a finished transfer
// under its final name (the download reference + ".mp4", never replacing a file), the removal of
// a published file, and the discard of a transferred file that is not published.
//
// Everything here blocks: callers run it on the blocking pool. Failures are kebab-case codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::size_t kDownloadDirectoryCapacity = 512;
inline constexpr std::uint64_t kDownloadSizeLimit = 68'719'476'736;  // 64 GiB
inline constexpr std::uint64_t kDownloadSpaceReserve = 268'435'456;  // 256 MiB

// "archive-download-space-exhausted" for a full device or quota, else "archive-download-write-failed".
Error map_download_io_error(const std::error_code& error);

// Creates the directory (one level) when missing, checks it and its parent, removes stale
// temporary files and refuses a full directory. Answers its absolute path. Errors:
// "archive-download-path-refused", "archive-download-path-unavailable",
// "archive-download-directory-capacity", the I/O codes.
Result<std::filesystem::path> prepare_download_directory(const std::filesystem::path& path);

// Bytes the calling user may still write on the directory's volume.
// Error: "archive-download-space-unavailable".
Result<std::uint64_t> download_free_space(const std::filesystem::path& directory);

// The size plus the larger of 256 MiB and a twentieth of it must be free. Errors:
// "archive-download-size-invalid" (0, past 64 GiB, or the need overflows),
// "archive-download-space-insufficient".
Result<void> check_download_space(std::uint64_t size, std::uint64_t free_bytes);

// An open file of the download directory, removed when dropped unless it was handed on.
class DownloadTempFile {
 public:
  DownloadTempFile() = default;
  DownloadTempFile(int descriptor, std::filesystem::path path) : fd_(descriptor), path_(std::move(path)) {}
  DownloadTempFile(DownloadTempFile&& other) noexcept;
  DownloadTempFile& operator=(DownloadTempFile&& other) noexcept;
  DownloadTempFile(const DownloadTempFile&) = delete;
  DownloadTempFile& operator=(const DownloadTempFile&) = delete;
  ~DownloadTempFile();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes and removes the file. Error: "archive-download-cleanup-failed".
  Result<void> remove();
  // Closes the handle, keeping the file (its path stays known).
  void close();
  // Closes the handle and drops the path: the file was moved away.
  void forget();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// A new ".download-" file with six random letters or digits, created exclusively in `directory`.
// Errors: the I/O codes.
Result<DownloadTempFile> create_download_temp_file(const std::filesystem::path& directory);

// A finished temporary file: its content's SHA-256, its size and whether the provider's SHA-1
// matched it.
struct TransferredFile {
  std::string sha256;
  DownloadTempFile file;
  std::uint64_t size = 0;
  bool provider_sha1_checked = false;
};

struct PublishedDownload {
  std::string published_name;
  std::string sha256;
  std::uint64_t size = 0;
  bool provider_sha1_checked = false;
};

using DownloadContinueCheck = std::function<Result<void>()>;

// Moves the temporary file to `download_ref` + ".mp4" beside it, flushed and without replacing
// anything; the temporary file is removed on every failure. Errors: the check's code,
// "archive-download-reference-invalid", "archive-download-writer-lost",
// "archive-download-path-refused", "archive-download-publish-failed",
// "archive-download-cleanup-failed" (the temporary file could not be removed).
Result<PublishedDownload> publish_download_file(TransferredFile transferred, std::string_view download_ref,
                                                const DownloadContinueCheck& check);

// Removes the published file `file_name` (which must be `download_ref` + ".mp4"); a file already
// gone is success. Errors: "archive-download-path-refused", "archive-download-path-unavailable",
// "archive-download-cleanup-failed".
Result<void> remove_download_path(const std::filesystem::path& directory, std::string_view download_ref,
                                  std::string_view file_name);

// Error: "archive-download-cleanup-failed".
Result<void> discard_transferred_file(TransferredFile& transferred);

}  // namespace zorvex::archives
