/*
 * Reads and checks a command's arguments in the calling function, then passes the work to a
 * request frame on the io pool, whose coroutine calls the download library and returns its result
 * as the reply. Malformed arguments are therefore rejected before a request is admitted. The
 * RecordInfo specializations map the JSON keys to the argument structs and have to stand before
 * the handlers that read them. Start, list and remove carry the caller's request id into the
 * frame; stop has no arguments and goes straight to the cleanup of the shared download owner.
 */
#include "commands/archives/archive_download_commands.h"

#include "archives/archive_download_owner/download_run.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_owner/playback_start.h"
#include "commands/archives/archive_command_support.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "shell/owner_lock.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {

// The argument `request` of start_archive_download.
struct DownloadRequest {
  // Zero is not an accepted schema, so a request left at this default is refused.
  std::uint8_t schema_version = 0;
  std::string file_ref;
  // The revision of the library's catalogue, as decimal text. A removal's field of the same name
  // is compared with the download store's own revision instead.
  std::string expected_revision;
};

// The request id stands beside the request, not inside it, because it names the call for
// cancellation and is no part of what is downloaded.
struct DownloadStartArgs {
  DownloadRequest request;
  std::string request_id;
};

struct DownloadRemoveArgs {
  archives::archive_download_store::RemoveRequest request;
  std::string request_id;
};

struct DownloadListArgs {
  std::string request_id;
};

}  // namespace zorvex::archive_commands

namespace zorvex::record {

// An explicit specialization must be declared before read_arguments is first instantiated for the
// type, so these blocks stay above the handlers.
template <>
struct RecordInfo<archive_commands::DownloadRequest> {
  using R = archive_commands::DownloadRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("fileRef", &R::file_ref),
                      field("expectedRevision", &R::expected_revision));
};

template <>
struct RecordInfo<archive_commands::DownloadStartArgs> {
  using R = archive_commands::DownloadStartArgs;
  static constexpr std::string_view name = "DownloadStartArgs";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<archive_commands::DownloadRemoveArgs> {
  using R = archive_commands::DownloadRemoveArgs;
  static constexpr std::string_view name = "DownloadRemoveArgs";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<archive_commands::DownloadListArgs> {
  using R = archive_commands::DownloadListArgs;
  static constexpr std::string_view name = "DownloadListArgs";
  static constexpr auto members = std::make_tuple(field("requestId", &R::request_id));
};

}  // namespace zorvex::record

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::archive_commands {
namespace {

namespace asio = boost::asio;
namespace store = archives::archive_download_store;
using command_frame::Admission;
using command_frame::Pool;
using command_frame::RequestScope;

// Schema 1 and a reference of 64 lower-case hexadecimal digits, then a revision that parses.
Result<std::int64_t> check_download_request(std::uint8_t schema_version, const std::string& reference,
                                            const std::string& revision) {
  // Upper-case digits are refused, not folded, so a reference has one spelling. A bad revision
  // keeps the parser's own code: "01" ends as archive-revision-invalid, not as
  // archive-download-request-invalid.
  if (schema_version != 1 || !archives::is_lower_hex(reference, 64)) return fail("archive-download-request-invalid");
  return archives::parse_archive_revision(revision);
}

}  // namespace

void start_archive_download(shell::App& app, shell::CommandCall& call) {
  // Taken before anything else, so the time handed to the run also covers reading the arguments
  // and waiting for the io pool.
  const auto received = std::chrono::steady_clock::now();
  auto args = record::read_arguments<DownloadStartArgs>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto& request = args->request;
  auto revision = check_download_request(request.schema_version, request.file_ref, request.expected_revision);
  if (!revision) return shell::reject(std::move(call.resolver), revision.error());
  // Zero parses as a revision but is refused for a start. A removal lets it through, and the store
  // then compares it with its own revision.
  if (*revision == 0) return shell::reject(std::move(call.resolver), Error{"archive-download-request-invalid", "0"});
  // Copies what the run needs, since args is gone once this function returns while the download
  // goes on. The revision travels as text; the parsed number served the checks alone.
  archives::DownloadStartArguments start{request.file_ref, request.expected_revision, args->request_id, received};
  // The coroutine reads app and start through the closure, not from its own frame, so the closure
  // has to stay alive until the coroutine ends, and app has to outlive the download.
  command_frame::run_request(
      app, call, archive_request_frame(args->request_id),
      [&app, start](const RequestScope& scope) -> asio::awaitable<Result<store::DownloadStartResult>> {
        archives::DownloadRunContext context;
        context.storage = scope.state->storage;
        context.admission = scope.interrupt;
        context.emit = [&app](const archives::ArchiveDownloadProgress& progress) {
          app.emit("archive-download-progress", record::write_text(progress));  // a failed emission is ignored
        };
        context.network.runtime = &app.runtime();
        // The inspection gets the same interrupt as the run, so cancelling the request reaches
        // both.
        context.inspect = archives::item_download_inspection(app.runtime(), scope.interrupt);
        co_return co_await archives::start_archive_download_work(std::move(context), start);
      });
}

void list_archive_downloads(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DownloadListArgs>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  command_frame::run_request(app, call, archive_request_frame(args->request_id),
                             [&app](const RequestScope& scope) -> asio::awaitable<Result<store::DownloadList>> {
                               co_return co_await archives::list_archive_downloads_work(
                                   app.runtime(), scope.state->storage, scope.interrupt);
                             });
}

void remove_archive_download(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DownloadRemoveArgs>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto& request = args->request;
  // The same check as for a start, with the download reference in the place of the file reference.
  auto revision = check_download_request(request.schema_version, request.download_ref, request.expected_revision);
  if (!revision) return shell::reject(std::move(call.resolver), revision.error());
  command_frame::run_request(
      app, call, archive_request_frame(args->request_id),
      [&app, request](const RequestScope& scope) -> asio::awaitable<Result<store::DownloadRemoveResult>> {
        // Passed as a function so that the removal picks the moment to stop playback. A failed
        // stop comes back as an error, not as a hold.
        const archives::DownloadPlaybackStop stop_playback =
            [](const std::string& download_ref) -> asio::awaitable<Result<archives::DownloadPlaybackHold>> {
          auto gate = co_await archives::stop_download_playback_for_removal(
              archives::archive_playback_owner(), archives::download_playback_gate(), archives::playing_download_slot(),
              download_ref);
          if (!gate) co_return std::unexpected(gate.error());
          // The guard moves into shared ownership, so the playback gate stays held for as long as
          // the removal keeps the returned hold and is released with its last copy.
          co_return std::make_shared<shell::OwnerLockGuard>(std::move(*gate));
        };
        co_return co_await archives::remove_archive_download_work(app.runtime(), scope.state->storage, scope.interrupt,
                                                                  request.download_ref, request.expected_revision,
                                                                  stop_playback);
      });
}

void stop_archive_downloads(shell::App& app, shell::CommandCall& call) {
  // No request id is set, so this call cannot be cancelled by one. A worker failure is answered
  // with the cleanup code, not with the code of the shared archive frame.
  command_frame::run_request(
      app, call,
      {.admission = Admission::Counted, .pool = Pool::Io, .worker_failed = "archive-download-cleanup-failed"},
      []() -> asio::awaitable<Result<store::DownloadsStopped>> {
        co_return co_await archives::archive_download_cleanup(archives::archive_download_owner());
      });
}

}  // namespace zorvex::archive_commands

#pragma GCC diagnostic pop
