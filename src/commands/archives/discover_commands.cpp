/*
 * Turns one shell call into a discover step. The request is parsed and checked first, and a
 * failure there rejects the call before a request frame exists. What passes is moved into a job on
 * the network pool, which gives the discovery code two callbacks: one to admit or interrupt the
 * work, one to fetch the library handle from the shared storage state.
 */
#include "commands/archives/discover_commands.h"

#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_provider_discovery/discover_step.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {
namespace {

// The library handle of the storage that is ready now.
Result<archives::ArchiveLibraryHandle> ready_library(command_frame::NativeState& state) {
  auto guard = state.storage->read_lock();
  if (!guard) return std::unexpected(guard.error());
  const auto& storage = (**guard).state;
  // A recorded failure is passed on as the error; without one the storage is reported as not
  // ready.
  if (!storage.ready) return fail(storage.failure.empty() ? "storage-not-ready" : storage.failure);
  return archives::ready_archive_library(*storage.ready);
}

}  // namespace

void public_archive_discover_step(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<archives::PublicArchiveDiscoverRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  if (auto valid = archives::check_discover_request(*request); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  command_frame::Request frame;
  frame.request_id = request->request_id;
  frame.pool = command_frame::Pool::Network;
  frame.worker_failed = "scan-manifest-worker-failed";
  command_frame::run_request(
      app, call, std::move(frame),
      [request = std::move(*request)](const command_frame::RequestScope& scope)
          -> Result<archives::PublicArchiveDiscoverResult> {
        archives::DiscoverContext context;
        context.admit = scope.interrupt;
        // Fetched when called, not here, so the storage lock is held only for the lookup.
        context.library = [state = scope.state] { return ready_library(*state); };
        return archives::provider_discover_work(request, context);
      });
}

}  // namespace zorvex::archive_commands
