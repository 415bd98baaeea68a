#include "common/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zorvex {
namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

bool held_elsewhere(int error) { return error == EAGAIN || error == EACCES; }

int try_lock(int fd, LockMode mode) {
  struct flock lock {};
  lock.l_type = mode == LockMode::Shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lock_file(const FileLockRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  if (request.check) {
    if (auto go_on = request.check(); !go_on) return std::unexpected(go_on.error());
  }
  int fd = ::open(request.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(request.failed_code);
  FileLock guard(fd);
  for (;;) {
    if (try_lock(fd, request.mode) == 0) return guard;
    if (!held_elsewhere(errno)) return fail(request.failed_code);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (waited >= request.timeout) return fail(request.busy_code);
    std::this_thread::sleep_for(std::min(kPollInterval, request.timeout - waited));
    if (request.check) {
      if (auto go_on = request.check(); !go_on) return std::unexpected(go_on.error());
    }
  }
}

}  // namespace zorvex
