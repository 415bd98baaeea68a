// The archive download owner: the one archive file download that may run at a time, with its
// progress record. The status command reads a copy of the progress; the download itself, its
// stop procedure and the holds that keep new downloads out arrive with the download commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

struct ActiveDownload {
  std::chrono::steady_clock::time_point started;
  Poisonable<ArchiveDownloadProgress> progress{"archive-download-owner-lock"};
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
