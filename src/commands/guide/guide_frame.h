// The frame of the guide commands that read or write stored guide data at once: the storage
// frame with enter_operation as its admission, one job on the blocking pool under the storage
// read lock (the lock, then storage's failure code, such as "storage-initializing"), and
// "guide-worker-failed" for a job that is lost.
#pragma once

#include <utility>

#include "commands/frame/storage_frame.h"
#include "database/storage_cell.h"

namespace zorvex::guide_commands {

inline command_frame::StorageCommand guide_storage_command() {
  return {.admission = command_frame::StorageAdmission::Immediate, .worker_failed = "guide-worker-failed"};
}

// Runs `action` (Result<T> action(const database::ReadyStorage&)) in the frame and answers its
// value as a record.
template <class Action>
void run_guide_blocking(shell::App& app, shell::CommandCall& call, Action action) {
  command_frame::run_storage_command(
      app, call, guide_storage_command(),
      [action = std::move(action)](const command_frame::StorageJob&, const database::ReadyStorage& ready) {
        return action(ready);
      });
}

}  // namespace zorvex::guide_commands
