/*
 * Runs the storage commands for source snapshots and for cleanup rounds of sources. Arguments are
 * read and checked first, then one of two runners hands a job to the storage command frame, and
 * the job opens a storage frame around a single action. Actions that change stored data also take
 * the process writer lock, inside that frame. Finishing a cleanup is the exception: it seals the
 * round, probes addresses over the network and writes the result in separate frames. Those frames
 * are tied together by the storage generation seen at the seal, and a failure after the seal
 * removes the round.
 */
#include "commands/sources/source_commands.h"

#include <functional>

#include "commands/frame/storage_frame.h"
#include "commands/sources/cleanup_probe_phase.h"
#include "commands/sources/sources_network.h"
#include "common/desktop_platform.h"
#include "discovery/source_checks.h"
#include "common/clock.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/candidate_manifest_records.h"
#include "sources/cleanup_round.h"
#include "sources/cleanup_seal.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_status.h"
#include "sources/snapshot_tables.h"

namespace zorvex::source_commands {
namespace {

using database::ReadyStorage;
using command_frame::StorageAdmission;
using command_frame::StorageCommand;
using command_frame::StorageJob;
namespace snapshots = sources;

// The platform put into each CleanupCaller; it is fixed here and not read from a request.
constexpr std::string_view kCleanupPlatform = kDesktopPlatform;
// 20 seconds, handed afresh to the health check of each target, so it does not bound the finish as
// a whole.
constexpr std::uint64_t kCleanupProbeBudgetMs = 20'000;

// Closing and cancellation before the storage lock; under it the same and a storage a read has
// verified.
database::InterruptCheck verified_check(const StorageJob& job) {
  // The check keeps a reference to the job and must not outlive it. The interrupt is asked first,
  // so a cancelled job on a storage that is not ready answers with the cancellation and not with
  // storage-not-ready.
  return [&job]() -> Result<void> {
    if (auto checked = job.interrupt(); !checked) return checked;
    if (!job.state.storage_ready->load()) return fail("storage-not-ready");
    return {};
  };
}

// `captured`: the storage generation the job must still see.
database::FrameChecks job_checks(const StorageJob& job, std::optional<std::uint64_t> captured = std::nullopt) {
  // The order matters: both check slots accept the same kind of function, so swapping them would
  // still compile but would demand a ready storage before the lock.
  return {job.interrupt, verified_check(job), captured};
}

// The command's check runs before anything is admitted or registered; then the one action, which
// also learns the storage generation it runs under.
template <class Request, class T>
void run_generational_command(
    shell::App& app, shell::CommandCall& call, const std::function<Result<void>(Request&)>& check,
    std::function<Result<T>(const ReadyStorage&, std::uint64_t, const Request&, const database::InterruptCheck&)>
        action) {
  // Each refusal moves the resolver away, so it has to return at once; the call cannot be answered
  // a second time.
  auto args = record::read_arguments<scan::ManifestArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (check) {
    // The check gets the request by mutable reference and may rewrite it, as the listing of checks
    // does. It must therefore run before the request is moved into the job.
    if (auto checked = check(args->request); !checked) return shell::reject(std::move(call.resolver), checked.error());
  }
  // The id is copied into the command here; the request itself is moved into the job's closure
  // only afterwards.
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = args->request_id};
  run_storage_command(app, call, std::move(command),
                      [action = std::move(action), request = std::move(args->request)](const StorageJob& job) {
                        // The inner closure can borrow the job and the request because the frame
                        // returns the action's result before this call ends. The action receives
                        // the plain interrupt; the readiness test belongs to the frame's checks.
                        return database::run_storage_frame(
                            *job.state.storage, job_checks(job),
                            [&](const ReadyStorage& ready, std::uint64_t generation) {
                              return action(ready, generation, request, job.interrupt);
                            });
                      });
}

// For actions that do not depend on the storage generation: the wrapper drops that argument and
// leaves the rest of the path unchanged.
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

// Wraps a storage function so that it runs under the writer lock. The lock is taken when the
// action is called, so inside the storage frame; the other writes here nest the two in the same
// order, and a new one should too.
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
  // Times before the epoch were refused above, so the cast cannot wrap; -1 would otherwise become
  // 18446744073709551615.
  return static_cast<std::uint64_t>(*now);
}

}  // namespace

// The platform and observer profile are checked before a job exists, so a refused profile never
// reaches the storage.
void begin_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotBegin, snapshots::SourceSnapshotState>(
      app, call,
      [](snapshots::SnapshotBegin& request) {
        return snapshots::check_runtime_profile(request.platform, request.observer_profile);
      },
      writer_locked(&snapshots::begin_source_snapshot_stage));
}

// The empty braces make an empty function, which the runner tests before calling; the request
// reaches the storage action as it was read.
void append_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotAppend, snapshots::SourceSnapshotState>(
      app, call, {}, writer_locked(&snapshots::append_source_snapshot_entries));
}

void promote_source_snapshot(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::SnapshotPromote, snapshots::SourceSnapshotPromoted>(
      app, call, {}, writer_locked(&snapshots::promote_source_snapshot_stage));
}

// A read without the writer lock. A schema version other than 1 and a source id that fails the
// text check are refused before the job is admitted.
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

// Here the check also prepares the request, replacing its clock and lifetimes. The time is fixed
// before admission, so a job that had to wait lists against that slightly earlier moment.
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
  // Callers build this anew inside each storage frame, so in a finish the time moves on from step
  // to step. A bad clock is reported before the runtime token is asked for.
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
        // Built before the writer lock is taken, so a clock failure does not wait for a writer.
        // The round's time can thus be a little older than the moment of its write.
        auto caller = cleanup_caller(generation);
        if (!caller) return std::unexpected(caller.error());
        return database::locked<snapshots::CleanupRoundBegun>(database::process_storage_writer_lock(), [&] {
          return snapshots::begin_source_cleanup_round(ready, request, *caller, check);
        });
      });
}

// Needs neither clock nor generation, only the request. A failed finish removes its round through
// the same storage function.
void cancel_source_cleanup(shell::App& app, shell::CommandCall& call) {
  run_snapshot_command<snapshots::CleanupFinish, snapshots::CleanupCanceled>(
      app, call, {}, writer_locked(&snapshots::cancel_source_cleanup_round));
}

namespace {

// One storage step of a finish on the storage generation `captured` (none: any), with the
// cleanup's caller read inside it. The generation it ran under is reported through `seen`.
template <class T, class Step>
Result<T> cleanup_step(const StorageJob& job, std::optional<std::uint64_t> captured, Step&& step,
                       std::uint64_t* seen = nullptr) {
  return database::run_storage_frame(*job.state.storage, job_checks(job, captured),
                                     [&](const ReadyStorage& ready, std::uint64_t generation) -> Result<T> {
                                       // Stored before the caller is built and the step runs, so
                                       // it is set even when one of those fails.
                                       if (seen != nullptr) *seen = generation;
                                       auto caller = cleanup_caller(generation);
                                       if (!caller) return std::unexpected(caller.error());
                                       return step(ready, *caller);
                                     });
}

// The same step with the writer lock around it; the caller, and so its time, is read before
// waiting for that lock.
template <class T, class Step>
Result<T> writer_step(const StorageJob& job, std::optional<std::uint64_t> captured, Step&& step,
                      std::uint64_t* seen = nullptr) {
  return cleanup_step<T>(
      job, captured,
      [&](const ReadyStorage& ready, const snapshots::CleanupCaller& caller) {
        return database::locked<T>(database::process_storage_writer_lock(), [&] { return step(ready, caller); });
      },
      seen);
}

// One probe: the round's sources must still be as sealed, then the health check of the address.
Result<CleanupProbeOutcome> probe_cleanup_target(const StorageJob& job, const snapshots::SealedCleanupRound& sealed,
                                                 std::uint64_t generation, const discovery::NetworkAccess& access,
                                                 const snapshots::CleanupProbeTarget& target, std::stop_token stop) {
  // This read has a frame of its own that ends before the network is used, so the storage is not
  // held during a slow probe. Passing the sealed generation makes the probe fail if the storage
  // has changed since.
  auto member = cleanup_step<void>(job, generation, [&](const ReadyStorage& ready, const snapshots::CleanupCaller& caller) {
    return snapshots::check_cleanup_membership(ready, sealed, caller, verified_check(job));
  });
  if (!member) return std::unexpected(member.error());
  // Asked again after the frame, so that a job cancelled in the meantime starts no network
  // request.
  if (auto admitted = verified_check(job)(); !admitted) return std::unexpected(admitted.error());
  auto probed = discovery::inspect_health_target(target.url, target.allow_http, kCleanupProbeBudgetMs, std::move(stop),
                                                 access);
  // No usable answer is an outcome, not a failure: the origin is left alone for this finish.
  if (!probed) return CleanupProbeOutcome{std::nullopt, false, true};
  const std::uint16_t status = probed->status;
  // A 206 answer of kind "hls" counts as good, while a 200 of another kind does not. The last flag
  // is independent of that: a good 200 that carries a retry-after value is still marked to be left
  // alone, just as a 429 or 503 is.
  const bool media = probed->kind == "media" || probed->kind == "hls";
  return CleanupProbeOutcome{status, status >= 200 && status <= 299 && media,
                             status == 429 || status == 503 || probed->retry_after.has_value()};
}

Result<snapshots::CleanupFinished> source_cleanup_work(const StorageJob& job, const snapshots::CleanupFinish& request,
                                                       const discovery::NetworkAccess& access) {
  // Filled by the seal step and then required by each later step. The 0 is never used as a
  // generation, because a failed seal returns first.
  std::uint64_t generation = 0;
  // The seal accepts any generation, and the one it meets becomes the one the whole finish is
  // bound to. If it fails, the removal below is not reached.
  auto sealed = writer_step<snapshots::SealedCleanupRound>(
      job, std::nullopt,
      [&](const ReadyStorage& ready, const snapshots::CleanupCaller& caller) {
        return snapshots::seal_source_cleanup_round(ready, request, caller, verified_check(job));
      },
      &generation);
  if (!sealed) return std::unexpected(sealed.error());
  // Borrows the job, the sealed round, the generation and the network access, all of which live
  // until this function returns.
  const CleanupProbe probe = [&](const snapshots::CleanupProbeTarget& target, std::stop_token stop) {
    return probe_cleanup_target(job, *sealed, generation, access, target, std::move(stop));
  };
  // Called on the spot, so that each early return inside lands in `finished` and the single
  // removal below covers every failure after the seal.
  auto finished = [&]() -> Result<snapshots::CleanupFinished> {
    auto phase = run_cleanup_probe_phase(sealed->probe_targets, probe, verified_check(job));
    if (!phase) return std::unexpected(phase.error());
    // Probing can take long, and a probe without an answer counts as an outcome; this check turns
    // a cancellation during the phase into an error before anything is written.
    if (auto admitted = verified_check(job)(); !admitted) return std::unexpected(admitted.error());
    // Works from the sealed round and the probe results, on the generation of the seal, so results
    // gathered for one storage are not written to another.
    return writer_step<snapshots::CleanupFinished>(
        job, generation, [&](const ReadyStorage& ready, const snapshots::CleanupCaller& caller) {
          return snapshots::finish_source_cleanup_round(ready, *sealed, *phase, caller, verified_check(job));
        });
  }();
  // The removal uses the closing check in both slots, so it does not ask whether the storage is
  // ready either. It stays bound to the sealed generation and leaves a newer storage untouched.
  if (!finished) {
    // Whatever failed after the seal, the sealed round must not linger; the delete's own outcome
    // does not change the answer.
    // A cancelled request still gets its round removed: only closing stops this step.
    const database::InterruptCheck closing = [&job] { return database::ensure_not_closing(*job.state.closing); };
    (void)database::run_storage_frame(
        *job.state.storage, database::FrameChecks{closing, closing, generation},
        [&](const ReadyStorage& ready, std::uint64_t) {
          return database::locked<snapshots::CleanupCanceled>(database::process_storage_writer_lock(), [&] {
            return snapshots::cancel_source_cleanup_round(ready, request, closing);
          });
        });
  }
  // Either the finished round or the first error that stopped it, whatever the removal did.
  return finished;
}

}  // namespace

// Reads its arguments itself because the shared runners wrap the whole action in one storage
// frame, while a finish needs several with network work between them.
void finish_source_cleanup(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<scan::ManifestArguments<snapshots::CleanupFinish>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = args->request_id};
  // The network is fetched from the app before the job starts and kept in the closure, since the
  // work itself is not given the app.
  run_storage_command(app, call, std::move(command),
                      [network = sources_network(app), request = std::move(args->request)](const StorageJob& job) {
                        return source_cleanup_work(job, request, network->access);
                      });
}

}  // namespace zorvex::source_commands
