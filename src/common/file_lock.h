// A whole-file lock held through an open file description (OFD lock): it conflicts with every
// other open of the same file, in this process and in any other, and is released when the guard
// is dropped or the process dies.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"

namespace zorvex {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class LockMode { Shared, Exclusive };

struct FileLockRequest {
  std::filesystem::path path;  // created when missing; a link is refused
  LockMode mode = LockMode::Exclusive;
  std::chrono::milliseconds timeout{0};  // 0: one attempt, no waiting
  std::string busy_code;                 // answered when the lock is still held at the time-out
  std::string failed_code;               // answered for any other failure of the lock file
  std::function<Result<void>()> check;   // run before every attempt; its error ends the wait
};

// Takes the lock, polling every 10 ms until the time-out.
Result<FileLock> lock_file(const FileLockRequest& request);

}  // namespace zorvex
