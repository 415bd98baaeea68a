/*
 * Answers the app's archive playback commands: start a downloaded or streamed file, renew or stop
 * a session, and read or save its bookmark. Each command checks its arguments first, then hands a
 * coroutine to the request runner. The coroutines call the shared playback owner, and the slow
 * steps they need run as jobs on the storage or network pool. Failures travel back as Result
 * codes. Jobs bound to the command use the request's admission, while those that recheck a started
 * session use a detached one. Code here that changes the library or opens the download store first
 * takes the archive writer lock.
 */
#include "commands/archives/archive_playback_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <utility>

#include "archives/archive_download_store/download_store.h"
#include "archives/archive_download_store/snapshot/store_files.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_playability/ia_item_recheck.h"
#include "archives/archive_playability/provider_item_recheck.h"
#include "archives/archive_playback_owner/bookmarks.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_owner/playback_start.h"
#include "archives/archive_playback_proxy/local_download_file.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_title_files/provider_title_files.h"
#include "commands/archives/archive_command_support.h"
#include "commands/archives/archive_playback_records.h"
#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "common/cancellation.h"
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

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = archives::archive_download_store;
using command_frame::RequestScope;

// Builds an admission from the app state alone, not bound to any request. It has the same storage
// and closing state as the app, but its cancellation receiver belongs to a private channel. The
// sender of that channel is stored beside the admission, so the channel keeps its sender for as
// long as someone holds the admission.
std::shared_ptr<database::RequestAdmission> state_admission(const command_frame::NativeState& state) {
  struct Detached {
    explicit Detached(CancellationSender keep) : sender(std::move(keep)) {}
    database::RequestAdmission admission;
    CancellationSender sender;
  };
  auto [send, receive] = CancellationSender::channel();
  auto detached = std::make_shared<Detached>(std::move(send));
  detached->admission.storage = state.storage;
  detached->admission.storage_ready = state.storage_ready;
  detached->admission.closing = state.closing;
  (*detached->admission.registration.lock())->receiver = std::move(receive);
  // This aliasing pointer addresses the admission but counts references on the whole Detached
  // object. A plain pointer to a separate admission would let the sender be destroyed while the
  // admission is still in use.
  return std::shared_ptr<database::RequestAdmission>(detached, &detached->admission);
}

namespace {

// The returned check shares ownership of the admission, so it may be kept after the code that
// built it has returned. The admission is asked afresh at each call, and no earlier answer is
// remembered.
archives::PlaybackCheck admission_check(std::shared_ptr<database::RequestAdmission> admission) {
  return [admission = std::move(admission)] { return database::admit_request(*admission); };
}

// One storage job on the blocking pool with the work-context frame (pinned to `pinned` when
// given); a lost job answers "scan-manifest-worker-failed".
template <class T>
asio::awaitable<Result<T>> storage_job(shell::Runtime& runtime, std::shared_ptr<database::RequestAdmission> admission,
                                       std::optional<std::uint64_t> pinned,
                                       std::function<Result<T>(const database::ReadyStorage&, std::uint64_t)> action) {
  // The admission, the pinned generation and the action are copied into the job, so the pool
  // thread does not depend on references into the waiting coroutine.
  std::function<Result<T>()> job = [admission, pinned, action]() -> Result<T> {
    return database::run_storage_frame(*admission->storage, database::work_context_checks(*admission, pinned), action);
  };
  try {
    // The await has to stay inside the try block, because an exception from the pool surfaces
    // here. Ordinary failures of the action are returned as a Result and keep their own code; only
    // something thrown becomes the worker code.
    co_return co_await shell::run_blocking(runtime, job);
  } catch (...) {
    co_return fail("scan-manifest-worker-failed");
  }
}

// The path is taken from the storage handed to the running job, so callers compute it inside the
// job instead of carrying it over from an earlier one.
fs::path download_directory(const database::ReadyStorage& ready) {
  return ready.root.data_directory / store::kDownloadStoreDirectory;
}

// The download directory with no link on its path and its store present (repaired from its
// backup when needed); the caller holds the archive writer lock.
Result<void> open_existing_store(const fs::path& directory, const store::DownloadCheck& check) {
  // The link check comes before the open, because opening may write a repair from the backup and
  // must not do so through a link.
  if (auto clean = database::ensure_no_storage_links(directory); !clean) return clean;
  auto opened = store::open_download_store_with_backup(directory, false, check);
  if (!opened) return std::unexpected(opened.error());
  // The open has two ways to fall short: an error, passed on above, and a successful result
  // holding false, which is turned into a failure here so that callers have one case to handle.
  if (!*opened) return fail("archive-download-unavailable");
  return {};
}

// The same under the archive writer lock, taken by polling with `check`.
Result<database::StorageWriterLock::Guard> locked_download_store(const fs::path& directory,
                                                                 const store::DownloadCheck& check) {
  // The check may be an empty function, as read_bookmark_work passes, and calling an empty
  // std::function throws. Polling therefore gets a replacement that succeeds each time, which
  // means such a caller's wait is not ended by a check.
  const store::DownloadCheck polled = check ? check : store::DownloadCheck([] { return Result<void>{}; });
  auto guard = database::process_archive_writer_lock().lock_polling(polled);
  if (!guard) return std::unexpected(guard.error());
  // On failure the guard goes out of scope and releases the lock. On success it moves to the
  // caller, who must keep the result in a named variable for as long as the directory is being
  // used.
  if (auto opened = open_existing_store(directory, check); !opened) return std::unexpected(opened.error());
  return std::move(*guard);
}

// Builds the callbacks for starting from a download. Verifying belongs to the request and uses its
// admission; revalidating uses the detached admission, so it does not depend on the request still
// being open. The callbacks capture the runtime by reference and the admissions by shared pointer,
// but nothing that points into the scope.
archives::DownloadStartJobs download_jobs(const RequestScope& scope) {
  shell::Runtime& runtime = scope.app.runtime();
  auto request = scope.shared_admission;
  auto detached = state_admission(*scope.state);
  archives::DownloadStartJobs jobs;
  jobs.runtime = &runtime;
  jobs.admit_request = admission_check(request);
  jobs.admit_state = admission_check(detached);
  // This lambda is a coroutine, so its captures live in the closure and not in the coroutine
  // frame. The jobs object must stay alive until a started verify has finished; the parameters are
  // taken by value and live in the frame.
  jobs.verify = [&runtime, request](std::string ref, std::string revision,
                                    store::DownloadCheck check) -> asio::awaitable<Result<archives::VerifiedAtGeneration>> {
    std::function<Result<archives::VerifiedAtGeneration>(const database::ReadyStorage&, std::uint64_t)> action =
        [ref, revision, check](const database::ReadyStorage& ready,
                               std::uint64_t generation) -> Result<archives::VerifiedAtGeneration> {
      const fs::path directory = download_directory(ready);
      // The lock is held until this action returns, so the store cannot be changed by another
      // holder of the writer lock between opening it and checking the file.
      auto locked = locked_download_store(directory, check);
      if (!locked) return std::unexpected(locked.error());
      auto file = archives::check_local_download_file(directory, ref, revision, check);
      if (!file) return std::unexpected(file.error());
      // The storage generation is returned with the file, so a later job can be pinned to the same
      // storage. Revalidation takes such a number and passes it to storage_job.
      return archives::VerifiedAtGeneration{std::move(*file), generation};
    };
    co_return co_await storage_job(runtime, request, std::nullopt, action);
  };
  // A lighter check than verify: it takes no writer lock here and does not open or repair the
  // store. It checks the path for links and reads the saved entry again, pinned to the given
  // storage generation.
  jobs.revalidate = [&runtime, detached](store::Saved entry, std::uint64_t storage_generation) -> asio::awaitable<Result<void>> {
    std::function<Result<void>(const database::ReadyStorage&, std::uint64_t)> action =
        [entry](const database::ReadyStorage& ready, std::uint64_t) -> Result<void> {
      const fs::path directory = download_directory(ready);
      if (auto clean = database::ensure_no_storage_links(directory); !clean) return clean;
      return archives::read_download_entry(directory, entry);
    };
    co_return co_await storage_job(runtime, detached, storage_generation, action);
  };
  return jobs;
}

// Tests only the form of the text, 64 characters of lower-case hex. Whether the reference names
// something that exists is found out later, inside the storage job.
bool is_reference(std::string_view text) { return store::is_lower_hex(text, 64); }

// One read operation of the library on the storage pool.
template <class T>
Result<T> read_library(const database::ReadyStorage& ready,
                       const std::function<Result<T>(database::Connection&)>& action) {
  auto handle = archive_library_handle(ready);
  if (!handle) return std::unexpected(handle.error());
  return archives::archive_library_read<T>(*handle, action);
}

// Wraps a plain blocking function as a coroutine, because co_spawn needs an awaitable. The
// function is taken by value so that it lives in the coroutine frame while it runs, and it
// occupies the executor's thread until it returns.
template <class T>
asio::awaitable<Result<T>> run_job(std::function<Result<T>()> job) {
  co_return job();
}

// A blocking job on the network pool; a lost job answers "scan-manifest-worker-failed".
template <class T>
asio::awaitable<Result<T>> network_job(shell::Runtime& runtime, std::function<Result<T>()> job) {
  try {
    // The job runs on the network executor while the caller is suspended. With use_awaitable, an
    // exception thrown by the job is rethrown at this await, so the catch below covers the job
    // itself as well as the handover.
    co_return co_await asio::co_spawn(runtime.network_executor(), run_job<T>(std::move(job)), asio::use_awaitable);
  } catch (...) {
    co_return fail("scan-manifest-worker-failed");
  }
}

// The media inspection of an Internet Archive file: the item read now.
Result<archives::MediaInspection> inspect_archive_file(const archives::ArchiveFileRecord& file,
                                                       const archives::ArchiveCall& call) {
  auto verdict = archives::inspect_archive_item_file(file, call);
  if (!verdict) return std::unexpected(verdict.error());
  // Proof that the file is dead is returned as a successful inspection, not as an error. The start
  // can then act on it, since an error would carry only a code and lose the proof.
  if (auto* proof = std::get_if<archives::DeadFileProof>(&*verdict)) return archives::MediaInspection(*proof);
  auto& inspected = std::get<archives::ArchiveFileInspection>(*verdict);
  // The route for an archive item carries the allowed hosts and the expected path, and its media
  // type is fixed. The provider route below carries a target instead and takes its media type from
  // the probe.
  return archives::MediaInspection(archives::PlayableRoute{.url = inspected.route.url,
                                                           .hosts = inspected.route.hosts,
                                                           .expected_path = inspected.route.expected_path,
                                                           .media_type = "video/mp4",
                                                           .size = inspected.size});
}

// The media inspection of a provider file: the provider's item read again, the stored variant
// found there unchanged and its media probed; the verified address becomes the only target the
// session may fetch.
Result<archives::MediaInspection> inspect_provider_file(const archives::ResolvedProviderFile& file,
                                                        const archives::ProviderCall& call) {
  auto verified = archives::inspect_provider_media_file(file.item, file.variant, call);
  if (!verified) return std::unexpected(verified.error());
  // The inspection gives the address as text, while the route needs a parsed URL as well. An
  // address that does not parse ends the inspection instead of producing a route without a usable
  // URL.
  auto url = discovery::parse_url(verified->address);
  if (!url) return fail("public-archive-redirect-unverified", "media address");
  return archives::MediaInspection(archives::PlayableRoute{
      .url = std::move(*url),
      .target = archives::ProviderMediaTarget{.address = verified->address,
                                              .provider = verified->provider,
                                              .mime_type = verified->media_type,
                                              .video_codec = verified->codecs.video_codec,
                                              .audio_codec = verified->codecs.audio_codec},
      .provider = verified->provider,
      .media_type = verified->media_type,
      .size = verified->size});
}

// The stored provider item and variant of a provider file, still the one the start read.
Result<archives::ResolvedProviderFile> read_provider_file(const database::ReadyStorage& ready,
                                                          const archives::ProviderFileRecord& expected) {
  return read_library<archives::ResolvedProviderFile>(ready, [&](database::Connection& connection)
                                                                 -> Result<archives::ResolvedProviderFile> {
    auto resolved = archives::resolve_provider_file(connection, expected.file_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // The reference alone is not enough, because the stored selection behind it may have changed
    // since the start read it. Comparing digests makes that case fail, so a different variant is
    // not inspected under the old record.
    if (resolved->selection_digest != expected.selection_digest) return fail("archive-file-changed");
    return std::move(*resolved);
  });
}

// Builds the callbacks for a streamed start. Reading the file, inspecting it and removing a dead
// one run under the request's admission. Resolving it again and the state check use the detached
// admission, so they can serve a session after its request is over. As with download_jobs, the
// closures must outlive the coroutines started from them.
archives::StreamingStartJobs streaming_jobs(const RequestScope& scope) {
  shell::Runtime& runtime = scope.app.runtime();
  auto request = scope.shared_admission;
  auto detached = state_admission(*scope.state);
  archives::StreamingStartJobs jobs;
  jobs.runtime = &runtime;
  jobs.admit_state = admission_check(detached);
  // The caller may pin the read to a storage generation or pass none. Either way the generation
  // actually used is returned with the file, so that later steps can be tied to it.
  jobs.read_file = [&runtime, request](std::string ref, std::string revision, std::optional<std::uint64_t> pinned)
      -> asio::awaitable<Result<archives::FileAtRevision>> {
    std::function<Result<archives::FileAtRevision>(const database::ReadyStorage&, std::uint64_t)> action =
        [ref, revision](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<archives::FileAtRevision> {
      auto file = read_library<archives::ResolvedArchiveFile>(ready, [&](database::Connection& connection) {
        return archives::check_archive_file_revision(connection, ref, revision, archives::provider_file_catalog());
      });
      if (!file) return std::unexpected(file.error());
      return archives::FileAtRevision{std::move(*file), generation};
    };
    co_return co_await storage_job(runtime, request, pinned, action);
  };
  // Inspects the file by one of two paths. An archive item goes straight to the network pool. A
  // provider file first needs its stored item and variant, so a storage job runs before the
  // network job. The deadline is a point in time, not a duration, so time spent on the stored read
  // leaves less for the probe.
  jobs.inspect = [&runtime, request](archives::PlaybackFileRecord file, archives::ArchiveProxyClock::time_point deadline)
      -> asio::awaitable<Result<archives::MediaInspection>> {
    const auto admit = [request] { return database::admit_request(*request); };
    if (const auto* archive_file = std::get_if<archives::ArchiveFileRecord>(&file)) {
      std::function<Result<archives::MediaInspection>()> job = [admit, archive_file = *archive_file, deadline] {
        archives::ArchiveCall call;
        call.admit = admit;
        call.deadline = deadline;
        return inspect_archive_file(archive_file, call);
      };
      co_return co_await network_job(runtime, job);
    }
    std::function<Result<archives::ResolvedProviderFile>(const database::ReadyStorage&, std::uint64_t)> read =
        [expected = std::get<archives::ProviderFileRecord>(file)](const database::ReadyStorage& ready, std::uint64_t) {
          return read_provider_file(ready, expected);
        };
    auto stored = co_await storage_job(runtime, request, std::nullopt, read);
    // A changed or missing stored selection ends the inspection here, before any network work is
    // queued.
    if (!stored) co_return std::unexpected(stored.error());
    std::function<Result<archives::MediaInspection>()> job = [admit, stored = std::move(*stored), deadline] {
      archives::ProviderCall call{.admit = admit, .deadline = deadline};
      return inspect_provider_file(stored, call);
    };
    co_return co_await network_job(runtime, job);
  };
  // Removes a file proven dead from the library. The job is pinned to the given storage
  // generation, so the proof is not applied to a library under another storage root.
  jobs.remove_dead = [&runtime, request](std::string ref, archives::DeadFileProof proof, std::string revision,
                                         std::uint64_t storage_generation, archives::PlaybackCheck still_current)
      -> asio::awaitable<Result<archives::DeadFileRemoval>> {
    std::function<Result<archives::DeadFileRemoval>(const database::ReadyStorage&, std::uint64_t)> action =
        [request, ref, proof, revision, still_current](const database::ReadyStorage& ready,
                                                       std::uint64_t) -> Result<archives::DeadFileRemoval> {
      // Asked inside the job, after any wait for a pool thread, so a start that is no longer
      // current stops before it waits for the writer lock.
      if (auto current = still_current(); !current) return std::unexpected(current.error());
      const archives::LibraryCheck admit = [request] { return database::admit_request(*request); };
      // The guard is declared before the library handle and held until the write has returned. The
      // request's admission is polled during the wait, so a refused request does not go on waiting
      // for the lock.
      auto guard = database::process_archive_writer_lock().lock_polling(admit);
      if (!guard) return std::unexpected(guard.error());
      auto handle = archive_library_handle(ready);
      if (!handle) return std::unexpected(handle.error());
      // The empty third argument means there is no read phase, unlike in save_network_bookmark.
      // The revision and the proof go into the write itself, so the removal is decided on the
      // state the write sees.
      return archives::archive_library_write<archives::DeadFileRemoval>(
          *handle, admit, {}, [&](database::Connection& connection, const archives::LibraryCheck& check) {
            return archives::remove_dead_archive_file(connection, ref, revision, proof, check);
          });
    };
    co_return co_await storage_job(runtime, request, storage_generation, action);
  };
  // Checks that the reference still resolves to the file the session was started with. The record
  // is held by shared pointer, so queuing the job does not copy it, and the result carries success
  // or an error but no new record.
  jobs.reresolve = [&runtime, detached](std::string ref, std::shared_ptr<const archives::PlaybackFileRecord> file,
                                        std::uint64_t storage_generation) -> asio::awaitable<Result<void>> {
    std::function<Result<void>(const database::ReadyStorage&, std::uint64_t)> action =
        [ref, file](const database::ReadyStorage& ready, std::uint64_t) -> Result<void> {
      return read_library<void>(ready, [&](database::Connection& connection) {
        return archives::resolve_archive_file(connection, ref, *file, archives::provider_file_catalog());
      });
    };
    co_return co_await storage_job(runtime, detached, storage_generation, action);
  };
  return jobs;
}

constexpr std::chrono::seconds kBookmarkSaveTime{120};
// Up to 2^53 a double holds every whole number exactly, which matters for values that pass through
// JSON into a script. The comparison below excludes the limit itself, so the largest accepted time
// is 9007199254740991.
constexpr std::uint64_t kClockLimitMs = 9'007'199'254'740'992;  // 2^53

// The bookmark job of a borrowed session, on the storage pool under the session's storage root,
// with the session checked before and after the store is touched.
template <class T>
asio::awaitable<Result<T>> bookmark_job(shell::Runtime& runtime, std::shared_ptr<database::RequestAdmission> request,
                                        const archives::PlaybackContext& context, const archives::PlaybackCheck& session,
                                        std::function<Result<T>(const database::ReadyStorage&)> body) {
  // The first check keeps a session that has ended from touching the store. The second withholds
  // an answer if the session ended meanwhile. For a save, an error from the second check therefore
  // does not prove that nothing was written, because the body has already run.
  std::function<Result<T>(const database::ReadyStorage&, std::uint64_t)> action =
      [session, body](const database::ReadyStorage& ready, std::uint64_t) -> Result<T> {
    if (auto live = session(); !live) return std::unexpected(live.error());
    auto value = body(ready);
    if (!value) return value;
    if (auto live = session(); !live) return std::unexpected(live.error());
    return value;
  };
  // Pinning to the session's generation keeps the bookmark with the storage the session was
  // started on. The context is passed by reference, so callers must hold it in their own frame
  // until this await is over, as both callers here do.
  co_return co_await storage_job(runtime, std::move(request), context.storage_generation, action);
}

// Reads the bookmark of the running session. The session is borrowed and checked, then a storage
// job reads from the download store or from the library, depending on how the session was started.
// The generation arrives twice: the number is used for the lookups, and the text is returned
// unchanged in the reply.
asio::awaitable<Result<BookmarkReply>> read_bookmark_work(const RequestScope& scope, std::string text, std::uint64_t g) {
  auto& owner = archives::archive_playback_owner();
  auto borrowed = co_await archives::acquire_playback_session(owner, g);
  if (!borrowed) co_return std::unexpected(borrowed.error());
  auto context = borrowed->context;
  const archives::PlaybackCheck admit = admission_check(scope.shared_admission);
  // Joins the request's admission with the owner's view of the session, so a single call tells
  // whether the work may still go on. bookmark_job calls it around the read.
  const archives::PlaybackCheck session = [&owner, admit, context, g] {
    return archives::playback_session_error(owner, admit, *context, g);
  };
  if (auto live = session(); !live) co_return std::unexpected(live.error());
  std::function<Result<archives::BookmarkAnswer>(const database::ReadyStorage&)> body =
      [context](const database::ReadyStorage& ready) -> Result<archives::BookmarkAnswer> {
    // A download entry in the context marks a session that plays a local download, whose bookmark
    // is kept in the download directory. Without one, the bookmark is in the library.
    if (context->download_entry) {
      const fs::path directory = download_directory(ready);
      // Even this read takes the writer lock, because opening the store may repair it from its
      // backup.
      auto locked = locked_download_store(directory, {});
      if (!locked) return std::unexpected(locked.error());
      return archives::read_local_bookmark(directory, *context->download_entry);
    }
    return read_library<archives::BookmarkAnswer>(ready, [&](database::Connection& connection) {
      return archives::read_archive_bookmark_with_fallback(connection, context->file_ref, *context->file);
    });
  };
  auto answer = co_await bookmark_job(scope.app.runtime(), scope.shared_admission, *context, session, body);
  if (!answer) co_return std::unexpected(answer.error());
  co_return BookmarkReply{.session_generation = std::move(text),
                          .supported = answer->supported,
                          .revision = answer->revision,
                          .position = answer->position};
}

Result<std::uint64_t> observed_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // The sign is tested first, because a clock set before 1970 gives a negative count that would
  // turn into a huge number when cast to unsigned.
  if (ms < 0 || static_cast<std::uint64_t>(ms) >= kClockLimitMs) return fail("archive-bookmark-clock-invalid");
  return static_cast<std::uint64_t>(ms);
}

// Checks the client's numbers while they are still signed, then converts them. The position must
// lie between 0 and the limit; a duration, if given, between 1 and the limit and not below the
// position. Position 5000 with duration 5000 passes, with duration 4000 it fails, and without a
// duration the position alone decides. The completed flag is stored as sent and not compared with
// the position.
Result<archives::BookmarkPosition> save_position(const BookmarkSaveRequest& request, std::uint64_t observed_ms) {
  const auto limit = static_cast<std::int64_t>(archives::archive_download_store::kMaxPositionMs);
  if (request.position_ms < 0 || request.position_ms > limit ||
      (request.duration_ms && (*request.duration_ms < 1 || *request.duration_ms > limit ||
                               *request.duration_ms < request.position_ms))) {
    return fail("archive-bookmark-position-invalid");
  }
  archives::BookmarkPosition position{static_cast<std::uint64_t>(request.position_ms), std::nullopt, request.completed,
                                      observed_ms};
  if (request.duration_ms) position.duration_ms = static_cast<std::uint64_t>(*request.duration_ms);
  return position;
}

// The network save's storage step: the library write whose read phase answers an unchanged save
// without writing.
Result<archives::BookmarkSaved> save_network_bookmark(const database::ReadyStorage& ready,
                                                      const archives::ProvenFileIdentity& identity,
                                                      const std::string& revision,
                                                      const archives::BookmarkPosition& position,
                                                      const archives::LibraryCheck& guard,
                                                      std::chrono::steady_clock::time_point deadline) {
  auto handle = archive_library_handle(ready);
  if (!handle) return std::unexpected(handle.error());
  using Outcome = archives::ReadPhaseOutcome<archives::BookmarkSaved>;
  return archives::archive_library_write<archives::BookmarkSaved>(
      *handle, guard,
      [&](database::Connection& connection) -> Result<Outcome> {
        // The plan has three results. An error ends the save, a value is the finished answer and
        // makes the write unnecessary, and an empty value means the write phase must run.
        auto planned = archives::plan_archive_bookmark_save(connection, identity, revision, position, guard, deadline);
        if (!planned) return std::unexpected(planned.error());
        if (*planned) return Outcome(**planned);
        return Outcome(archives::Proceed{});
      },
      [&](database::Connection& connection, const archives::LibraryCheck&) {
        // The expected revision is passed again, because the plan was made in an earlier phase.
        // The check offered by the library is left unnamed; the caller's guard is used in its
        // place, so the session and the deadline still count during the write.
        return archives::write_archive_bookmark(connection, identity, revision, position, guard, deadline);
      });
}

// Saves the position of the running session. Session, deadline, file identity, clock, revision and
// numbers are checked before a storage job is queued, so a bad request does not wait for the lock.
// The job then takes the writer lock and writes to the download store or the library.
asio::awaitable<Result<BookmarkSavedReply>> save_bookmark_work(const RequestScope& scope, BookmarkSaveRequest request,
                                                               std::uint64_t g,
                                                               std::chrono::steady_clock::time_point started) {
  auto& owner = archives::archive_playback_owner();
  auto borrowed = co_await archives::acquire_playback_session(owner, g);
  if (!borrowed) co_return std::unexpected(borrowed.error());
  auto context = borrowed->context;
  const archives::PlaybackCheck admit = admission_check(scope.shared_admission);
  // Counted from the arrival of the command, so waiting for the session uses up the same time:
  // after 30 seconds there, 90 of the 120 remain for the lock and the write.
  const auto deadline = started + kBookmarkSaveTime;
  // This one guard is used for the deadline check, the lock wait, the write and the checks in
  // bookmark_job, so all of them judge the same session generation.
  const archives::LibraryCheck guard = archives::check_playback_generation(owner, admit, context, g);
  if (auto live = archives::playback_session_error(owner, admit, *context, g); !live) {
    co_return std::unexpected(live.error());
  }
  if (auto in_time = archives::bookmark_save_deadline(guard, deadline); !in_time) {
    co_return std::unexpected(in_time.error());
  }
  // Stays empty for a download session. The job below uses that as its switch, so an empty
  // identity implies that the context has a download entry, which makes dereferencing the entry
  // valid there.
  std::optional<archives::ProvenFileIdentity> identity;
  if (!context->download_entry) {
    auto proven = archives::bookmark_identity_check(context->file_ref, *context->file);
    if (!proven) co_return std::unexpected(proven.error());
    identity = std::move(*proven);
  }
  // The time is read once, before the job is queued, so a long wait for the lock does not move the
  // recorded moment of the save.
  auto observed = observed_now_ms();
  if (!observed) co_return std::unexpected(observed.error());
  // Parsed only to reject a malformed revision early. The original text, not the parsed value, is
  // passed on to the save.
  if (auto revision = archives::parse_bookmark_revision(request.expected_revision); !revision) {
    co_return std::unexpected(revision.error());
  }
  auto position = save_position(request, *observed);
  if (!position) co_return std::unexpected(position.error());
  std::function<Result<archives::BookmarkSaved>(const database::ReadyStorage&)> body =
      [context, identity, revision = request.expected_revision, position = *position, guard,
       deadline](const database::ReadyStorage& ready) -> Result<archives::BookmarkSaved> {
    // The lock is taken before the choice of store, so both kinds of save are serialized with the
    // other archive writers. The wait is bounded by the save's own deadline.
    auto lock = database::process_archive_writer_lock().lock_until(guard, deadline, "archive-bookmark-save-deadline");
    if (!lock) return std::unexpected(lock.error());
    if (!identity) {
      const fs::path directory = download_directory(ready);
      // Calls open_existing_store directly, because locked_download_store would ask for the lock
      // this job already holds.
      if (auto opened = open_existing_store(directory, guard); !opened) return std::unexpected(opened.error());
      return archives::save_local_bookmark(directory, *context->download_entry, revision, position, guard, deadline);
    }
    return save_network_bookmark(ready, *identity, revision, position, guard, deadline);
  };
  auto saved = co_await bookmark_job(scope.app.runtime(), scope.shared_admission, *context, guard, body);
  if (!saved) co_return std::unexpected(saved.error());
  co_return BookmarkSavedReply{.session_generation = request.session_generation,
                               .committed = saved->committed,
                               .revision = saved->revision,
                               .changed = saved->changed};
}

// Renews the session under the detached admission, although the command itself runs as a
// registered request. The check given to the owner is therefore tied to the app's state and not to
// this request.
asio::awaitable<Result<RenewalReply>> renew_work(const RequestScope& scope, std::string text, std::uint64_t g) {
  auto renewed = co_await archives::renew_archive_playback_work(archives::archive_playback_owner(),
                                                                admission_check(state_admission(*scope.state)), g);
  if (!renewed) co_return std::unexpected(renewed.error());
  co_return RenewalReply{.session_generation = std::move(text)};
}

// A command on the running session named by a SessionRequest, with its request registered:
// `work(scope, generation text, generation)`.
template <class Work>
void run_session_request(shell::App& app, shell::CommandCall& call, Work work) {
  // Rejecting uses up the resolver, so each failed check must return at once. Nothing has been
  // queued at this point.
  auto args = record::read_arguments<SessionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto generation = checked_session_generation(args->request);
  if (!generation) return std::move(call.resolver).reject(generation.error().code);
  // The work runs after this function has returned, so the text is put on the heap and shared with
  // the closure. The work receives its own copy, which it may move into the reply.
  auto text = std::make_shared<std::string>(args->request.session_generation);
  const std::uint64_t g = *generation;
  command_frame::run_request(
      app, call,
      {.request_id = args->request_id, .pool = command_frame::Pool::Io, .worker_failed = "scan-manifest-worker-failed"},
      [text, g, work](const RequestScope& scope) { return work(scope, *text, g); });
}

}  // namespace

void read_archive_bookmark(shell::App& app, shell::CommandCall& call) {
  run_session_request(app, call, read_bookmark_work);
}

void save_archive_bookmark(shell::App& app, shell::CommandCall& call) {
  // Taken before the arguments are read, so that parsing and queuing count towards the save's
  // deadline.
  const auto started = std::chrono::steady_clock::now();
  auto args = record::read_arguments<BookmarkSaveArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Builds a session request from the two fields it shares with the other commands, so a save
  // follows the same version and generation rules.
  auto generation = checked_session_generation({args->request.schema_version, args->request.session_generation});
  if (!generation) return std::move(call.resolver).reject(generation.error().code);
  auto held = std::make_shared<BookmarkSaveRequest>(args->request);
  const std::uint64_t g = *generation;
  command_frame::run_request(
      app, call,
      {.request_id = args->request_id, .pool = command_frame::Pool::Io, .worker_failed = "scan-manifest-worker-failed"},
      [held, g, started](const RequestScope& scope) { return save_bookmark_work(scope, *held, g, started); });
}

// Starts playback of a downloaded file. Form errors are rejected here with separate codes for the
// request and for the revision; whether the download exists and matches the revision is left to
// the verify job.
void start_archive_download_playback(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DownloadStartArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto& request = args->request;
  if (request.schema_version != 1 || !is_reference(request.download_ref)) {
    return std::move(call.resolver).reject("archive-download-request-invalid");
  }
  if (!store::check_download_revision(request.expected_revision)) {
    return std::move(call.resolver).reject("archive-revision-invalid");
  }
  auto held = std::make_shared<DownloadStartRequest>(request);
  command_frame::run_request(
      app, call,
      {.request_id = args->request_id, .pool = command_frame::Pool::Io, .worker_failed = "scan-manifest-worker-failed"},
      [held](const RequestScope& scope) -> asio::awaitable<Result<PlaybackStartReply>> {
        // The job table is a temporary of this expression, so it lives until the await is over,
        // which the coroutine lambdas inside it need.
        auto started = co_await archives::archive_playback_from_download(
            archives::archive_playback_owner(), archives::download_playback_gate(), archives::playing_download_slot(),
            download_jobs(scope), held->download_ref, held->expected_revision);
        if (!started) co_return std::unexpected(started.error());
        co_return started_reply(*started);
      });
}

void start_archive_playback(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<StartArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto& request = args->request;
  if (request.schema_version != 1 || !is_reference(request.file_ref)) {
    return std::move(call.resolver).reject("archive-playback-request-invalid");
  }
  // A revision that cannot be read and one that reads as less than 1 get different codes: 0 is
  // answered as an invalid request, not as an invalid revision. The number serves only this check,
  // and the text is what goes to the start.
  auto revision = archives::parse_archive_revision(request.expected_revision);
  if (!revision) return std::move(call.resolver).reject("archive-revision-invalid");
  if (*revision < 1) return std::move(call.resolver).reject("archive-playback-request-invalid");
  auto held = std::make_shared<StartRequest>(request);
  command_frame::run_request(
      app, call,
      {.request_id = args->request_id, .pool = command_frame::Pool::Io, .worker_failed = "scan-manifest-worker-failed"},
      [held](const RequestScope& scope) -> asio::awaitable<Result<command_frame::JsonText>> {
        // The start ends in one of two successful shapes, a running session or a removed dead
        // file. A coroutine has one result type, so both replies are written to JSON text here.
        auto outcome = co_await archives::archive_playback_proxy_start(
            archives::archive_playback_owner(), streaming_jobs(scope), held->file_ref, held->expected_revision);
        if (!outcome) co_return std::unexpected(outcome.error());
        // A dead file is answered as a success with the library's new revision and title count,
        // not as a rejection, so the caller can tell it from a failed start.
        if (const auto* removed = std::get_if<archives::DeadFileRemoval>(&*outcome)) {
          co_return command_frame::JsonText{record::write_text(ConfirmedDeadReply{.revision = removed->revision,
                                                                                  .confirmed_dead = removed->confirmed_dead,
                                                                                  .title_count = removed->title_count})};
        }
        co_return command_frame::JsonText{record::write_text(started_reply(std::get<archives::PlaybackStarted>(*outcome)))};
      });
}

void renew_archive_playback(shell::App& app, shell::CommandCall& call) {
  run_session_request(app, call, renew_work);
}

// Stops the session, but does not go through run_session_request, because it runs with counted
// admission and has its own failure code. A lost worker is reported as an unconfirmed stop, since
// it is then unknown whether the session ended.
void stop_archive_playback(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SessionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto generation = checked_session_generation(args->request);
  if (!generation) return std::move(call.resolver).reject(generation.error().code);
  // The other commands pass their request id to the runner; this one does not, so the length is
  // checked here. An id of 1 to 128 bytes is accepted, and an empty one or one of 129 is rejected.
  if (args->request_id.empty() || args->request_id.size() > 128) {
    return std::move(call.resolver).reject("invalid-request-id");
  }
  auto text = std::make_shared<std::string>(args->request.session_generation);
  const std::uint64_t g = *generation;
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Counted,
       .pool = command_frame::Pool::Io,
       .worker_failed = "archive-playback-stop-unconfirmed"},
      [text, g](const RequestScope&) -> asio::awaitable<Result<StopReply>> {
        // Only the owner and the generation are used. The scope is ignored, so this work adds no
        // admission check of its own.
        auto stopped = co_await archives::stop_archive_playback_work(archives::archive_playback_owner(), g);
        if (!stopped) co_return std::unexpected(stopped.error());
        co_return StopReply{.session_generation = *text};
      });
}

}  // namespace zorvex::archive_commands
#pragma GCC diagnostic pop
