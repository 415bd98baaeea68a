/*
 * Connects the two search commands to the archive library. Each command reads its "request"
 * argument, rejects a bad one through the call's resolver, and runs the rest in a request frame on
 * a worker pool. A search step gives archive_search_work two storage callbacks: the first checks
 * the revision and the stored progress and yields the library generation, and the second takes
 * that generation back when the page is applied. Reading the progress is a single library job
 * without the writer lock.
 */
#include "commands/archives/search_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "archives/archive_item_files/library_job.h"
#include "archives/archive_library_store/archive_apply.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "archives/archive_search/discovery_progress.h"
#include "archives/archive_search/search_step.h"
#include "commands/archives/archive_command_support.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "database/storage_writer_lock.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {
namespace {

using command_frame::RequestScope;

// The bool of the job carries nothing; the result is the job's generation. The search passes it on
// to apply_search_page, which ties the later write to the library that was checked here.
Result<std::uint64_t> check_search_progress(database::RequestAdmission& admission, const archives::StepRequest& request,
                                            const std::string& query_key) {
  LibraryAction<bool> check = [&](const archives::ArchiveLibraryHandle& handle,
                                  const archives::LibraryCheck&) -> Result<bool> {
    // A search without a year is looked up under year 0, so the query key alone tells such
    // searches apart.
    auto checked = archives::archive_library_check_progress(handle, request.expected_revision, request.year.value_or(0),
                                                            request.page, query_key, request.restart);
    if (!checked) return std::unexpected(checked.error());
    return true;
  };
  auto job = archives::run_library_job<bool>(admission, std::nullopt, archive_library_handle, check);
  if (!job) return std::unexpected(job.error());
  return job->generation;
}

// Runs as a job of the generation that check_search_progress returned. The expected revision goes
// along again, because other writers may have run while the page was being fetched.
Result<archives::ApplyResult> apply_search_page(database::RequestAdmission& admission, std::uint64_t generation,
                                                const archives::StepRequest& request,
                                                const archives::SearchPosition& position,
                                                const archives::ApplyRequest& apply) {
  LibraryAction<archives::ApplyResult> write = [&](const archives::ArchiveLibraryHandle& handle,
                                                   const archives::LibraryCheck& admit) -> Result<archives::ApplyResult> {
    // The lock is waited for with the job's own check. The guard lives until the lambda returns,
    // so the whole apply call runs while the lock is held.
    auto writer = database::process_archive_writer_lock().lock_polling(admit);
    if (!writer) return std::unexpected(writer.error());
    return archives::archive_library_apply_items(handle, admit, request.expected_revision, position, apply,
                                                 archives::discovery_view(request), archives::list_provider_titles);
  };
  auto job = archives::run_library_job<archives::ApplyResult>(admission, generation, archive_library_handle, write);
  if (!job) return std::unexpected(job.error());
  return std::move(job->value);
}

// Both callbacks keep a reference to the admission, so the returned storage must not outlive the
// request it was built for.
archives::SearchStorage search_storage(database::RequestAdmission& admission) {
  return {[&admission](const archives::StepRequest& request, const std::string& query_key) {
            return check_search_progress(admission, request, query_key);
          },
          [&admission](std::uint64_t generation, const archives::StepRequest& request,
                       const archives::SearchPosition& position, const archives::ApplyRequest& apply) {
            return apply_search_page(admission, generation, request, position, apply);
          }};
}

}  // namespace

void archive_discover_step(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<archives::StepRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // This check comes before the frame is built, so an invalid request takes no request id and no
  // pool thread.
  if (auto valid = archives::validate_step_request(*request); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  // The key covers the query and the decade: "train" and "train" with decade 1960 are two searches
  // with separate progress. It is built here because the request is moved into the work below.
  auto query_key = archives::archive_query_fields_key(request->query, request->decade);
  // The step blocks on the network and its storage jobs: the network pool, never the io thread.
  auto frame = archive_request_frame(request->request_id);
  frame.pool = command_frame::Pool::Network;
  command_frame::run_request(
      app, call, std::move(frame),
      [request = std::move(*request), query_key = std::move(query_key)](
          const RequestScope& scope) -> Result<command_frame::JsonText> {
        archives::SearchContext context;
        // The frame's interrupt is what lets a cancelled request stop the search while it is under
        // way.
        context.admit = scope.interrupt;
        context.storage = search_storage(*scope.admission);
        auto result = archives::archive_search_work(request, query_key, context);
        if (!result) return std::unexpected(result.error());
        return command_frame::JsonText{archives::write_archive_discover_step_json(*result)};
      });
}

void archive_discovery_progress(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<archives::ProgressQuery>("request");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  auto frame = archive_request_frame(query->request_id);
  // This command reads storage and does not use the network, so it stays off the network pool,
  // where long search steps run.
  frame.pool = command_frame::Pool::Blocking;
  command_frame::run_request(
      app, call, std::move(frame),
      [query = std::move(*query)](const RequestScope& scope) -> Result<archives::DiscoveryProgress> {
        LibraryAction<archives::DiscoveryProgress> read = [&query](const archives::ArchiveLibraryHandle& handle,
                                                                   const archives::LibraryCheck&) {
          return archives::archive_library_read_discovery_progress(handle, query);
        };
        // There is no earlier job whose generation this read would have to match, hence nullopt.
        auto job = archives::run_library_job<archives::DiscoveryProgress>(*scope.admission, std::nullopt, archive_library_handle, read);
        if (!job) return std::unexpected(job.error());
        return std::move(job->value);
      });
}

}  // namespace zorvex::archive_commands
