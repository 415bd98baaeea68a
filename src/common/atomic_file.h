// Replacing a file so that a crash leaves either the old or the new contents, never a mix:
// write a temporary file in the same directory, fsync it, rename it over the target, then
// fsync the directory so the rename itself is durable.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace zorvex {

// Writes `bytes` to `target`, replacing any existing file. The temporary file is named
// ".tmp" + six random letters or digits and is removed on every failure.
// Errors: "file-write-failed" (context: the path and the system's message).
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zorvex
