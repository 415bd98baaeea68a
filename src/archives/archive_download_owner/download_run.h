// The work behind start_archive_download: the job id, the registration with the owner, then the
// fixed steps (prepare in the download store, check the library's file again, inspect, transfer,
// inspect again, publish, commit) with progress events, undoing what it can when a step fails.
// Also the work of the list and removal commands, which run storage jobs of the same kind.
//
// Storage steps are jobs on the blocking pool that begin with the storage preamble: admission,
// the storage read lock, the storage generation when one is pinned ("scan-manifest-root-changed"
// when it moved), admission again, the stored failure when storage is not ready, admission once
// more; a lost job answers "scan-manifest-worker-failed". The download store and the library's
// download bookkeeping are serialised by the archive writer lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_download_store/download_records.h"
#include "archives/archive_download_transfer/download_transfer.h"
#include "archives/archive_title_files/title_files.h"
#include "common/error.h"
#include "database/storage_cell.h"

namespace zorvex::archives {

// What the media inspection of a file decides before and after its transfer: where to fetch it
// and its size, or none when the file is gone or not playable.
struct DownloadRoute {
  ArchiveFileRoute route;
  std::uint64_t size = 0;
};
using DownloadInspection = std::function<boost::asio::awaitable<Result<std::optional<DownloadRoute>>>(
    const ArchiveFileRecord& file, std::chrono::steady_clock::time_point deadline)>;

// The route from the file's stored record alone: its servers as the item's hosts, its stored size.
// It asks the network nothing; it stands in where no item inspection is given.
boost::asio::awaitable<Result<std::optional<DownloadRoute>>> stored_record_inspection(
    const ArchiveFileRecord& file, std::chrono::steady_clock::time_point deadline);

// The inspection a download runs: the Internet Archive item's metadata read now within the
// deadline (admission asked throughout) and the stored file judged against it. A file the item
// no longer lists gives none; otherwise the route from the item's own hosts and the listed size.
DownloadInspection item_download_inspection(shell::Runtime& runtime, std::function<Result<void>()> admission);

// What a download reaches of the application.
struct DownloadRunContext {
  std::shared_ptr<database::StorageCell> storage;
  std::function<Result<void>()> admission;  // the start command's admit_request
  DownloadProgressEmitter emit;
  DownloadNetwork network;
  DownloadInspection inspect = stored_record_inspection;
  ArchiveDownloadOwner* owner = nullptr;  // null: the process's
};

struct DownloadStartArguments {
  std::string file_ref;
  std::string expected_revision;
  std::string request_id;
  std::chrono::steady_clock::time_point received;
};

// Errors: "archive-download-random-failed", "archive-download-busy",
// "archive-download-owner-lock", every code of the steps (see the commands).
boost::asio::awaitable<Result<archive_download_store::DownloadStartResult>> start_archive_download_work(
    DownloadRunContext context, DownloadStartArguments arguments);

// The list: revision "0" and no entries before the store exists. Errors: "storage-link-refused",
// the store's codes, the preamble's.
boost::asio::awaitable<Result<archive_download_store::DownloadList>> list_archive_downloads_work(
    shell::Runtime& runtime, std::shared_ptr<database::StorageCell> storage, std::function<Result<void>()> admission);

// What the removal does about a playback of the download being removed, between taking the
// owner guard and the store job: stops it and answers what it holds until the removal ends, or
// refuses with its code.
using DownloadPlaybackHold = std::shared_ptr<void>;
using DownloadPlaybackStop =
    std::function<boost::asio::awaitable<Result<DownloadPlaybackHold>>(const std::string& download_ref)>;

// Errors: "archive-download-owner-lock", "archive-download-busy",
// "archive-download-request-invalid", the playback stop's codes, the store's codes
// ("archive-download-revision-stale", "archive-download-unavailable", ...), the preamble's.
boost::asio::awaitable<Result<archive_download_store::DownloadRemoveResult>> remove_archive_download_work(
    shell::Runtime& runtime, std::shared_ptr<database::StorageCell> storage, std::function<Result<void>()> admission,
    std::string download_ref, std::string expected_revision, DownloadPlaybackStop stop_playback = {},
    ArchiveDownloadOwner* owner = nullptr);

}  // namespace zorvex::archives
