/*
 * Reads a regular file into a string through one descriptor, which the path is opened into once.
 * The size from fstat only serves for an early refusal and a first buffer size. The count of bytes
 * really read makes the final decision.
 */
#include "common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvex {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, BoundedReadFailure> read_bounded_file(const std::filesystem::path& path,
                                                                 std::uintmax_t limit) {
  // O_NONBLOCK keeps a FIFO from blocking the open.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::unexpected(BoundedReadFailure::Missing);
    if (errno == ELOOP) return std::unexpected(BoundedReadFailure::NotRegular);
    return std::unexpected(BoundedReadFailure::ReadFailed);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(BoundedReadFailure::ReadFailed);
  if (!S_ISREG(info.st_mode)) return std::unexpected(BoundedReadFailure::NotRegular);
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return std::unexpected(BoundedReadFailure::TooLarge);
  }
  // Sized by the file, not by the limit, and grown only when the file grew meanwhile.
  const std::size_t most = static_cast<std::size_t>(limit) + 1;
  // The spare byte lets a read of 0 show the end of the file without growing the buffer. With a
  // limit of 10 and a 4-byte file the buffer is 5: one read fills 4, the next gives 0. If the file
  // keeps growing, the buffer goes 5, 10, 11.
  std::string bytes(std::min(most, static_cast<std::size_t>(info.st_size) + 1), '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      // All limit + 1 bytes are filled, so the file is past the limit and reading on could not
      // change the answer.
      if (bytes.size() == most) break;
      bytes.resize(std::min(most, bytes.size() * 2));
    }
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BoundedReadFailure::ReadFailed);
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::unexpected(BoundedReadFailure::TooLarge);
  bytes.resize(filled);
  return bytes;
}

}  // namespace zorvex
