// Where the main database lives. Setup picks a StorageLocation before storage starts; the
// start-up job turns it into a StorageRoot (the checked data directory) through bootstrap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvex::database {

// The selected storage location, or the failure of the selection.
struct StorageLocation {
  std::optional<std::string> failure;    // set instead of everything below
  std::filesystem::path directory;
  bool policy_flag = false;              // the data directory policy's flag, carried unchanged
  std::string mode;                      // for example "explicit-directory"
  bool directory_present = false;
  bool database_present = false;
};

// The checked data directory of a ready storage state.
struct StorageRoot {
  std::filesystem::path data_directory;
  bool database_required = false;
  std::filesystem::path database() const;  // data_directory / "zorv.sqlite3"
  std::filesystem::path backup() const;    // data_directory / "zorv.sqlite3.backup"
};

// Fills directory_present and database_present. A failure record passes unchanged. Mode
// "explicit-directory" with VYT_DATA_DIR unset counts the directory present without looking.
// `environment_set` answers whether VYT_DATA_DIR is set at all (defaults to the process's).
StorageLocation resolve_storage_root(StorageLocation location,
                                     const std::function<bool()>& environment_set = {});

}  // namespace zorvex::database
