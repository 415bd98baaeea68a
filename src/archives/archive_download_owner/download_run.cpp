/*
 * Runs the start, list and remove commands for archive downloads. A start registers with the
 * owner, resolves the source and readies the store, inspects the file for a route, transfers it,
 * inspects it again, publishes it and commits its entry. Storage steps run as blocking jobs that
 * recheck admission, and the later ones are pinned to the generation the preparation saw. Before
 * publication a failed step discards the transferred file; after a failed commit the published
 * file is removed only when no entry was written. Certain cleanup failures mark the download,
 * which keeps the owner blocked.
 */
#include "archives/archive_download_owner/download_run.h"

#include "archives/archive_playability/ia_item_recheck.h"

#include <boost/json/object.hpp>

#include <mutex>

#include "archives/archive_download_store/download_store.h"
#include "archives/archive_download_store/snapshot/store_files.h"
#include "archives/archive_download_transfer/download_sweep.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_title_files/provider_title_files.h"
#include "common/hex.h"
#include "database/connections.h"
#include "database/storage_writer_lock.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = archive_download_store;
using Check = std::function<Result<void>()>;

constexpr auto kInspectionLimit = std::chrono::seconds(20);

Result<void> run_check(const Check& check) { return check ? check() : Result<void>{}; }

template <class T>
using StorageAction = std::function<Result<T>(const database::ReadyStorage&)>;

// Carries a job's value together with the storage generation it was read from, so a later job can
// demand the same one.
template <class T>
struct Generational {
  T value;
  std::uint64_t generation = 0;
};

// The storage preamble, then `action` with the ready storage, on the caller's thread.
template <class T>
Result<Generational<T>> storage_frame(database::StorageCell& storage, const Check& admission,
                                      std::optional<std::uint64_t> pinned,
                                      const std::function<Result<T>(const database::ReadyStorage&)>& action) {
  // Admission is asked at entry, after the wait for the lock and after the readiness test, because
  // its answer can change in between.
  if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
  // Held until the action returns, so the storage cannot be replaced under a running action.
  auto cell = storage.read_lock();
  if (!cell) return std::unexpected(cell.error());
  const auto generation = (*cell)->generation;
  // A job pinned to generation 4 fails once the cell reads 5: what was gathered earlier belongs to
  // the other storage.
  if (pinned && *pinned != generation) return fail("scan-manifest-root-changed");
  if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
  if (!(*cell)->state.is_ready()) return fail((*cell)->state.failure);
  if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
  auto value = action(*(*cell)->state.ready);
  if (!value) return std::unexpected(value.error());
  return Generational<T>{std::move(*value), generation};
}

// A storage job on the blocking pool; a job that throws is a lost worker.
template <class T>
asio::awaitable<Result<Generational<T>>> storage_job(shell::Runtime& runtime, std::shared_ptr<database::StorageCell> storage,
                                                     Check admission, std::optional<std::uint64_t> pinned,
                                                     std::function<Result<T>(const database::ReadyStorage&)> action) {
  // The job owns copies of what it uses, since it runs on another thread. A throw becomes an error
  // whose code is absent from commit_left_no_entry, so a commit that threw keeps its published
  // file.
  auto job = [storage, admission, pinned, action]() -> Result<Generational<T>> {
    try {
      return storage_frame<T>(*storage, admission, pinned, action);
    } catch (...) {
      return fail("scan-manifest-worker-failed");
    }
  };
  co_return co_await shell::run_blocking(runtime, job);
}

fs::path download_directory_of(const database::ReadyStorage& ready) {
  return ready.root.data_directory / std::string(kDownloadDirectoryName);
}

// One read operation of the archive library.
template <class T>
Result<T> library_read(const database::ReadyStorage& ready, const std::function<Result<T>(database::Connection&)>& read) {
  auto handle = ready_archive_library(ready);
  if (!handle) return std::unexpected(handle.error());
  return archive_library_read<T>(*handle, read);
}

store::DownloadSource store_source(const ArchiveDownloadSource& source) {
  return store::DownloadSource{source.file_ref,      source.title_ref,       source.title,
                               source.file_title,    source.file.item_id,    source.file.file_name,
                               source.file.size_bytes, source.file.sha1};
}

Result<void> resolve_unchanged(const database::ReadyStorage& ready, const ArchiveDownloadSource& source) {
  auto same = library_read<bool>(ready, [&](database::Connection& connection) -> Result<bool> {
    // The recorded file goes in as the expected value, which is how a library changed since the
    // preparation shows up as an error.
    if (auto checked = resolve_archive_file(connection, source.file_ref, ResolvedArchiveFile(source.file)); !checked) {
      return std::unexpected(checked.error());
    }
    return true;
  });
  if (!same) return std::unexpected(same.error());
  return {};
}

struct Prepared {
  ArchiveDownloadSource source;
  fs::path directory;
};

// Under the archive writer lock: the library's download source, the store opened (made when
// missing) and its admission of one more download.
Result<Prepared> locked_save_archive_download(const database::ReadyStorage& ready, const std::string& file_ref,
                                              const std::string& expected_revision, const Check& check) {
  // Held to the end of the function, so no other archive writer comes between reading the source,
  // opening the store and the admission.
  auto writer = database::process_archive_writer_lock().lock();
  if (!writer) return std::unexpected(writer.error());
  auto source = library_read<ArchiveDownloadSource>(ready, [&](database::Connection& connection) {
    return resolve_download_source(connection, file_ref, expected_revision, provider_file_catalog());
  });
  if (!source) return std::unexpected(source.error());
  const fs::path directory = download_directory_of(ready);
  // The directory is checked for links before the store beneath it is opened or written.
  if (auto links = database::ensure_no_storage_links(directory); !links) return std::unexpected(links.error());
  auto opened = store::open_download_store_with_backup(directory, true, check);
  if (!opened) return std::unexpected(opened.error());
  if (auto admitted = store::save_download_entry(directory, store_source(*source)); !admitted) {
    return std::unexpected(admitted.error());
  }
  return Prepared{std::move(*source), directory};
}

// Completes the entry of a published file under the writer lock. Unlike the preparation it does
// not make a missing store, because by now one must exist.
Result<store::CompletionResult> locked_archive_download_remove(const database::ReadyStorage& ready,
                                                               const Prepared& prepared,
                                                               const store::FinishedDownload& finished,
                                                               const Check& check) {
  auto writer = database::process_archive_writer_lock().lock_polling(check);
  if (!writer) return std::unexpected(writer.error());
  const fs::path directory = download_directory_of(ready);
  if (auto links = database::ensure_no_storage_links(directory); !links) return std::unexpected(links.error());
  auto opened = store::open_download_store_with_backup(directory, false, check);
  if (!opened) return std::unexpected(opened.error());
  // False means there is no store, although the preparation opened one, so there is nothing to
  // complete.
  if (!*opened) return fail("archive-download-storage-failed", "no store");
  // Lets the completion ask again whether the library still has the same file, as it may have
  // changed during a long transfer.
  const Check resolved = [&ready, &prepared]() { return resolve_unchanged(ready, prepared.source); };
  return store::complete_download_entry(directory, store_source(prepared.source), finished,
                                        store::chain_checks(check, resolved));
}

// A published file is removed again only for these commit failures: the entry was not written.
bool commit_left_no_entry(const std::string& code) {
  // Any other code, such as "archive-download-storage-failed", leaves it open whether the entry
  // was written, and deleting the file then could leave an entry that points to nothing.
  return code == "canceled" || code == "application-closing" || code == "archive-file-changed" ||
         code == "archive-file-unavailable" || code == "archive-download-deadline" ||
         code == "scan-manifest-root-changed";
}

// The cleanup after a commit that wrote nothing: no admission, so it also runs while closing.
Result<void> cleanup_published(database::StorageCell& storage, std::uint64_t generation, const std::string& job_id,
                               const std::string& name) {
  auto cell = storage.read_lock();
  if (!cell || !(*cell)->state.is_ready()) return fail("archive-download-cleanup-failed");
  // Another generation means the current directory is not the one published into, so nothing in it
  // is touched.
  if ((*cell)->generation != generation) return {};
  const fs::path directory = download_directory_of(*(*cell)->state.ready);
  if (auto links = database::ensure_no_storage_links(directory); !links) return links;
  return remove_download_path(directory, job_id, name);
}

// Replaces `cause` with the discard's failure when the transferred file cannot be thrown away.
asio::awaitable<Error> discard_then(shell::Runtime& runtime, std::shared_ptr<TransferredFile> file, Error cause) {
  auto discard = [file]() -> Result<bool> {
    try {
      if (auto removed = discard_transferred_file(*file); !removed) return std::unexpected(removed.error());
      return true;
    } catch (...) {
      return fail("archive-download-worker-failed");
    }
  };
  auto discarded = co_await shell::run_blocking(runtime, discard);
  // A failed discard matters more than the cause, because its code can make
  // start_archive_download_work mark cleanup as pending. For example, "canceled" becomes
  // "archive-download-worker-failed" when the discard throws.
  if (!discarded) co_return discarded.error();
  co_return cause;
}

// Treats an error like an absent route; a caller that needs the error must test for it first.
std::optional<DownloadRoute> route_or_none(Result<std::optional<DownloadRoute>>& inspected) {
  return inspected ? *inspected : std::nullopt;
}

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<store::DownloadStartResult>> archive_download_start(DownloadRunContext& context,
                                                                          const DownloadStartArguments& arguments,
                                                                          std::shared_ptr<ActiveDownload> active,
                                                                          const std::string& job_id) {
  auto& runtime = *context.network.runtime;
  // Joins the command's admission to this download's cancel flag and deadline. It is handed to the
  // long steps, so that a stop need not wait for the whole transfer.
  const Check check = download_continue_check(context.admission, active);
  if (auto go_on = check(); !go_on) co_return std::unexpected(go_on.error());
  report_download_progress(*active, context.emit, DownloadPhase::Preparing, 0, std::nullopt);

  const std::string file_ref = arguments.file_ref, expected = arguments.expected_revision;
  // Each action is a named variable: g++ 12 may destroy a temporary of a co_await expression twice.
  const StorageAction<Prepared> prepare = [file_ref, expected, check](const database::ReadyStorage& ready) {
    return locked_save_archive_download(ready, file_ref, expected, check);
  };
  // No generation is demanded here: this first job sets the one the later jobs are held to.
  auto prepared = co_await storage_job<Prepared>(runtime, context.storage, context.admission, std::nullopt, prepare);
  if (!prepared) co_return std::unexpected(prepared.error());
  const auto generation = prepared->generation;
  const Prepared source = prepared->value;
  {
    // From here a stop scoped to this title can match; before, only the file and everything scopes
    // could.
    auto title = active->title_ref.lock();
    if (!title) co_return std::unexpected(title.error());
    **title = source.source.title_ref;
  }
  // A second look at the library, after the title reference became visible, catches a change made
  // while no title-scoped stop could yet find this download. The bool is a filler, since
  // storage_frame moves a value out of the result.
  const StorageAction<bool> file_check = [source](const database::ReadyStorage& ready) -> Result<bool> {
    if (auto same = resolve_unchanged(ready, source.source); !same) return std::unexpected(same.error());
    return true;
  };
  auto unchanged = co_await storage_job<bool>(runtime, context.storage, context.admission, generation, file_check);
  if (!unchanged) co_return std::unexpected(unchanged.error());

  if (auto go_on = check(); !go_on) co_return std::unexpected(go_on.error());
  auto inspected = co_await context.inspect(source.source.file, std::chrono::steady_clock::now() + kInspectionLimit);
  if (!inspected) co_return std::unexpected(inspected.error());
  // The inspection worked and found no file to fetch, unlike an error, which leaves the question
  // open.
  if (!*inspected) co_return fail("archive-download-unavailable", "inspection");
  const DownloadRoute route = **inspected;

  if (auto go_on = check(); !go_on) co_return std::unexpected(go_on.error());
  // This fixes the total. Later reports must repeat route.size, or progress_allowed refuses them.
  report_download_progress(*active, context.emit, DownloadPhase::Downloading, 0, route.size);
  DownloadTransferInput input;
  input.route = route.route;
  input.expected_size = route.size;
  input.provider_sha1 = source.source.file.sha1;
  input.directory = source.directory;
  input.check = check;
  input.progress = make_transfer_progress(active, context.emit, route.size);
  auto transferred = co_await archive_download_transfer_loop(context.network, std::move(input));
  if (!transferred) co_return std::unexpected(transferred.error());
  // Shared because the closures that carry it are stored in std::function, which must be copyable.
  auto file = std::make_shared<TransferredFile>(std::move(*transferred));

  report_download_progress(*active, context.emit, DownloadPhase::Verifying, route.size, route.size);
  // The transfer may have lasted long, so the file is inspected again before publication. Only its
  // presence counts; the new route is not used.
  auto again = co_await context.inspect(source.source.file, std::chrono::steady_clock::now() + kInspectionLimit);
  if (!again) co_return std::unexpected(co_await discard_then(runtime, file, again.error()));
  if (!route_or_none(again)) {
    const Error gone{"archive-download-unavailable", "inspection"};
    co_return std::unexpected(co_await discard_then(runtime, file, gone));
  }
  if (auto go_on = check(); !go_on) co_return std::unexpected(co_await discard_then(runtime, file, go_on.error()));

  // The publication takes the file from the shared slot; a failed one may leave it there.
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<TransferredFile> file;
  };
  auto slot = std::make_shared<Slot>();
  slot->file = file;
  // The slot is now the sole owner. Whoever empties it under the mutex must publish or discard the
  // file, so the two never both act on it.
  file.reset();
  const StorageAction<PublishedDownload> publish = [slot, job_id,
                                                   check](const database::ReadyStorage&) -> Result<PublishedDownload> {
    std::shared_ptr<TransferredFile> taken;
    {
      std::lock_guard lock(slot->mutex);
      taken = std::exchange(slot->file, nullptr);
    }
    if (!taken) return fail("archive-download-writer-lost");
    return publish_download_file(std::move(*taken), job_id, check);
  };
  auto published =
      co_await storage_job<PublishedDownload>(runtime, context.storage, context.admission, generation, publish);
  if (!published) {
    std::shared_ptr<TransferredFile> left;
    {
      std::lock_guard lock(slot->mutex);
      left = std::exchange(slot->file, nullptr);
    }
    // Still in the slot when storage_frame failed before the action, for example on a changed
    // generation. If the action ran, publish_download_file was given the file and there is nothing
    // to discard here.
    if (left) co_return std::unexpected(co_await discard_then(runtime, left, published.error()));
    co_return std::unexpected(published.error());
  }

  report_download_progress(*active, context.emit, DownloadPhase::Saving, route.size, route.size);
  // Read before the commit because the time is part of the finished record.
  auto now = archive_catalog_clock_ms();
  const PublishedDownload publication = published->value;
  if (!now) {
    (void)cleanup_published(*context.storage, generation, job_id, publication.published_name);
    co_return std::unexpected(now.error());
  }
  const store::FinishedDownload finished{job_id,
                                         publication.published_name,
                                         std::to_string(publication.size),
                                         publication.sha256,
                                         static_cast<std::uint64_t>(*now),
                                         publication.provider_sha1_checked};
  const StorageAction<store::CompletionResult> commit = [source, finished, check](const database::ReadyStorage& ready) {
    return locked_archive_download_remove(ready, source, finished, check);
  };
  auto committed =
      co_await storage_job<store::CompletionResult>(runtime, context.storage, context.admission, generation, commit);
  if (committed) {
    co_return store::DownloadStartResult{1, committed->value.committed, committed->value.revision,
                                         committed->value.changed, committed->value.entry};
  }
  // Keeps the published file, because the entry may already refer to it.
  if (!commit_left_no_entry(committed.error().code)) co_return std::unexpected(committed.error());
  auto storage = context.storage;
  auto name = publication.published_name;
  // storage_job is not used here, because its admission could fail with the very code that brought
  // the run to this cleanup.
  auto cleanup = [storage, generation, job_id, name]() -> Result<void> {
    try {
      return cleanup_published(*storage, generation, job_id, name);
    } catch (...) {
      return fail("archive-download-worker-failed");
    }
  };
  // A failed cleanup replaces the commit's error, so the caller can mark the download as pending.
  if (auto cleaned = co_await shell::run_blocking(runtime, cleanup); !cleaned) co_return std::unexpected(cleaned.error());
  co_return std::unexpected(committed.error());
}

}  // namespace

// Builds the route from the stored record alone, so the deadline goes unused. Two servers are
// stored under "d1" and "d2" and "server" stays absent; a fourth would be ignored, as there are
// only three keys.
asio::awaitable<Result<std::optional<DownloadRoute>>> stored_record_inspection(const ArchiveFileRecord& file,
                                                                              std::chrono::steady_clock::time_point) {
  boost::json::object metadata;
  const char* keys[] = {"d1", "d2", "server"};
  for (std::size_t i = 0; i < file.servers.size() && i < 3; ++i) metadata[keys[i]] = file.servers[i];
  auto route = build_archive_file_route(file.item_id, file.file_name, metadata);
  if (!route) co_return std::unexpected(route.error());
  // A size that cannot be parsed is an error, as the transfer needs an expected size.
  const auto size = store::parse_download_size(file.size_bytes);
  if (!size) co_return fail("archive-file-invalid", "size");
  co_return DownloadRoute{std::move(*route), *size};
}

namespace {

// Parameters are taken by value so that they live in the coroutine frame; the caller's reference
// to the file may be gone when it resumes. The runtime is a pointer and must outlive the call.
asio::awaitable<Result<std::optional<DownloadRoute>>> inspect_item_file(shell::Runtime* runtime,
                                                                        std::function<Result<void>()> admission,
                                                                        ArchiveFileRecord file,
                                                                        std::chrono::steady_clock::time_point deadline) {
  auto job = [admission, file, deadline]() -> Result<std::optional<DownloadRoute>> {
    ArchiveCall call;
    call.admit = admission ? admission : [] { return Result<void>{}; };
    call.deadline = deadline;
    auto verdict = inspect_archive_item_file(file, call);
    if (!verdict) return std::unexpected(verdict.error());
    // Proof that the file is gone is a successful answer with no route, not an error.
    if (std::holds_alternative<DeadFileProof>(*verdict)) return std::optional<DownloadRoute>();
    auto& inspected = std::get<ArchiveFileInspection>(*verdict);
    return std::optional<DownloadRoute>(DownloadRoute{std::move(inspected.route), inspected.size});
  };
  co_return co_await shell::run_blocking(*runtime, job);
}

}  // namespace

DownloadInspection item_download_inspection(shell::Runtime& runtime, std::function<Result<void>()> admission) {
  return [runtime = &runtime, admission = std::move(admission)](const ArchiveFileRecord& file,
                                                                std::chrono::steady_clock::time_point deadline) {
    // A plain lambda that returns the coroutine, so nothing reads the lambda's own captures after
    // a suspension.
    return inspect_item_file(runtime, admission, file, deadline);
  };
}

asio::awaitable<Result<store::DownloadStartResult>> start_archive_download_work(DownloadRunContext context,
                                                                               DownloadStartArguments arguments) {
  auto& owner = context.owner != nullptr ? *context.owner : archive_download_owner();
  const auto random = random_lower_hex(32);
  if (!random) co_return fail("archive-download-random-failed");
  auto active = std::make_shared<ActiveDownload>();
  // The deadline counts from when the request was received, so time spent before this point is
  // included.
  active->started = arguments.received;
  {
    // Filled before registration, because status reads and file-scoped stops use these fields as
    // soon as the slot is visible.
    auto progress = active->progress.lock();
    if (!progress) co_return std::unexpected(progress.error());
    (*progress)->request_id = arguments.request_id;
    (*progress)->file_ref = arguments.file_ref;
    (*progress)->job_id = *random;
  }
  auto registration = register_active_download(owner, active);
  if (!registration) co_return std::unexpected(registration.error());
  // Ends the registration on every exit; a run dropped part-way leaves cleanup pending.
  struct End {
    // The references stay valid because this object is declared after the registration and so is
    // destroyed before it.
    ArchiveDownloadOwner& owner;
    ActiveDownloadRegistration& registration;
    ~End() { end_active_download(owner, registration); }
  } end{owner, *registration};
  // Passes references into this frame, which stays suspended until the run returns.
  auto result = co_await archive_download_start(context, arguments, active, *random);
  // After these two codes files may be left behind. The flag must be set before the registration
  // ends, which then keeps the slot filled.
  if (!result && (result.error().code == "archive-download-worker-failed" ||
                  result.error().code == "archive-download-cleanup-failed")) {
    active->cleanup_pending.store(true);
  }
  // Set for failures as well: it says that the run returned, not that it succeeded.
  registration->completed = true;
  co_return result;
}

asio::awaitable<Result<store::DownloadList>> list_archive_downloads_work(shell::Runtime& runtime,
                                                                        std::shared_ptr<database::StorageCell> storage,
                                                                        std::function<Result<void>()> admission) {
  const StorageAction<store::DownloadList> list = [](const database::ReadyStorage& ready) -> Result<store::DownloadList> {
        // Listing takes the writer lock too, so it does not read a store in the middle of a
        // change.
        auto writer = database::process_archive_writer_lock().lock();
        if (!writer) return std::unexpected(writer.error());
        const fs::path directory = download_directory_of(ready);
        if (auto links = database::ensure_no_storage_links(directory); !links) return std::unexpected(links.error());
        // No store yet is an empty list at revision "0", so listing does not have to create one.
        if (!fs::exists(directory / std::string(store::kDownloadStoreFile))) {
          return store::DownloadList{1, "0", {}};
        }
        return store::open_download_store_for_read(directory);
      };
  auto listed = co_await storage_job<store::DownloadList>(runtime, storage, admission, std::nullopt, list);
  if (!listed) co_return std::unexpected(listed.error());
  co_return std::move(listed->value);
}

asio::awaitable<Result<store::DownloadRemoveResult>> remove_archive_download_work(
    shell::Runtime& runtime, std::shared_ptr<database::StorageCell> storage, std::function<Result<void>()> admission,
    std::string download_ref, std::string expected_revision, DownloadPlaybackStop stop_playback,
    ArchiveDownloadOwner* owner) {
  // Kept to the end of the coroutine, so a stop waits for the whole removal; while a stop holds
  // the owner it is refused.
  auto guard = lock_download_owner(owner != nullptr ? *owner : archive_download_owner());
  if (!guard) co_return std::unexpected(guard.error());
  if (!is_lower_hex(download_ref, 64)) co_return fail("archive-download-request-invalid");
  DownloadPlaybackHold playback_hold;  // released last, after the file job
  if (stop_playback) {
    // Playback is stopped before the entry and the file go, and a failure here leaves both
    // untouched.
    auto stopped = co_await stop_playback(download_ref);
    if (!stopped) co_return std::unexpected(stopped.error());
    playback_hold = std::move(*stopped);
  }
  const StorageAction<store::RemovalResult> update =
      [download_ref, expected_revision, admission](const database::ReadyStorage& ready) -> Result<store::RemovalResult> {
        auto writer = database::process_archive_writer_lock().lock_polling(admission);
        if (!writer) return std::unexpected(writer.error());
        const fs::path directory = download_directory_of(ready);
        if (auto links = database::ensure_no_storage_links(directory); !links) return std::unexpected(links.error());
        auto opened = store::open_download_store_with_backup(directory, false, admission);
        if (!opened) return std::unexpected(opened.error());
        if (!*opened) return fail("archive-download-unavailable", "no store");
        return store::update_download_request(directory, download_ref, expected_revision, admission);
      };
  auto updated = co_await storage_job<store::RemovalResult>(runtime, storage, admission, std::nullopt, update);
  if (!updated) co_return std::unexpected(updated.error());
  const store::RemovalResult removal = updated->value;
  // The entry goes first and the file second, in a separate job. An interruption between the two
  // leaves a file without an entry, not an entry without its file.
  const StorageAction<bool> remove_file = [removal](const database::ReadyStorage& ready) -> Result<bool> {
    auto done = remove_download_path(download_directory_of(ready), removal.download_ref, removal.managed_name);
    if (!done) return std::unexpected(done.error());
    return true;
  };
  // Pinned to the generation the entry was removed in, so a path of the same name in another
  // storage is not deleted.
  auto removed = co_await storage_job<bool>(runtime, storage, admission, updated->generation, remove_file);
  // The removal counts as done once the entry is gone; a failed file job only sets the last field.
  co_return store::DownloadRemoveResult{1, true, removal.revision, removal.changed, removal.download_ref,
                                        !removed.has_value()};
}

#pragma GCC diagnostic pop

}  // namespace zorvex::archives
