/*
 * Answers six archive library commands by decoding the "request" argument, building a frame from
 * its request id and handing a coroutine to run_request. Store access goes through library_job,
 * which runs on the blocking pool. The two reads need one job; the favourite and the removals go
 * through checked_write, where a read-only revision check supplies the storage generation that the
 * writing job is then tied to. The three removals share run_removal and removal_work, which stops
 * playback and downloads of the removed entries once the write has committed.
 */
#include "commands/archives/catalog_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_item_files/library_job.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_library_store/archive_title_queries.h"
#include "archives/archive_library_store/archive_user_data.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_title_files/provider_title_files.h"
#include "archives/archive_title_files/title_files.h"
#include "commands/archives/archive_command_support.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "shell/runtime_tasks.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::archive_commands {

// The defaults, version 0 and explicit_action false, are both values that run_removal refuses, so
// a record that was never filled in cannot remove anything.
struct RemoveTitleRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string title_ref;
  // The revision the page was showing, as decimal text. It is compared in the read-only job and
  // also travels inside the removal entries to the write.
  std::string expected_revision;
  bool explicit_action = false;
};

// Both references are needed: the file is what gets removed, and the title says where it must
// belong. A file sent with another title's reference is refused.
struct RemoveFileRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string title_ref;
  std::string file_ref;
  std::string expected_revision;
  bool explicit_action = false;
};

struct ClearLibraryRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string expected_revision;
  bool explicit_action = false;
};

}  // namespace zorvex::archive_commands

namespace zorvex::record {

// The specialisation has to be seen before args.required decodes this type, which is why the
// namespace is closed and reopened between the structs and the commands. A JSON key that is not
// listed here is refused, so a new struct field also needs its entry in members.
template <>
struct RecordInfo<archive_commands::RemoveTitleRequest> {
  using R = archive_commands::RemoveTitleRequest;
  static constexpr std::string_view name = "RemoveTitleRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("titleRef", &R::title_ref),
      field("expectedRevision", &R::expected_revision), field("explicitAction", &R::explicit_action));
};

template <>
struct RecordInfo<archive_commands::RemoveFileRequest> {
  using R = archive_commands::RemoveFileRequest;
  static constexpr std::string_view name = "RemoveFileRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("titleRef", &R::title_ref),
      field("fileRef", &R::file_ref), field("expectedRevision", &R::expected_revision),
      field("explicitAction", &R::explicit_action));
};

template <>
struct RecordInfo<archive_commands::ClearLibraryRequest> {
  using R = archive_commands::ClearLibraryRequest;
  static constexpr std::string_view name = "ClearLibraryRequest";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
                      field("expectedRevision", &R::expected_revision), field("explicitAction", &R::explicit_action));
};

}  // namespace zorvex::record

namespace zorvex::archive_commands {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using command_frame::RequestScope;

// A result together with the storage generation its job ran under; `value` and `generation` are
// read separately by the callers.
template <class T>
using AtGeneration = database::Generational<T>;

// One library operation as a storage job on the blocking pool: admitted before and under the
// storage read lock and once more before the operation, refused with "scan-manifest-root-changed"
// when `captured` names another storage generation; a lost job answers
// "scan-manifest-worker-failed". The admission is the command's own, never shared: the job is
// dropped on its pool thread, and a share of it held there would keep the request id registered
// after the reply.
template <class T>
asio::awaitable<Result<AtGeneration<T>>> library_job(shell::Runtime& runtime, database::RequestAdmission* admission,
                                                    std::optional<std::uint64_t> captured, LibraryAction<T> action) {
  // std::function needs a copyable closure, so the action is copied in and the admission goes in
  // as a raw pointer. The pointed-to admission must stay alive until the job has run.
  std::function<Result<AtGeneration<T>>()> job = [admission, captured, action]() -> Result<AtGeneration<T>> {
    return archives::run_library_job<T>(*admission, captured, archive_library_handle, action);
  };
  // Only exceptions are turned into the worker code. An error that the job returns in its Result
  // reaches the caller with its own code.
  try {
    co_return co_await shell::run_blocking(runtime, job);
  } catch (...) {
    co_return fail("scan-manifest-worker-failed");
  }
}

// The read-only revision check that goes before every write: the stored catalog revision must be
// the one the page saw.
LibraryAction<std::int64_t> revision_check(std::string expected) {
  // The closure owns the expected text because the job runs after this function has returned. The
  // inner lambda can capture by reference, as it is used while that closure is executing.
  return [expected = std::move(expected)](const archives::ArchiveLibraryHandle& handle,
                                          const archives::LibraryCheck&) -> Result<std::int64_t> {
    return archives::archive_library_read<std::int64_t>(handle, [&](database::Connection& connection) {
      return archives::check_archive_revision(connection, expected);
    });
  };
}

// A write after its revision check, on the storage generation the check ran under, with the
// archive writer lock taken by polling the admission.
template <class T>
asio::awaitable<Result<T>> checked_write(shell::Runtime& runtime, database::RequestAdmission* admission,
                                         std::string expected_revision, LibraryAction<T> write) {
  // There is no earlier generation to compare with, so nullopt accepts whichever one is current,
  // and the answer reports which it was.
  const auto checked = co_await library_job<std::int64_t>(runtime, admission, std::nullopt,
                                                          revision_check(std::move(expected_revision)));
  // A stale or malformed revision ends the command here, before the writer lock is asked for.
  if (!checked) co_return std::unexpected(checked.error());
  // The lock is taken inside the job, so waiting for it occupies a pool thread and not the
  // coroutine's own.
  LibraryAction<T> locked = [write](const archives::ArchiveLibraryHandle& handle,
                                    const archives::LibraryCheck& admit) -> Result<T> {
    // The guard is a named local so that the lock is held until write has returned. If the
    // admission is withdrawn while polling, the error is passed on and nothing is written.
    auto guard = database::process_archive_writer_lock().lock_polling(admit);
    if (!guard) return std::unexpected(guard.error());
    return write(handle, admit);
  };
  // Passing the generation of the check joins the two jobs. If the check ran under generation 7
  // and the storage has since moved to 8, this job is refused with "scan-manifest-root-changed"
  // and the write does not run.
  auto written = co_await library_job<T>(runtime, admission, checked->generation, locked);
  if (!written) co_return std::unexpected(written.error());
  co_return std::move(written->value);
}

// What a removal names, with the request fields its own check reads.
struct Removal {
  std::uint32_t schema_version = 0;
  std::string request_id;
  bool explicit_action = false;
  // The only part that goes on to the coroutine; the three fields above are used up by the checks
  // in run_removal and by its frame.
  archives::ArchiveRemovalRequest entries;
};

// Takes the entries by value so that the coroutine frame holds its own copy across suspension.
asio::awaitable<Result<void>> stop_removed_playback(archives::ArchiveRemovalRequest entries) {
  using Kind = archives::PlaybackRemovalScope::Kind;
  archives::PlaybackRemovalScope scope;
  // Whatever is neither Title nor File falls through to everything, which is how Library is
  // mapped. A new removal scope would also stop all playback until it gets a branch here.
  scope.kind = entries.scope == archives::ArchiveRemovalScope::Title  ? Kind::title
               : entries.scope == archives::ArchiveRemovalScope::File ? Kind::file
                                                                      : Kind::everything;
  scope.reference = entries.reference;
  co_return co_await archives::stop_playback_for_removal(archives::archive_playback_owner(), std::move(scope));
}

// The same mapping as for playback, written out again because the download owner has its own scope
// type and Kind enum. A change to the removal scopes has to be made in both functions.
asio::awaitable<Result<void>> stop_removed_download(archives::ArchiveRemovalRequest entries) {
  using Kind = archives::DownloadStopScope::Kind;
  archives::DownloadStopScope scope;
  scope.kind = entries.scope == archives::ArchiveRemovalScope::Title  ? Kind::Title
               : entries.scope == archives::ArchiveRemovalScope::File ? Kind::File
                                                                      : Kind::Everything;
  scope.reference = entries.reference;
  co_return co_await archives::stop_matching_archive_download(archives::archive_download_owner(), std::move(scope));
}

// The scope is held by reference, so it must outlive the coroutine; the entries are copied because
// the write and both cleanups need them.
asio::awaitable<Result<archives::ArchiveRemovalResult>> removal_work(const RequestScope& scope,
                                                                    archives::ArchiveRemovalRequest entries) {
  LibraryAction<archives::ArchiveRemovalResult> write =
      [entries](const archives::ArchiveLibraryHandle& handle, const archives::LibraryCheck& admit) {
        return archives::open_archive_library_removal(handle, entries, admit);
      };
  auto removed = co_await checked_write<archives::ArchiveRemovalResult>(scope.app.runtime(), scope.admission,
                                                                        entries.expected_revision, write);
  // A refused removal returns before the cleanup, so playback and downloads carry on when nothing
  // was removed.
  if (!removed) co_return removed;
  // The removal has committed: a cleanup that fails is reported, never the command's failure.
  auto [playback, download] = co_await (stop_removed_playback(entries) && stop_removed_download(entries));
  // An error in a Result is an ordinary return to the && operator, so one stop failing does not
  // cancel the other. With playback stopped and the download stop failing, this is false || true,
  // and the answer is still the committed removal with cleanup_pending set.
  removed->cleanup_pending = !playback || !download;
  co_return removed;
}

// Common entry of the three removals. The checks come before the frame is built, so a request
// refused here has not registered its id.
void run_removal(shell::App& app, shell::CommandCall& call, Removal removal) {
  // Schema version 2, a blank id or a missing confirmation all give the same code. An id can pass
  // here and still be refused at registration: 200 characters get through this check, 257 do not.
  if (removal.schema_version != 1 || !archives::valid_archive_request_id(removal.request_id) ||
      !removal.explicit_action) {
    // Moving the resolver out uses it up, so the function must return at once and not go on to
    // run_request.
    return shell::reject(std::move(call.resolver), fail("archive-removal-invalid").error());
  }
  auto frame = archive_request_frame(removal.request_id);
  // This lambda is not a coroutine itself. It calls removal_work, whose by-value parameter gives
  // the coroutine its own entries, independent of the capture.
  command_frame::run_request(app, call, std::move(frame),
                             [entries = std::move(removal.entries)](const RequestScope& scope) {
                               return removal_work(scope, entries);
                             });
}

}  // namespace

void archive_query_catalog(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<archives::CatalogQuery>("request");
  // A request that cannot be decoded has no usable id, so it is rejected directly, without a
  // frame.
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  // The frame is built before the work takes the record: argument order is unspecified.
  auto frame = archive_request_frame(query->request_id);
  // The lambda is a coroutine and reads query through its closure, so the callable has to stay
  // alive for as long as the work runs.
  command_frame::run_request(
      app, call, std::move(frame),
      [query = std::move(*query)](const RequestScope& scope) -> asio::awaitable<Result<archives::ArchiveCatalogPage>> {
        // The action gets its own copy of the query because it is executed on a pool thread.
        LibraryAction<archives::ArchiveCatalogPage> read = [query](const archives::ArchiveLibraryHandle& handle,
                                                                   const archives::LibraryCheck& admit) {
          return archives::archive_library_query_catalog(handle, query, admit, archives::list_provider_titles);
        };
        auto page = co_await library_job<archives::ArchiveCatalogPage>(scope.app.runtime(), scope.admission,
                                                                       std::nullopt, read);
        if (!page) co_return std::unexpected(page.error());
        // The generation is dropped: no second job follows, and the page carries its own catalog
        // revision for later requests.
        co_return std::move(page->value);
      });
}

void archive_title_files(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<archives::FilesQuery>("request");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  // The frame is built before the work takes the record: argument order is unspecified.
  auto frame = archive_request_frame(query->request_id);
  command_frame::run_request(
      app, call, std::move(frame),
      [query = std::move(*query)](const RequestScope& scope) -> asio::awaitable<Result<command_frame::JsonText>> {
        LibraryAction<archives::ArchiveTitleFilesPage> read = [query](const archives::ArchiveLibraryHandle& handle,
                                                                      const archives::LibraryCheck& admit) {
          // The query needs an open connection, so it runs inside archive_library_read; the
          // reference captures last only for that call.
          return archives::archive_library_read<archives::ArchiveTitleFilesPage>(
              handle, [&](database::Connection& connection) {
                return archives::list_archive_title_files(connection, query, admit, archives::provider_file_catalog());
              });
        };
        auto page = co_await library_job<archives::ArchiveTitleFilesPage>(scope.app.runtime(),
                                                                          scope.admission, std::nullopt, read);
        if (!page) co_return std::unexpected(page.error());
        // The page is turned into JSON text here and answered as such, unlike the catalog page,
        // which is returned as a record.
        co_return command_frame::JsonText{archives::write_archive_title_files_json(page->value)};
      });
}

// Nothing but decoding is checked before the work starts. The revision is compared ahead of the
// write, so a stale revision is reported even if the title reference is malformed too.
void archive_set_favorite(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<archives::FavoriteRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // The frame is built before the work takes the record: argument order is unspecified.
  auto frame = archive_request_frame(request->request_id);
  command_frame::run_request(
      app, call, std::move(frame),
      [request = std::move(*request)](const RequestScope& scope)
          -> asio::awaitable<Result<archives::ArchiveFavoriteResult>> {
        LibraryAction<archives::ArchiveFavoriteResult> write =
            [request](const archives::ArchiveLibraryHandle& handle, const archives::LibraryCheck& admit) {
              return archives::open_archive_library_favorite(handle, request, admit);
            };
        // The check receives its own copy of the revision, while write keeps the whole request for
        // the second job.
        co_return co_await checked_write<archives::ArchiveFavoriteResult>(
            scope.app.runtime(), scope.admission, request.expected_revision, write);
      });
}

void archive_remove_title(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<RemoveTitleRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // These are positional initialisers and must follow the member order of Removal and
  // ArchiveRemovalRequest. The title is itself the reference, so the optional owning title stays
  // empty.
  run_removal(app, call,
              {request->schema_version, request->request_id, request->explicit_action,
               {archives::ArchiveRemovalScope::Title, request->title_ref, std::nullopt, request->expected_revision}});
}

void archive_remove_file(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<RemoveFileRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // The file comes first as the reference and its title second. Both are strings, so swapping them
  // would still compile.
  run_removal(app, call,
              {request->schema_version, request->request_id, request->explicit_action,
               {archives::ArchiveRemovalScope::File, request->file_ref, request->title_ref,
                request->expected_revision}});
}

void archive_clear_library(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<ClearLibraryRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // No entry is named: the Library scope alone selects what is removed.
  run_removal(app, call,
              {request->schema_version, request->request_id, request->explicit_action,
               {archives::ArchiveRemovalScope::Library, "", std::nullopt, request->expected_revision}});
}

}  // namespace zorvex::archive_commands

#pragma GCC diagnostic pop
