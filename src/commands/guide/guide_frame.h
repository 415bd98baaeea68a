// The frame of the guide commands that read or write stored guide data at once: the storage
// frame with enter_operation as its admission, one job on the blocking pool under the storage
// read lock (the lock, then storage's failure code, such as "storage-initializing"), and
// "guide-worker-failed" for a job that is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "commands/frame/request_frame.h"
#include "commands/frame/storage_frame.h"
#include "commands/frame/storage_steps.h"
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

// True once the request is cancelled or the application closes; asked without waiting.
using ReadCancelled = std::function<bool()>;

// The frame of a guide read under a request id that cancel_playlist cancels: the id registered
// after enter_operation, the request asked before and under the storage read lock ("canceled",
// "application-closing"), and `reads` (Result<T> reads(database::Connection&, const
// ReadCancelled&)) on a read-only connection of its own, which it may interrupt through the
// cancellation.
template <class Reads>
void run_guide_cancellable_read(shell::App& app, shell::CommandCall& call, const std::string& request_id,
                                Reads reads) {
  auto command = guide_storage_command();
  command.admission = command_frame::StorageAdmission::Request;
  command.request_id = request_id;
  command.read_lock = command_frame::ReadLock::Interruptible;
  command_frame::run_storage_command(
      app, call, std::move(command),
      [reads = std::move(reads)](const command_frame::StorageJob& job, const database::ReadyStorage& ready) {
        // A closing application ends the reads as a cancellation does.
        const ReadCancelled cancelled = [&job] { return !job.interrupt(); };
        return on_read_connection(ready, [&](database::Connection& connection) { return reads(connection, cancelled); });
      });
}

// The tracked frame: enter_operation, the request id registered, admit_request, then the work
// on the blocking pool; a lost work answers "scan-manifest-worker-failed".
inline command_frame::Request guide_tracked_request(std::string request_id) {
  return {.admission = command_frame::Admission::Request,
          .request_id = std::move(request_id),
          .pool = command_frame::Pool::Blocking,
          .worker_failed = "scan-manifest-worker-failed",
          .needs_storage_root = true};
}

// One storage step of tracked work: the request's admission before the storage read lock;
// under it the expected storage generation ("scan-manifest-root-changed", when one is given),
// the admission and readiness again, storage's failure code; then `action` (Result<T>
// action(const database::ReadyStorage&, std::uint64_t generation)).
template <class Action>
auto run_tracked_storage(const command_frame::RequestScope& scope, std::optional<std::uint64_t> expected_generation,
                         Action&& action) {
  const command_frame::StorageJob job = scope.job();
  return database::run_storage_frame(*job.state.storage,
                                     scan::step_checks(command_frame::step_scope(job), expected_generation),
                                     std::forward<Action>(action));
}

}  // namespace zorvex::guide_commands
