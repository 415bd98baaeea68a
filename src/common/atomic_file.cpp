#include "common/atomic_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace zorvex {
namespace {

std::string temporary_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    random.fill(0);  // still a valid name; O_EXCL below refuses a clash
  }
  std::string name = ".tmp";
  for (unsigned char byte : random) name += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
  return name;
}

std::unexpected<Error> system_failure(const std::filesystem::path& path, const char* step) {
  return fail("file-write-failed", std::string(step) + " " + path.string() + ": " +
                                       std::strerror(errno));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_failure(directory, "open directory");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return system_failure(directory, "fsync directory");
  return {};
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temporary = directory / temporary_name();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) return system_failure(temporary, "create");
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const int saved_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    errno = saved_errno;
    return system_failure(temporary, "write");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const auto failure = system_failure(target, "rename");
    ::unlink(temporary.c_str());
    return failure;
  }
  return sync_directory(directory);
}

}  // namespace zorvex
