// Replacing a file so that a crash leaves either the old or the new contents, never a mix:
// write a temporary file in the same directory, fsync it, rename it over the target, then
// fsync the directory so the rename itself is durable.
//
// replace_file_atomically() does all of it for bytes in memory; TemporaryFile offers the same
// steps one by one for writers that fill the file some other way (a database copy).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace zorvex {

// Writes `bytes` to `target`, replacing any existing file. The temporary file is named
// ".tmp" + six random letters or digits and is removed on every failure.
// Errors: "file-write-failed" (context: the path and the system's message).
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// True for a file name of exactly ".tmp" followed by six ASCII letters or digits: the shape of
// every temporary file made here, so leftovers of a crash can be recognised.
bool is_temporary_file_name(std::string_view name);

// A new, exclusively created temporary file in a directory. Owns its descriptor; the file is
// deleted when the object is destroyed unless move_over() succeeded. Not thread-safe.
class TemporaryFile {
 public:
  // Named `prefix` + six random letters or digits. Errors: "file-write-failed" (after a few
  // name clashes, or any other create failure).
  static Result<TemporaryFile> create(const std::filesystem::path& directory, std::string_view prefix = ".tmp");

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

  // Appends bytes at the current offset. Errors: "file-write-failed".
  Result<void> write(std::string_view bytes);
  // fsync of the file. Errors: "file-write-failed".
  Result<void> sync();
  // Renames the file over `target` (same directory) and fsyncs the directory; from then on the
  // file is no longer deleted. Errors: "file-write-failed" (the temporary file stays owned).
  Result<void> move_over(const std::filesystem::path& target);
  // The same, but never replaces: an existing `target` fails ("file-write-failed") and the
  // temporary file stays owned.
  Result<void> move_to_new(const std::filesystem::path& target);

 private:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool moved_ = false;
};

}  // namespace zorvex
