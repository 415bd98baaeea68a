// Which directory holds the data, and the user's saved choice of it. In order: VYT_DATA_DIR when
// set; the storage bookmark of this program file ("storage-choices/<key>.json" under the
// application data directory); a "data" directory beside the program when "vyt-portable.flag"
// lies there; else the per-user application data directory. A bookmark that cannot be read or
// is invalid fails start-up with its code instead of falling back.
//
// Also: the checks of a chosen location, writing the bookmark, and the recovery category the
// recovery screen shows for a failure code. Pure or file-system only; no lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::database {

inline constexpr std::string_view kModeExplicit = "explicit-directory";
inline constexpr std::string_view kModePortable = "portable";
inline constexpr std::string_view kModeApplicationData = "application-data";

struct DataDirectoryChoice {
  std::filesystem::path directory;
  std::string mode;
};

// Where this program file's bookmark lives.
struct BookmarkLocation {
  std::filesystem::path choices_directory;
  std::string key;  // 64 lower-case hex digits
};

// What the locator reads of the process: the environment variable and the program file.
struct LaunchFacts {
  std::optional<std::string> data_dir_variable;  // VYT_DATA_DIR when set (even empty)
  std::optional<std::filesystem::path> program;  // absent when it cannot be found
};

// VYT_DATA_DIR (absolute), portable mode, or `app_data`. Errors: "storage-directory-invalid".
Result<DataDirectoryChoice> resolve_data_directory(const std::filesystem::path& app_data,
                                                   const LaunchFacts& facts);

// SHA-256 of the program path with "/" as "\" and lower-cased. Errors:
// "storage-bookmark-unavailable".
Result<BookmarkLocation> storage_bookmark_digest(const std::filesystem::path& app_data,
                                                 const std::filesystem::path& program);
std::filesystem::path storage_bookmark_path(const BookmarkLocation& location);

// The whole order. Errors: "storage-directory-invalid", the bookmark location's own code,
// "storage-link-refused", "storage-bookmark-unavailable", "storage-bookmark-invalid",
// "storage-choice-invalid-location", "storage-choice-directory-unavailable".
Result<DataDirectoryChoice> locate_data_directory(const std::filesystem::path& app_data,
                                                  const Result<BookmarkLocation>& bookmark,
                                                  const LaunchFacts& facts);

// The chosen text as it will be used: UTF-8, 1 to 16384 bytes, no control characters, absolute,
// no "..". Errors: "storage-choice-invalid-location", "storage-link-refused".
Result<void> normalize_storage_location(std::string_view text);

// Writes the bookmark document for `directory` through a temporary file and a replacing move.
// Errors: "storage-link-refused", "storage-bookmark-unavailable", "storage-bookmark-invalid".
Result<void> write_storage_bookmark(const BookmarkLocation& location, std::string_view directory);

// "busy", "read-only", "invalid-location", "invalid-data", "unavailable" or "internal".
std::string_view storage_recovery_category(std::string_view code);

// The write probe: a new ".tmp" file created and removed at once.
// Errors: "storage-directory-read-only".
Result<void> probe_directory_writable(const std::filesystem::path& directory);

}  // namespace zorvex::database
