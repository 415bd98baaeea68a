/*
 * Serves two commands on a resume plan through one generic runner, which parses the arguments,
 * enters the request frame and calls the command's own lambda. A commit goes through a chain of
 * steps, from request check and admission to lease and storage frame, and the first failing step
 * ends it with its error. Inside the storage frame the plan's owner is handed the actual write as
 * a callback. The projection read needs admission and the plan registry, but no storage frame.
 */
#include "commands/scan/resume_commit_commands.h"

#include <memory>
#include <span>
#include <string>

#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "common/json/writer.h"
#include "database/storage_job_frame.h"
#include "scan/resume_commit_owner.h"
#include "scan/resume_commit_storage.h"
#include "scan/resume_projection.h"
#include "shell/shell.h"
#include "sources/snapshot_stamping.h"

namespace zorvex::scan_commands {

// Both commands share this envelope. A new request type needs its own RecordInfo specialization,
// visible before run_resume_command is instantiated for it.
template <class Request>
struct ResumeArguments {
  Request request;
  std::string request_id;
};

}  // namespace zorvex::scan_commands

namespace zorvex::record {

template <>
struct RecordInfo<scan_commands::ResumeArguments<scan::ResumeCommitRequest>> {
  using R = scan_commands::ResumeArguments<scan::ResumeCommitRequest>;
  static constexpr std::string_view name = "CommitArguments";
  // The strings are the keys a caller sends, so requestId fills request_id; renaming one changes
  // the command's contract.
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::ResumeArguments<scan::ProjectionRead>> {
  using R = scan_commands::ResumeArguments<scan::ProjectionRead>;
  static constexpr std::string_view name = "ReadArguments";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {
namespace {

using database::RequestAdmission;

// The commit's blocking job: the storage frame with the plan's generation, then the owner, whose
// storage step takes the writer lock the way the request's schema version asks.
Result<boost::json::object> commit_job(RequestAdmission& admission, const scan::ResumeLease& lease,
                                       const scan::ResumeCommitRequest& request, std::uint64_t generation) {
  // Joins two stop signals, the request's admission and the lease's canceled flag, so either can
  // end the commit between steps. It holds references, which stay valid because the frame's result
  // is returned from this same call.
  const scan::CancelCheck hook = [&admission, &lease]() -> Result<void> {
    return scan::run_step_or_cancel([&admission] { return database::admit_request(admission); },
                                    lease.handle().canceled);
  };
  // The checks get the generation the plan was opened under, while the storage step gets
  // `current`, the one the frame reports.
  return database::run_storage_frame(
      *admission.storage, database::work_context_checks(admission, generation),
      [&](const database::ReadyStorage& ready, std::uint64_t current) -> Result<boost::json::object> {
        const scan::ResumeSnapshotSteps snapshots = sources::resume_snapshot_steps();
        const scan::ResumeStorageCommit storage = [&](const scan::ResumePlan& plan,
                                                      std::span<const scan::ResumeCommitItem> items) {
          // Version 2 takes the alternative path and any other value the plain one; the request
          // check has already refused values such as 3.
          return request.schema_version == 2
                     ? scan::locked_commit_scan_resume_alt(ready, plan, current, items, hook, snapshots)
                     : scan::locked_commit_scan_resume(ready, plan, current, items, hook, snapshots);
        };
        return scan::resume_commit_owner(lease, request, storage);
      });
}

// The plan's storage generation, read under its lock. Errors: "scan-resume-registry-lock",
// "canceled".
Result<std::uint64_t> read_plan_stamp(const scan::ResumeLease& lease) {
  // The number is copied out and the guard ends with this function, so the plan's lock is not held
  // when commit_job starts.
  auto state = scan::lock_plan(lease, {});
  if (!state) return std::unexpected(state.error());
  return (**state).plan.revisions.storage_generation;
}

// Reads the arguments and runs `work(admission, registry, request)` in the request frame.
template <class Request, class Work>
void run_resume_command(shell::App& app, shell::CommandCall& call, command_frame::Pool pool, Work work) {
  // Unreadable arguments are rejected here, before the frame, so no request id is registered for
  // them.
  auto args = record::read_arguments<ResumeArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The closure owns the moved request, because `args` ends with this function while the task may
  // still run.
  command_frame::run_request(
      app, call, {.request_id = args->request_id, .pool = pool, .worker_failed = "scan-manifest-worker-failed"},
      [work, request = std::move(args->request)](const command_frame::RequestScope& scope) {
        return work(*scope.admission, scope.state->scan_resume_registry, request);
      });
}

}  // namespace

void commit_scan_resume_candidates(shell::App& app, shell::CommandCall& call) {
  run_resume_command<scan::ResumeCommitRequest>(
      app, call, command_frame::Pool::Blocking,
      [](RequestAdmission& admission, const std::shared_ptr<scan::ScanResumeRegistry>& registry,
         const scan::ResumeCommitRequest& request) -> Result<command_frame::JsonText> {
        // Comes before the lookup, so a malformed plan id is reported as invalid even when no plan
        // is open.
        if (auto checked = scan::check_resume_commit_request(request); !checked) {
          return std::unexpected(checked.error());
        }
        if (auto admitted = database::admit_request(admission); !admitted) return std::unexpected(admitted.error());
        auto lease = scan::lookup_resume_plan(registry, request.plan_id);
        if (!lease) return std::unexpected(lease.error());
        auto generation = read_plan_stamp(*lease);
        if (!generation) return std::unexpected(generation.error());
        auto committed = commit_job(admission, *lease, request, *generation);
        if (!committed) return std::unexpected(committed.error());
        return command_frame::JsonText{json::json_value_to_text(*committed)};
      });
}

void read_scan_resume_publication_projection(shell::App& app, shell::CommandCall& call) {
  run_resume_command<scan::ProjectionRead>(
      app, call, command_frame::Pool::Io,
      [](RequestAdmission& admission, const std::shared_ptr<scan::ScanResumeRegistry>& registry,
         const scan::ProjectionRead& request) -> Result<scan::PublicationPage> {
        // A refused admission ends the request before the registry is touched.
        if (auto admitted = database::admit_request(admission); !admitted) return std::unexpected(admitted.error());
        return scan::read_publication_projection(registry, request);
      });
}

}  // namespace zorvex::scan_commands
