/*
 * Keeps at most one download registered in a shared owner and lets starts, stops, removals and
 * status reads meet under its lock. A start fills the slot and enters two trackers, and ending the
 * registration leaves both. A stop raises the hold count, which refuses new starts and removals,
 * sets the cancel flag, then waits for the run and the owner's tracker before lowering the count.
 * Cancelling is cooperative: the run learns of the flag only when it calls the continue check.
 */
#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_value_rules/archive_value_rules.h"

#include <limits>
#include <mutex>

namespace zorvex::archives {
namespace {

using Stopped = archive_download_store::DownloadsStopped;

// Releases a stop procedure's hold on every exit, also when its coroutine is dropped part-way.
struct HoldRelease {
  ArchiveDownloadOwner* owner;
  ~HoldRelease() {
    if (owner) release_download_hold(*owner);
  }
};

// Steps common to every stop, with the hold already taken: the download cancelled and waited for,
// then the owner's removals and registrations waited for.
boost::asio::awaitable<Result<Stopped>> stop_held(ArchiveDownloadOwner& owner, std::shared_ptr<ActiveDownload> active) {
  HoldRelease release{&owner};
  if (active) {
    active->canceled.store(true);
    // The run guard ends only with the run, so waiting without setting the flag first would last
    // for the whole download.
    co_await active->run->wait_idle();
  }
  co_await owner.tracker->wait_idle();
  // Disarmed before the release by hand. A second decrement could take away the hold of another
  // stop running at the same time.
  release.owner = nullptr;
  release_download_hold(owner);
  // Read only after the waits, since the run sets this flag before it ends its guards.
  if (active && active->cleanup_pending.load()) co_return fail("archive-download-cleanup-failed");
  co_return Stopped{};
}

// The hold of archive_download_cleanup and archive_download_shutdown, with the download active
// when it was taken.
Result<std::shared_ptr<ActiveDownload>> hold_with_active(ArchiveDownloadOwner& owner) {
  auto state = owner.state.lock();
  if (!state) return std::unexpected(state.error());
  // Refused at the maximum because one more would wrap the count to 0 and open the owner during a
  // stop.
  if ((*state)->holds == std::numeric_limits<std::uint64_t>::max()) return fail("archive-download-owner-lock");
  ++(*state)->holds;
  // Read under the lock that raised the count, so no other download can register between the two.
  return (*state)->active;
}

// Compares an update with the record as it stands. From downloading at 40 of 100, an update to 30
// of 100 fails the received test and 50 of 200 fails the last one, while 40 of 100 again is
// accepted.
bool progress_allowed(const ArchiveDownloadProgress& now, DownloadPhase phase, std::uint64_t received,
                      std::optional<std::uint64_t> total) {
  if (phase < now.phase) return false;
  if (received < now.received_bytes.value) return false;
  if (phase != DownloadPhase::Preparing && !total) return false;
  if (total && received > *total) return false;
  if (now.total_bytes && (!total || *total != now.total_bytes->value)) return false;
  return true;
}

}  // namespace

ArchiveDownloadOwner& archive_download_owner() {
  static ArchiveDownloadOwner owner;
  return owner;
}

Result<ActiveDownloadRegistration> register_active_download(ArchiveDownloadOwner& owner,
                                                            std::shared_ptr<ActiveDownload> download) {
  auto state = owner.state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->holds != 0 || (*state)->active) return fail("archive-download-busy");
  (*state)->active = download;
  ActiveDownloadRegistration registration;
  // Entered while the owner lock is still held: a stop that takes its hold afterwards finds the
  // guards already counted and waits for them.
  registration.owner_guard = owner.tracker->enter();
  registration.run_guard = download->run->enter();
  registration.download = std::move(download);
  return registration;
}

void end_active_download(ArchiveDownloadOwner& owner, ActiveDownloadRegistration& registration) {
  auto& download = *registration.download;
  if (!registration.completed) download.cleanup_pending.store(true);
  // Comparing pointers keeps a registration from clearing a slot that holds another download. With
  // a poisoned lock the slot is left as it is.
  if (auto state = owner.state.lock();
      state && (*state)->active == registration.download && !download.cleanup_pending.load()) {
    (*state)->active.reset();
  }
  // The slot is settled before the guards end, so a stop woken by them finds it cleared or marked
  // as pending.
  download.finished.store(true);
  registration.run_guard.end();
  registration.owner_guard.end();
}

Result<shell::OperationGuard> lock_download_owner(ArchiveDownloadOwner& owner) {
  auto state = owner.state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->holds != 0) return fail("archive-download-busy");
  return owner.tracker->enter();
}

Result<void> hold_download_owner(ArchiveDownloadOwner& owner) {
  auto state = owner.state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->holds == std::numeric_limits<std::uint64_t>::max()) return fail("archive-download-owner-lock");
  ++(*state)->holds;
  return {};
}

void release_download_hold(ArchiveDownloadOwner& owner) {
  if (auto state = owner.state.lock(); state && (*state)->holds > 0) --(*state)->holds;
}

bool report_download_progress(ActiveDownload& download, const DownloadProgressEmitter& emit, DownloadPhase phase,
                              std::uint64_t received, std::optional<std::uint64_t> total) {
  auto progress = download.progress.lock();
  if (!progress) return false;
  auto& record = **progress;
  if (!progress_allowed(record, phase, received, total)) return false;
  record.phase = phase;
  record.received_bytes = record::DecimalU64{received};
  record.total_bytes = total ? std::optional(record::DecimalU64{*total}) : std::nullopt;
  // Emitting under the lock keeps events in the order the updates were taken. The emitter gets a
  // copy, and must not take the owner lock, which comes before this one.
  if (emit) emit(ArchiveDownloadProgress(record));
  return true;
}

std::function<void(std::uint64_t)> make_transfer_progress(std::shared_ptr<ActiveDownload> download,
                                                          DownloadProgressEmitter emit, std::uint64_t total) {
  struct Throttle {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };
  // Shared because std::function needs a copyable target and a mutex cannot be copied; copies of
  // the reporter then keep one common time.
  auto throttle = std::make_shared<Throttle>();
  return [download = std::move(download), emit = std::move(emit), total, throttle](std::uint64_t received) {
    const std::lock_guard lock(throttle->mutex);
    const auto now = std::chrono::steady_clock::now();
    // With the reporter built at 0 ms, calls at 100, 260, 400 and 520 ms report at 260 and 520. A
    // skipped count is not lost, as the next one reported is a running total.
    if (now - throttle->last < kTransferProgressPeriod) return;
    report_download_progress(*download, emit, DownloadPhase::Downloading, received, total);
    throttle->last = now;
  };
}

Result<void> check_download_deadline(const ActiveDownload& download, std::chrono::steady_clock::time_point now) {
  if (download.canceled.load()) return fail("canceled");
  // The cast drops fractions, so 7,199.9 s counts as 7,199 and passes, while 7,200 s fails.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - download.started) >= kDownloadDeadline) {
    return fail("archive-download-deadline");
  }
  return {};
}

std::function<Result<void>()> download_continue_check(std::function<Result<void>()> admission,
                                                      std::shared_ptr<ActiveDownload> download) {
  return [admission = std::move(admission), download = std::move(download)]() -> Result<void> {
    return run_store_closure(admission, [&download] { return check_download_deadline(*download); });
  };
}

Result<std::optional<ArchiveDownloadProgress>> archive_download_status_snapshot(ArchiveDownloadOwner& owner) {
  auto state = owner.state.lock();
  if (!state) return std::unexpected(state.error());
  if (!(*state)->active) return std::optional<ArchiveDownloadProgress>();
  auto progress = (*state)->active->progress.lock();
  if (!progress) return std::unexpected(progress.error());
  return std::optional<ArchiveDownloadProgress>(**progress);
}

boost::asio::awaitable<Result<Stopped>> archive_download_cleanup(ArchiveDownloadOwner& owner) {
  auto active = hold_with_active(owner);
  if (!active) co_return std::unexpected(active.error());
  co_return co_await stop_held(owner, std::move(*active));
}

boost::asio::awaitable<Result<void>> archive_download_shutdown(ArchiveDownloadOwner& owner) {
  auto stopped = co_await archive_download_cleanup(owner);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> stop_matching_archive_download(ArchiveDownloadOwner& owner,
                                                                   DownloadStopScope scope) {
  std::shared_ptr<ActiveDownload> active;
  {
    auto state = owner.state.lock();
    if (!state) co_return std::unexpected(state.error());
    if (!(*state)->active) co_return Result<void>{};
    auto progress = (*state)->active->progress.lock();
    if (!progress) co_return std::unexpected(progress.error());
    bool matches = scope.kind == DownloadStopScope::Kind::Everything;
    if (scope.kind == DownloadStopScope::Kind::File) matches = (*progress)->file_ref == scope.reference;
    if (scope.kind == DownloadStopScope::Kind::Title) {
      auto title = (*state)->active->title_ref.lock();
      if (!title) co_return std::unexpected(title.error());
      matches = **title && ***title == scope.reference;
    }
    if (!matches) co_return Result<void>{};
    if ((*state)->holds == std::numeric_limits<std::uint64_t>::max()) co_return fail("archive-download-owner-lock");
    // The match and the hold share one lock, so the download stopped is the one that was compared.
    ++(*state)->holds;
    active = (*state)->active;
  }
  auto stopped = co_await stop_held(owner, std::move(active));
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return Result<void>{};
}

}  // namespace zorvex::archives
