// The frame every storage command runs in: its admission, the request id's registration, the
// one job on the runtime's blocking pool, and the one reply, written by the record framework from
// the job's value (JSON null for a job without one). A job that throws answers the command's
// worker failure ("storage-worker-failed" unless it names another).
//
// In this order, each step answering with its own code when it refuses:
//   1. the state lookup: "storage-initializing" without NativeState and StorageRootState;
//   2. the admission of the command's kind:
//        AfterStartup  enter_operation, the wait for storage start-up, the closing flag
//        Immediate     enter_operation (the job's own checks answer while start-up runs)
//        Request       the closing flag, the command's argument check, the request id when one
//                      is given, enter_operation
//   3. the command's own check, on the io thread;
//   4. what the command awaits before its job (`settle`, on the runtime), then the storage
//      choice, when the command takes it ("storage-choice-busy"); with choice_first the choice
//      comes before the closing flag of AfterStartup, the command's check and `settle`;
//   5. the job on the blocking pool. Its parameters say whether it runs under the storage read
//      lock: a job taking the ready storage runs in database::run_storage_frame with the checks
//      of its ReadLock, one taking the cell's contents sees them as they are, ready or failed
//      ("storage-lock"); any other job takes what locks it needs itself;
//   6. the release of the request id ("request-lock" when the registry cannot be reached: the
//      job's outcome is dropped) and of the storage choice, then the reply. The operation ends
//      after the reply, so the close sequence never overtakes it.
// A request id is released before the reply on every path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/error.h"
#include "common/record.h"
#include "database/storage_job_frame.h"
#include "shell/shell.h"

namespace zorvex::command_frame {

enum class StorageAdmission : std::uint8_t { AfterStartup, Immediate, Request };

// The checks of a job that takes the ready storage.
enum class ReadLock : std::uint8_t {
  Plain,          // the lock, then the stored failure code
  Interruptible,  // the closing flag and the request's cancellation, before and under the lock
  Verified,       // under the lock, storage a read has verified (storage_ready): "storage-not-ready"
  RequestBound,   // Interruptible, and under the lock also Verified's readiness
};

struct StorageCommand {
  StorageAdmission admission = StorageAdmission::AfterStartup;
  std::optional<std::string> request_id;  // registered by the Request admission
  // The Request admission's check of the arguments, before any request id is registered.
  std::function<Result<void>()> arguments_check;
  ReadLock read_lock = ReadLock::Plain;
  // The command's own check after admission, on the io thread; its error is the command's.
  std::function<Result<void>(NativeState&, const StorageRootState&)> check;
  // Awaited after the command's check (and before a choice taken late); its error is the
  // command's. What must have stopped before the job may replace the storage root.
  std::function<boost::asio::awaitable<Result<void>>()> settle;
  // Takes the storage choice's busy flag; it is cleared before the reply.
  bool takes_choice = false;
  // Takes it right after the start-up wait, before the closing flag and the command's check.
  bool choice_first = false;
  // The start-up milestones of the first read_record_pair (read-pair-*).
  bool traces_first_read = false;
  // The answer when the job is lost (it threw).
  std::string_view worker_failed = "storage-worker-failed";
};

// What a job is handed. It runs while the frame holds the state, so the references stay valid.
struct StorageJob {
  NativeState& state;
  StorageRootState& root;
  // The closing flag, or the request's cancellation (ReadLock::Interruptible checks it).
  const database::InterruptCheck& interrupt;
  // The storage choice's generation when the command took the choice.
  std::uint64_t choice_generation = 0;
};

namespace detail {

struct JobFrame {
  database::FrameChecks checks;           // those of the command's ReadLock
  std::function<void(bool)> value_ready;  // after the job's value, before it is written
};

// The job with its lock and its reply text.
using ErasedJob = std::function<Result<std::string>(const StorageJob&, const JobFrame&)>;

void run_storage_command(shell::App& app, shell::CommandCall& call, StorageCommand command, ErasedJob job);

template <class Job>
auto run_job(const Job& job, const StorageJob& scope, const JobFrame& frame) {
  if constexpr (std::is_invocable_v<const Job&, const StorageJob&, const database::ReadyStorage&>) {
    return database::run_storage_frame(
        *scope.state.storage, frame.checks,
        [&](const database::ReadyStorage& ready, std::uint64_t) { return job(scope, ready); });
  } else if constexpr (std::is_invocable_v<const Job&, const StorageJob&, const database::CellContents&>) {
    using Value = std::invoke_result_t<const Job&, const StorageJob&, const database::CellContents&>;
    auto guard = scope.state.storage->read_lock();
    if (!guard) return Value(std::unexpected(guard.error()));
    return job(scope, **guard);
  } else {
    return job(scope);
  }
}

}  // namespace detail

// Runs `job` in the frame: Result<T> job(const StorageJob&), or with a second parameter
// `const database::ReadyStorage&` or `const database::CellContents&` to run under the read lock.
// T is written by record::write_text; Result<void> answers null.
template <class Job>
void run_storage_command(shell::App& app, shell::CommandCall& call, StorageCommand command, Job job) {
  detail::run_storage_command(
      app, call, std::move(command),
      [job = std::move(job)](const StorageJob& scope, const detail::JobFrame& frame) -> Result<std::string> {
        auto value = detail::run_job(job, scope, frame);
        frame.value_ready(value.has_value());
        if (!value) return std::unexpected(std::move(value.error()));
        if constexpr (std::is_void_v<typename decltype(value)::value_type>) {
          return std::string("null");
        } else {
          return record::write_text(*value);
        }
      });
}

}  // namespace zorvex::command_frame
