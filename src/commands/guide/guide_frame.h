// The frame of the guide commands that read or write stored guide data at once: the storage
// frame with enter_operation as its admission, one job on the blocking pool under the storage
// read lock (the lock, then storage's failure code, such as "storage-initializing"), and
// "guide-worker-failed" for a job that is lost.
#pragma once

#include <utility>

#include "commands/frame/storage_frame.h"
#include "database/runners.h"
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

// Runs `reads` (Result<T> reads(database::Connection&)) on a read-only connection of its own, for
// the guide reads that open their own read transaction.
template <class Reads>
auto on_read_connection(const database::ReadyStorage& ready, Reads reads)
    -> decltype(reads(std::declval<database::Connection&>())) {
  auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  return reads(*connection);
}

}  // namespace zorvex::guide_commands
