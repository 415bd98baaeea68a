/*
 * Connects two shell calls to the archive library: one advances a title's file listing by a step,
 * the other reads a page of listing progress. Both parse the request, reject the call at once if
 * that fails, and otherwise move it into a job for run_request. The jobs share
 * archive_library_handle as their way to the library but run on different pools.
 */
#include "commands/archives/item_files_commands.h"

#include "archives/archive_item_files/item_files_step.h"
#include "commands/archives/archive_command_support.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {

void archive_item_files_step(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<archives::FileStepRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // The step waits on the network: it runs on the network pool, its storage jobs take their
  // locks there.
  auto frame = archive_request_frame(request->request_id);
  frame.pool = command_frame::Pool::Network;
  // The frame took its request id above, before the request is moved into the job here.
  command_frame::run_request(app, call, std::move(frame),
                             [request = std::move(*request)](const command_frame::RequestScope& scope) {
                               const archives::ItemFilesStepContext context{
                                   .admission = *scope.admission,
                                   .library = archive_library_handle};
                               return archives::run_archive_item_files_step(request, context);
                             });
}

void archive_item_files_progress(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<archives::FileProgressQuery>("request");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  auto frame = archive_request_frame(query->request_id);
  // This job reads from the library and asks no outside service, so it stays off the network pool.
  frame.pool = command_frame::Pool::Blocking;
  command_frame::run_request(
      app, call, std::move(frame),
      [query = std::move(*query)](const command_frame::RequestScope& scope) -> Result<command_frame::JsonText> {
        // The result is needed before the job can go on, so the inner lambda can borrow query by
        // reference.
        auto page = archives::run_library_job<archives::ArchiveFilesProgress>(
            *scope.admission, std::nullopt, archive_library_handle,
            [&](const archives::ArchiveLibraryHandle& handle, const archives::LibraryCheck& admit) {
              return archives::archive_library_read_titles(handle, query, admit);
            });
        if (!page) return std::unexpected(page.error());
        // The page is written as JSON here and handed on as finished text.
        return command_frame::JsonText{archives::write_archive_files_progress_json(page->value)};
      });
}

}  // namespace zorvex::archive_commands
