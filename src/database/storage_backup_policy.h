// Small pieces of the backup policy that start-up shares: which files of a data directory are
// leftovers of an interrupted temporary write.
#pragma once

#include <filesystem>
#include <vector>

namespace zorvex::database {

// The entries named ".tmp" and six ASCII letters or digits that are neither directories nor
// symbolic links. An unreadable directory gives an empty list; unreadable entries are skipped.
std::vector<std::filesystem::path> list_stale_temp_files(const std::filesystem::path& directory);

}  // namespace zorvex::database
