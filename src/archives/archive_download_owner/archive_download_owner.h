// The archive download owner: the one archive file download that may run at a time (no queue),
// its progress record and events, the continue check every step of a download runs, the holds
// that keep new downloads and removals out while a stop is in progress, and the stop procedure
// with its three entry points (the stop command, shutdown, and the stop an archive library
// removal asks for).
//
// Lock order: the owner lock, then a download's progress lock, then its title-reference lock;
// each is held only for short sections, never across a wait. A poisoned lock answers
// "archive-download-owner-lock" (progress reports skip their event instead).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archives/archive_download_store/download_records.h"
#include "common/error.h"
#include "common/poisonable.h"
#include "common/record.h"
#include "shell/operation_tracker.h"

namespace zorvex::archives {

enum class DownloadPhase : std::uint8_t { Preparing, Downloading, Verifying, Saving };

struct ArchiveDownloadProgress {
  std::uint8_t schema_version = 1;
  std::string request_id;
  std::string file_ref;  // 64 lower-case hexadecimal digits
  std::string job_id;    // 64 lower-case hexadecimal digits
  DownloadPhase phase = DownloadPhase::Preparing;
  record::DecimalU64 received_bytes;
  std::optional<record::DecimalU64> total_bytes;  // null while preparing
};

inline constexpr std::chrono::seconds kDownloadDeadline{7200};
inline constexpr std::chrono::milliseconds kTransferProgressPeriod{250};

struct ActiveDownload {
  std::chrono::steady_clock::time_point started;
  Poisonable<ArchiveDownloadProgress> progress{"archive-download-owner-lock"};
  // The title of the file being downloaded, once the preparation has read it.
  Poisonable<std::optional<std::string>> title_ref{"archive-download-owner-lock"};
  std::atomic<bool> canceled{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> cleanup_pending{false};
  // The download run holds one unit until it has finished; stop procedures wait for it.
  std::shared_ptr<shell::OperationTracker> run = std::make_shared<shell::OperationTracker>();
};

struct DownloadOwnerState {
  std::shared_ptr<ActiveDownload> active;
  std::uint64_t holds = 0;
};

class ArchiveDownloadOwner {
 public:
  Poisonable<DownloadOwnerState> state{"archive-download-owner-lock"};
  // Registrations and removals of saved downloads count themselves here.
  std::shared_ptr<shell::OperationTracker> tracker = std::make_shared<shell::OperationTracker>();
};

// The process's owner, created on first use and never destroyed.
ArchiveDownloadOwner& archive_download_owner();

// A running download as its start holds it: the download, its count on the owner tracker and the
// unit that keeps stop procedures waiting until the run has ended.
struct ActiveDownloadRegistration {
  std::shared_ptr<ActiveDownload> download;
  shell::OperationGuard owner_guard;
  shell::OperationGuard run_guard;
  bool completed = false;  // set once the download run has returned
};

// Errors: "archive-download-owner-lock", "archive-download-busy" (a download runs, or a stop
// holds the owner).
Result<ActiveDownloadRegistration> register_active_download(ArchiveDownloadOwner& owner,
                                                            std::shared_ptr<ActiveDownload> download);

// Ends a registration: a run that never returned leaves cleanup pending; the slot is cleared
// unless cleanup is pending (the owner then stays blocked until the process ends).
void end_active_download(ArchiveDownloadOwner& owner, ActiveDownloadRegistration& registration);

// What a removal of a saved download holds while it runs. Errors: "archive-download-owner-lock",
// "archive-download-busy" (a stop holds the owner).
Result<shell::OperationGuard> lock_download_owner(ArchiveDownloadOwner& owner);

// Error: "archive-download-owner-lock" (poisoned, or the count at its maximum).
Result<void> hold_download_owner(ArchiveDownloadOwner& owner);
void release_download_hold(ArchiveDownloadOwner& owner);

// How the progress reaches the front end ("archive-download-progress"); its failures are the
// emitter's to ignore.
using DownloadProgressEmitter = std::function<void(const ArchiveDownloadProgress&)>;

// Updates the progress and emits it while still holding the progress lock. An update that would
// break the record's rules (a phase going back, received bytes falling or passing the total, a
// total missing after preparing or changing once set) is refused: the record stays as it was and
// no event goes out. Returns whether the update was taken.
bool report_download_progress(ActiveDownload& download, const DownloadProgressEmitter& emit, DownloadPhase phase,
                              std::uint64_t received, std::optional<std::uint64_t> total);

// The throttled reporter the transfer calls after every frame: a downloading event at most every
// 250 ms, the first 250 ms after the reporter was built.
std::function<void(std::uint64_t)> make_transfer_progress(std::shared_ptr<ActiveDownload> download,
                                                          DownloadProgressEmitter emit, std::uint64_t total);

// Errors: "canceled" (the cancel flag), "archive-download-deadline" (7,200 s since the start).
Result<void> check_download_deadline(const ActiveDownload& download,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The check every step of a download runs: the start command's admission (its codes unchanged),
// then the deadline check. Thread-safe.
std::function<Result<void>()> download_continue_check(std::function<Result<void>()> admission,
                                                      std::shared_ptr<ActiveDownload> download);

// The stop command's procedure: a hold, the running download cancelled and waited for, the owner
// waited idle, the hold released. Errors: "archive-download-owner-lock",
// "archive-download-cleanup-failed".
boost::asio::awaitable<Result<archive_download_store::DownloadsStopped>> archive_download_cleanup(
    ArchiveDownloadOwner& owner);

// What an archive library removal names: one title, one file, or everything.
struct DownloadStopScope {
  enum class Kind : std::uint8_t { Everything, Title, File };
  Kind kind = Kind::Everything;
  std::string reference;
};

// Stops the running download when the scope names it (as archive_download_cleanup); otherwise
// succeeds at once without a hold or a wait. Errors: "archive-download-owner-lock",
// "archive-download-cleanup-failed".
boost::asio::awaitable<Result<void>> stop_matching_archive_download(ArchiveDownloadOwner& owner,
                                                                   DownloadStopScope scope);

// A copy of the running download's progress; none when idle. Errors:
// "archive-download-owner-lock" (the owner's or the progress lock is poisoned).
Result<std::optional<ArchiveDownloadProgress>> archive_download_status_snapshot(ArchiveDownloadOwner& owner);

// The stop at application close (and before a storage move or retry): holds the owner so
// nothing new starts, cancels the running download and waits for it and for every removal.
// Errors: "archive-download-owner-lock", "archive-download-cleanup-failed" (the download left
// files it could not remove).
boost::asio::awaitable<Result<void>> archive_download_shutdown(ArchiveDownloadOwner& owner);

}  // namespace zorvex::archives

template <>
struct zorvex::record::EnumInfo<zorvex::archives::DownloadPhase> {
  using P = zorvex::archives::DownloadPhase;
  static constexpr std::array<std::pair<P, std::string_view>, 4> spellings{{
      {P::Preparing, "preparing"}, {P::Downloading, "downloading"}, {P::Verifying, "verifying"}, {P::Saving, "saving"},
  }};
};

template <>
struct zorvex::record::RecordInfo<zorvex::archives::ArchiveDownloadProgress> {
  using R = zorvex::archives::ArchiveDownloadProgress;
  static constexpr std::string_view name = "ArchiveDownloadProgress";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("fileRef", &R::file_ref),
      field("jobId", &R::job_id), field("phase", &R::phase), field("receivedBytes", &R::received_bytes),
      field("totalBytes", &R::total_bytes, Presence::Optional, Absent::Null));
};
