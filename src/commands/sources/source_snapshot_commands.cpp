#include "commands/sources/source_commands.h"

#include <functional>

#include "commands/frame/storage_frame.h"
#include "common/clock.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/candidate_manifest_records.h"
#include "sources/cleanup_round.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_status.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

using database::ReadyStorage;
using storage_commands::Admission;
using storage_commands::StorageCommand;
using storage_commands::StorageJob;
namespace snapshots = source_snapshots;

constexpr std::string_view kCleanupPlatform = "windows";

// Closing and cancellation before the storage lock; under it the same and a storage a read has
// verified.
database::FrameChecks job_checks(const StorageJob& job) {
  const database::InterruptCheck verified = [&job]() -> Result<void> {
    if (auto checked = job.interrupt(); !checked) return checked;
    if (!job.state.storage_ready->load()) return fail("storage-not-ready");
    return {};
  };
  return {job.interrupt, verified, std::nullopt};
}

// The command's check runs before anything is admitted or registered; then the one action, which
// also learns the storage generation it runs under.
template <class Request, class T>
void run_generational_command(
    shell::App& app, shell::CommandCall& call, const std::function<Result<void>(Request&)>& check,
    std::function<Result<T>(const ReadyStorage&, std::uint64_t, const Request&, const database::InterruptCheck&)>
        action) {
  auto args = record::read_arguments<ManifestArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (check) {
    if (auto checked = check(args->request); !checked) return shell::reject(std::move(call.resolver), checked.error());
  }
  StorageCommand command{.admission = Admission::Request, .request_id = args->request_id};
  run_storage_command(app, call, std::move(command),
                      [action = std::move(action), request = std::move(args->request)](const StorageJob& job) {
                        return database::run_storage_frame(
                            *job.state.storage, job_checks(job),
                            [&](const ReadyStorage& ready, std::uint64_t generation) {
                              return action(ready, generation, request, job.interrupt);
                            });
                      });
}

template <class Request, class T>
void run_snapshot_command(shell::App& app, shell::CommandCall& call,
                          const std::function<Result<void>(Request&)>& check,
                          std::function<Result<T>(const ReadyStorage&, const Request&, const database::InterruptCheck&)>
                              action) {
  run_generational_command<Request, T>(
      app, call, check,
      [action = std::move(action)](const ReadyStorage& ready, std::uint64_t, const Request& request,
                                   const database::InterruptCheck& interrupt) {
        return action(ready, request, interrupt);
      });
}

template <class T, class Request>
std::function<Result<T>(const ReadyStorage&, const Request&, const database::InterruptCheck&)> writer_locked(
    Result<T> (*action)(const ReadyStorage&, const Request&, const database::InterruptCheck&)) {
  return [action](const ReadyStorage& ready, const Request& request, const database::InterruptCheck& check) {
    return database::locked<T>(database::process_storage_writer_lock(),
                               [&]() -> Result<T> { return action(ready, request, check); });
  };
}

// The clock in milliseconds since the epoch; `refusal` when it is before the epoch.
Result<std::uint64_t> clock_now_ms(std::string_view refusal = "source-snapshot-clock-invalid") {
  auto now = unix_time_ms_or(refusal);
  if (!now) return std::unexpected(now.error());
  return static_cast<std::uint64_t>(*now);
}

}  // namespace

void begin_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotBegin, snapshots::SourceSnapshotState>(
      app, call,
      [](snapshots::SnapshotBegin& request) {
        return snapshots::check_runtime_profile(request.platform, request.observer_profile);
      },
      writer_locked(&snapshots::begin_source_snapshot_stage));
}

void append_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotAppend, snapshots::SourceSnapshotState>(
      app, call, {}, writer_locked(&snapshots::append_source_snapshot_entries));
}

void promote_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotPromote, snapshots::SourceSnapshotPromoted>(
      app, call, {}, writer_locked(&snapshots::promote_source_snapshot_stage));
}

void source_snapshot_status(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotStatusRequest, snapshots::SourceSnapshotStatus>(
      app, call,
      [](snapshots::SnapshotStatusRequest& request) -> Result<void> {
        if (request.schema_version != 1) return fail("source-snapshot-invalid");
        return snapshots::check_snapshot_text(request.source_id, 256);
      },
      [](const ReadyStorage& ready, const snapshots::SnapshotStatusRequest& request,
         const database::InterruptCheck& check) {
        return snapshots::read_source_snapshot_status(ready, request.source_id, check);
      });
}

void list_source_snapshot_checks(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotChecksRequest, snapshots::SnapshotCheckPage>(
      app, call,
      [](snapshots::SnapshotChecksRequest& request) -> Result<void> {
        if (auto profile = snapshots::check_runtime_profile(request.platform, request.observer_profile); !profile) {
          return profile;
        }
        auto now = clock_now_ms();
        if (!now) return std::unexpected(now.error());
        // The caller's clock and lifetimes are not trusted: the listing runs on the core's own.
        request.now_ms = *now;
        request.positive_ttl_ms = snapshots::kPositiveTtlMs;
        request.retry_after_ms = snapshots::kRetryAfterMs;
        request.definite_failure_ttl_ms = snapshots::kDefiniteFailureTtlMs;
        return {};
      },
      &snapshots::list_unchecked_snapshot_entries);
}

// The cleanup round runs on this process run's storage generation and the core's own clock.
Result<snapshots::CleanupCaller> cleanup_caller(std::uint64_t generation) {
  auto now = clock_now_ms("source-cleanup-clock-invalid");
  if (!now) return std::unexpected(now.error());
  auto runtime = snapshots::storage_runtime_token(generation);
  if (!runtime) return std::unexpected(runtime.error());
  return snapshots::CleanupCaller{std::move(*runtime), std::string(kCleanupPlatform), *now};
}

void begin_source_cleanup(shell::App& app, shell::CommandCall& call) {
  run_generational_command<snapshots::CleanupBegin, snapshots::CleanupRoundBegun>(
      app, call, {},
      [](const ReadyStorage& ready, std::uint64_t generation, const snapshots::CleanupBegin& request,
         const database::InterruptCheck& check) -> Result<snapshots::CleanupRoundBegun> {
        auto caller = cleanup_caller(generation);
        if (!caller) return std::unexpected(caller.error());
        return database::locked<snapshots::CleanupRoundBegun>(database::process_storage_writer_lock(), [&] {
          return snapshots::begin_source_cleanup_round(ready, request, *caller, check);
        });
      });
}

void cancel_source_cleanup(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::CleanupFinish, snapshots::CleanupCanceled>(
      app, call, {}, writer_locked(&snapshots::cancel_source_cleanup_round));
}

}  // namespace zorvex::sources
