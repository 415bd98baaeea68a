// The storage start-up job. Setup resolves where the data lives (StorageRootState) and starts
// one background job that prepares that directory on the blocking pool and installs the outcome
// (the ready storage or a failure code) into the StorageCell; the state and the wait for the job
// (ensure_storage_started) are in commands/frame/storage_state.h.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/frame/storage_state.h"
#include "common/error.h"
#include "database/storage_cell.h"

namespace zorvex::storage_commands {

// Resolves the saved choice and the data directory (with their root-selection milestones) and
// registers StorageRootState. Errors: none that stop the program; a failed choice becomes the
// selection's failure code, which start-up then installs.
void select_storage_root(shell::App& app, const std::filesystem::path& app_data,
                         const std::optional<std::string>& data_dir_variable);

// Starts the start-up job once. Errors: "storage-startup-already-started".
Result<void> start_storage_startup(shell::App& app);

// The blocking body: unless closing, prepares the selected directory and installs the result
// for generation 1. Its own failures are installed, not returned.
void storage_startup_blocking(database::StorageCell& cell, command_frame::StorageRootState& root,
                              const std::atomic<bool>& closing);

}  // namespace zorvex::storage_commands
