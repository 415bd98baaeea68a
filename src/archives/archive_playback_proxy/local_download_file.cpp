#include "archives/archive_playback_proxy/local_download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zorvex::archives {

VerifiedDownloadFile::VerifiedDownloadFile(int descriptor, LocalFileState verified) : fd(descriptor), state(verified) {}
VerifiedDownloadFile::~VerifiedDownloadFile() { ::close(fd); }

Result<LocalFileState> read_local_file_state(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("archive-download-storage-failed", "fstat");
  LocalFileState state;
  state.regular = S_ISREG(info.st_mode);
  state.size = static_cast<std::uint64_t>(info.st_size);
  state.last_write_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return state;
}

Result<std::shared_ptr<const VerifiedDownloadFile>> open_local_download_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("archive-download-file-unavailable", path.string());
  auto state = read_local_file_state(fd);
  if (!state || !state->regular) {
    ::close(fd);
    return state ? fail("archive-download-file-changed", path.string()) : std::unexpected(state.error());
  }
  return std::make_shared<const VerifiedDownloadFile>(fd, *state);
}

Result<std::string> read_local_download_range(const VerifiedDownloadFile& file, std::uint64_t offset,
                                              std::uint64_t length) {
  if (length > kLocalRangeReadLimit || offset > std::numeric_limits<std::uint64_t>::max() - length ||
      offset + length > file.state.size) {
    return fail("archive-download-file-changed", "range outside the file");
  }
  auto now = read_local_file_state(file.fd);
  if (!now) return std::unexpected(now.error());
  if (!file.state.same_as(*now)) return fail("archive-download-file-changed", "file state");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pread(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("archive-download-file-read-failed");
    if (n == 0) return fail("archive-download-file-changed", "file ended early");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace zorvex::archives
