#include "commands/scan/resume_commit_commands.h"

#include <memory>
#include <span>
#include <string>

#include "commands/frame/native_state.h"
#include "common/command_arguments.h"
#include "common/json/writer.h"
#include "database/storage_job_frame.h"
#include "scan/resume_commit_owner.h"
#include "scan/resume_projection.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"
#include "sources/resume_commit_storage.h"

namespace zorvex::scan_commands {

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
  const scan::CancelCheck hook = [&admission, &lease]() -> Result<void> {
    return scan::run_step_or_cancel([&admission] { return database::admit_request(admission); },
                                    lease.handle().canceled);
  };
  return database::run_storage_frame(
      *admission.storage, database::work_context_checks(admission, generation),
      [&](const database::ReadyStorage& ready, std::uint64_t current) -> Result<boost::json::object> {
        const scan::ResumeStorageCommit storage = [&](const scan::ResumePlan& plan,
                                                      std::span<const scan::ResumeCommitItem> items) {
          return request.schema_version == 2
                     ? source_snapshots::locked_commit_scan_resume_alt(ready, plan, current, items, hook)
                     : source_snapshots::locked_commit_scan_resume(ready, plan, current, items, hook);
        };
        return scan::resume_commit_owner(lease, request, storage);
      });
}

// The plan's storage generation, read under its lock. Errors: "scan-resume-registry-lock",
// "canceled".
Result<std::uint64_t> read_plan_stamp(const scan::ResumeLease& lease) {
  auto state = scan::lock_plan(lease, {});
  if (!state) return std::unexpected(state.error());
  return (**state).plan.revisions.storage_generation;
}

boost::asio::awaitable<void> run_commit(shell::App& app, shell::Resolver resolver,
                                        std::shared_ptr<RequestAdmission> admission,
                                        std::shared_ptr<scan::ScanResumeRegistry> registry,
                                        scan::ResumeCommitRequest request) {
  Result<boost::json::object> reply = fail("scan-manifest-worker-failed");
  try {
    auto work = [&]() -> Result<boost::json::object> {
      if (auto checked = scan::check_resume_commit_request(request); !checked) {
        return std::unexpected(checked.error());
      }
      if (auto admitted = database::admit_request(*admission); !admitted) return std::unexpected(admitted.error());
      auto lease = scan::lookup_resume_plan(registry, request.plan_id);
      if (!lease) return std::unexpected(lease.error());
      auto generation = read_plan_stamp(*lease);
      if (!generation) return std::unexpected(generation.error());
      return commit_job(*admission, *lease, request, *generation);
    };
    reply = co_await shell::run_blocking(app.runtime(), work);
  } catch (...) {
    reply = fail("scan-manifest-worker-failed");
  }
  admission.reset();  // releases the request id before the reply
  if (!reply) co_return shell::reject(std::move(resolver), reply.error());
  std::move(resolver).resolve_json(json::json_value_to_text(*reply));
}

boost::asio::awaitable<void> run_projection_read(shell::Resolver resolver,
                                                 std::shared_ptr<RequestAdmission> admission,
                                                 std::shared_ptr<scan::ScanResumeRegistry> registry,
                                                 scan::ProjectionRead request) {
  Result<scan::PublicationPage> page = fail("scan-manifest-worker-failed");
  try {
    if (auto admitted = database::admit_request(*admission); !admitted) {
      page = std::unexpected(admitted.error());
    } else {
      page = scan::read_publication_projection(registry, request);
    }
  } catch (...) {
    page = fail("scan-manifest-worker-failed");
  }
  admission.reset();
  if (!page) co_return shell::reject(std::move(resolver), page.error());
  std::move(resolver).resolve_json(record::write_text(*page));
}

// Reads the arguments and admits the request; the task then runs with the admission.
template <class Request, class Task>
void run_resume_command(shell::App& app, shell::CommandCall& call, Task task) {
  auto args = record::read_arguments<ResumeArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto admission = begin_registered_request(app, args->request_id);
  if (!admission) return shell::reject(std::move(call.resolver), admission.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("application-closing");
  shell::spawn_task(app.runtime(), call.name,
                    task(std::move(call.resolver), std::move(*admission), state->scan_resume_registry,
                         std::move(args->request)));
}

}  // namespace

void commit_scan_resume_candidates(shell::App& app, shell::CommandCall& call) {
  run_resume_command<scan::ResumeCommitRequest>(
      app, call, [&app](shell::Resolver resolver, auto admission, auto registry, scan::ResumeCommitRequest request) {
        return run_commit(app, std::move(resolver), std::move(admission), std::move(registry), std::move(request));
      });
}

void read_scan_resume_publication_projection(shell::App& app, shell::CommandCall& call) {
  run_resume_command<scan::ProjectionRead>(app, call, [](shell::Resolver resolver, auto admission, auto registry,
                                                         scan::ProjectionRead request) {
    return run_projection_read(std::move(resolver), std::move(admission), std::move(registry), std::move(request));
  });
}

}  // namespace zorvex::scan_commands
