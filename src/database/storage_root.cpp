/*
 * Builds the file paths below a storage root and fills in what a resolved location has on disk.
 */
#include "database/storage_root.h"

#include <cstdlib>
#include <system_error>

#include "database/connections.h"

namespace zorvex::database {

std::filesystem::path StorageRoot::database() const {
  return data_directory / std::string(kDatabaseFileName);
}

std::filesystem::path StorageRoot::backup() const {
  return data_directory / std::string(kBackupFileName);
}

StorageLocation resolve_storage_root(StorageLocation location,
                                     const std::function<bool()>& environment_set) {
  // An earlier failure passes through with its presence fields untouched.
  if (location.failure) return location;
  // Only whether the variable exists counts, so an empty value is also set.
  const bool variable_set =
      environment_set ? environment_set() : std::getenv("VYT_DATA_DIR") != nullptr;
  // With an error code, a failed file check yields false instead of throwing.
  std::error_code error;
  // An explicit directory counts as present without a disk check, unless the variable is set.
  location.directory_present = (location.mode == "explicit-directory" && !variable_set) ||
                               std::filesystem::is_directory(location.directory, error);
  location.database_present = std::filesystem::is_regular_file(
      location.directory / std::string(kDatabaseFileName), error);
  return location;
}

}  // namespace zorvex::database
