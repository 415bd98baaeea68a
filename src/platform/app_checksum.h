// The program file's checksum, as the page shows it next to the release's published digest.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "platform/app_records.h"

namespace zorvex::platform {

// The SHA-256 of the whole file as 64 lowercase hexadecimal digits, read in blocks of 256 KiB.
// Errors: "update-file-missing" when the file cannot be opened or read.
Result<std::string> hash_update_file(const std::filesystem::path& path);

// The digest of `program` as it is on disk and the size read before hashing (links followed).
// Errors: "identity-file-unavailable" when its metadata or content cannot be read.
Result<AppChecksum> app_checksum(const std::filesystem::path& program);

}  // namespace zorvex::platform
