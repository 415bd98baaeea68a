// The blocking bodies of retry_storage and choose_storage_directory: prepare the data directory
// again (or a newly chosen one) while holding the StorageCell write lock, so no storage job runs
// during the switch, and install the result under a new storage generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "commands/storage/storage_startup_job.h"
#include "common/error.h"

namespace zorvex::command_frame {
struct NativeState;
}

namespace zorvex::storage_commands {

// What both jobs read of the application.
struct LocationJobContext {
  command_frame::NativeState& state;
  command_frame::StorageRootState& root;
  std::uint64_t expected_choice_generation;
};

// The data mode in use after the retry. A failure found while preparing is also stored as the
// storage state. Errors: "application-closing", "storage-choice-canceled",
// "storage-healthy-switch-refused", "storage-lock", the selection's failure code,
// "storage-choice-directory-unavailable", preparation and verification codes.
Result<std::string> retry_storage_blocking(const LocationJobContext& context);

// Prepares `path`, writes the bookmark, then installs the prepared storage. A failure changes
// nothing. Errors: "storage-choice-canceled", "storage-healthy-switch-refused", "storage-lock",
// the location and bookmark codes, preparation codes.
Result<void> choose_storage_directory_blocking(const LocationJobContext& context,
                                               const std::string& path);

}  // namespace zorvex::storage_commands
