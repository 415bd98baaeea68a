/*
 * Handles a downloaded file on disk from its directory and temporary name to its published name or
 * its removal. The directory is prepared and swept, free space is compared with the expected size,
 * and a temporary file is created under a random name. An object owns that file and deletes it
 * when dropped, so an abandoned transfer cleans up after itself. Publishing renames it within the
 * same directory and then ends the ownership. Failures come back as error codes, and a failed
 * cleanup during publishing takes the place of the error that led to it.
 */
#include "archives/archive_download_transfer/download_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "archives/archive_download_transfer/download_sweep.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "common/hex.h"

namespace zorvex::archives {
namespace fs = std::filesystem;
namespace {

Error errno_error(int number) { return map_download_io_error(std::error_code(number, std::generic_category())); }

// The directory's own entry is made durable after a name appears in it or leaves it.
void sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string random_name_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto hex = random_lower_hex(6);
  std::string suffix;
  if (!hex) return suffix;
  // Two hex digits give one byte, and its remainder by 36 picks the character: "25" is 37, which
  // leaves 1 and gives "b". Without random data the suffix stays empty, which the caller detects
  // by its size.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto byte = static_cast<std::size_t>(std::stoul(hex->substr(i * 2, 2), nullptr, 16));
    suffix += kAlphabet[byte % kAlphabet.size()];
  }
  return suffix;
}

// Removes the temporary file and turns `cause` into the cleanup code when that fails.
Error removed_or(DownloadTempFile& file, Error cause) {
  if (auto removed = file.remove(); !removed) return removed.error();
  return cause;
}

}  // namespace

Error map_download_io_error(const std::error_code& error) {
  // An exhausted disk quota is reported like a full disk, since both mean that no more can be
  // written.
  if (error == std::errc::no_space_on_device || error.value() == EDQUOT) {
    return Error{"archive-download-space-exhausted", error.message()};
  }
  return Error{"archive-download-write-failed", error.message()};
}

Result<fs::path> prepare_download_directory(const fs::path& path) {
  if (path.filename() != kDownloadDirectoryName || !path.has_parent_path()) return fail("archive-download-path-refused");
  if (auto parent = check_download_path_kind(path.parent_path(), PathKind::Directory); !parent) return std::unexpected(parent.error());
  // An existing entry is accepted at this point, and the kind check after it decides whether it is
  // a directory. A new one is open to its owner alone.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  if (auto own = check_download_path_kind(path, PathKind::Directory); !own) return std::unexpected(own.error());
  // Stale temporary files are swept before the count so that they do not use up the capacity. A
  // directory holding exactly the capacity passes; one entry more is refused.
  remove_stale_download_temp_files(path, download_sweep_instant());
  std::error_code error;
  std::size_t entries = 0;
  for (fs::directory_iterator it(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    if (++entries > kDownloadDirectoryCapacity) return fail("archive-download-directory-capacity");
  }
  if (error) return std::unexpected(map_download_io_error(error));
  auto absolute = fs::absolute(path, error);
  if (error) return std::unexpected(map_download_io_error(error));
  return absolute;
}

Result<std::uint64_t> download_free_space(const fs::path& directory) {
  struct statvfs volume {};
  if (::statvfs(directory.c_str(), &volume) != 0) return fail("archive-download-space-unavailable");
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000 bytes. A product too large for 64 bits is capped at the maximum instead
  // of wrapping to a small number.
  const std::uint64_t blocks = volume.f_bavail;
  const std::uint64_t block_size = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

Result<void> check_download_space(std::uint64_t size, std::uint64_t free_bytes) {
  // The reserve is a twentieth of the size, but never below the fixed minimum. The size is tested
  // against the maximum less the reserve, so the sum further down cannot overflow.
  const std::uint64_t reserve = std::max(kDownloadSpaceReserve, size / 20);
  if (size == 0 || size > kDownloadSizeLimit || size > std::numeric_limits<std::uint64_t>::max() - reserve) {
    return fail("archive-download-size-invalid");
  }
  if (free_bytes < size + reserve) return fail("archive-download-space-insufficient");
  return {};
}

DownloadTempFile::DownloadTempFile(DownloadTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DownloadTempFile& DownloadTempFile::operator=(DownloadTempFile&& other) noexcept {
  // The file held so far is deleted before the other is taken over. Without this test, assigning
  // an object to itself would delete its own file.
  if (this != &other) {
    (void)remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DownloadTempFile::~DownloadTempFile() { (void)remove(); }

void DownloadTempFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Gives up ownership without touching the disk: with the path cleared, a later remove or the
// destructor finds nothing to delete.
void DownloadTempFile::forget() {
  close();
  path_.clear();
}

Result<void> DownloadTempFile::remove() {
  const bool had_file = fd_ >= 0 || !path_.empty();
  close();
  if (!had_file || path_.empty()) return {};
  // The path is cleared before the unlink, so a second call does nothing and succeeds, even if
  // this one fails. A file that is already gone counts as removed.
  const fs::path path = std::exchange(path_, {});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("archive-download-cleanup-failed", path.string());
  return {};
}

Result<DownloadTempFile> create_download_temp_file(const fs::path& directory) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string suffix = random_name_suffix();
    if (suffix.size() != 6) return fail("archive-download-write-failed", "random source");
    const fs::path path = directory / (std::string(kDownloadTempPrefix) + suffix);
    // O_EXCL creates the file or fails, so an existing file is never opened. A taken name leads to
    // a new try, up to 16 in all; any other error ends the loop at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return DownloadTempFile(fd, path);
    if (errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  return fail("archive-download-write-failed", "no free temporary name");
}

Result<PublishedDownload> publish_download_file(TransferredFile transferred, std::string_view download_ref,
                                                const DownloadContinueCheck& check) {
  DownloadTempFile& file = transferred.file;
  // The file is removed here, not left to the destructor, because the destructor drops a failed
  // removal while this reports it.
  auto refuse = [&](Error cause) -> Result<PublishedDownload> { return std::unexpected(removed_or(file, cause)); };
  if (check) {
    if (auto go_on = check(); !go_on) return refuse(go_on.error());
  }
  if (!is_lower_hex(download_ref, 64)) return refuse({"archive-download-reference-invalid", ""});
  if (!file.held()) return refuse({"archive-download-writer-lost", ""});
  const fs::path source = file.path();
  if (!source.has_parent_path()) return refuse({"archive-download-path-refused", ""});
  const fs::path directory = source.parent_path();
  if (auto kind = check_download_path_kind(directory, PathKind::Directory); !kind) return refuse(kind.error());
  const std::string name = std::string(download_ref) + ".mp4";
  if (check) {
    if (auto go_on = check(); !go_on) return refuse(go_on.error());
  }
  // Closing keeps the path, so a refused rename can still remove the temporary file.
  file.close();
  // RENAME_NOREPLACE: an existing file of the published name is never replaced.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, (directory / name).c_str(), RENAME_NOREPLACE) != 0) {
    // The message is built from errno before the removal inside refuse runs, whose own calls could
    // change it.
    return refuse({"archive-download-publish-failed", std::error_code(errno, std::generic_category()).message()});
  }
  sync_directory(directory);
  file.forget();  // the temporary name is gone: nothing is left to remove
  return PublishedDownload{name, std::move(transferred.sha256), transferred.size, transferred.provider_sha1_checked};
}

Result<void> remove_download_path(const fs::path& directory, std::string_view download_ref, std::string_view file_name) {
  // The name must be the one publishing would give this reference, which also rules out separators
  // and so any path outside the directory.
  if (!is_lower_hex(download_ref, 64) || file_name != std::string(download_ref) + ".mp4") {
    return fail("archive-download-path-refused");
  }
  if (auto kind = check_download_path_kind(directory, PathKind::Directory); !kind) return kind;
  const fs::path path = directory / std::string(file_name);
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A missing file is already the wanted result. This is tested before the error, because a lookup
  // of a missing name may set one too.
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return fail("archive-download-cleanup-failed", error.message());
  if (auto kind = check_download_path_kind(path, PathKind::File); !kind) return kind;
  if (::unlink(path.c_str()) != 0) return fail("archive-download-cleanup-failed", path.string());
  sync_directory(directory);
  return {};
}

Result<void> discard_transferred_file(TransferredFile& transferred) { return transferred.file.remove(); }

}  // namespace zorvex::archives
