/*
 * Writes go to an exclusively created temporary file, which is synced and then renamed to its
 * target. TemporaryFile owns the descriptor and the name until a rename succeeds, so an early
 * return cleans up through its destructor. replace_file_atomically chains the steps, creating the
 * file in the target's own directory because rename can't cross file systems.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace zorvex {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 8;

std::string temporary_name(std::string_view prefix) {
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    random.fill(0);  // still a valid name; O_EXCL below refuses a clash
  }
  std::string name(prefix);
  // sizeof counts the terminating NUL, so one is subtracted to leave 62 characters. A byte of 200
  // gives index 14, the letter O.
  for (unsigned char byte : random) name += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
  return name;
}

std::unexpected<Error> system_failure(const std::filesystem::path& path, const char* step) {
  return fail("file-write-failed", std::string(step) + " " + path.string() + ": " +
                                       std::strerror(errno));
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_failure(directory, "open directory");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return system_failure(directory, "fsync directory");
  return {};
}

// A bare file name has an empty parent path, which can't be opened, so the current directory is
// named instead.
std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& directory, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = directory / temporary_name(prefix);
    // O_EXCL makes an existing name fail, even a symbolic link, so another file is never opened by
    // mistake. Mode 0600 limits access to the owner.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TemporaryFile(std::move(path), fd);
    // Only a name clash is retried, with a fresh name; the eighth clash in a row is reported.
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) return system_failure(path, "create");
  }
}

// The source is left with descriptor -1 and moved_ set, so its destructor neither closes nor
// deletes what now belongs to the new object.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      moved_(std::exchange(other.moved_, true)) {}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(path_, "write");
    }
    // A write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the
    // last 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> TemporaryFile::sync() {
  if (::fsync(fd_) != 0) return system_failure(path_, "fsync");
  return {};
}

Result<void> TemporaryFile::move_over(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return system_failure(target, "rename");
  // Set before the directory sync, since the temporary name is gone once the rename succeeds. An
  // error from that sync therefore comes with the new contents already at the target.
  moved_ = true;
  return sync_directory(directory_of(target));
}

Result<void> TemporaryFile::move_to_new(const std::filesystem::path& target) {
  // The kernel checks and renames in one step, so a target created at the last moment is not
  // overwritten either.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return system_failure(target, "rename");
  }
  moved_ = true;
  return sync_directory(directory_of(target));
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto file = TemporaryFile::create(directory_of(target));
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  // The contents must be on disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (auto synced = file->sync(); !synced) return synced;
  return file->move_over(target);
}

}  // namespace zorvex
