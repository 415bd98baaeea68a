// The update download: the checked release file streamed into the private updates directory,
// hashed and written piece by piece (never held in memory), its size and SHA-256 compared with
// what the feed promised before it is kept. Blocking: call from a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/record.h"
#include "platform/update_check.h"
#include "platform/update_release.h"

namespace zorvex::platform {

// A verified release file in the updates directory.
struct DownloadedUpdate {
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  VersionTriplet version;
};

// The payload of the event "update-progress".
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// The reply of update_download.
struct UpdateDownloadResult {
  std::string version;
  std::uint64_t bytes = 0;
  bool verified = true;
};

// The whole transfer, body included, ends at this limit; a stalled server only ends with it.
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{1800000};

struct DownloadControl {
  // Asked before every piece and, every `poll`, while waiting for the answer or a piece (from
  // another thread): true stops with "update-canceled". Must be thread-safe.
  std::function<bool()> stopped;
  // Told about progress: at most about fifty times, and always at the end.
  std::function<void(const UpdateProgress&)> progress;
  // How often `stopped` is asked while the transfer waits.
  std::chrono::milliseconds poll{200};
};

// Removes every plain file in `directory` (failures ignored): what earlier downloads left.
void clear_update_directory(const std::filesystem::path& directory);

// Fetches `release` into `directory` as "<asset name>.partial", then renames it to the asset name
// once every check passed. `feed.total_timeout` limits the whole transfer. On every failure no
// file of this attempt remains. Errors: "update-asset-invalid", "update-timeout",
// "update-redirect-refused", "update-offline", "update-download-refused",
// "update-download-mismatch", "update-digest-mismatch", "update-storage-unavailable",
// "update-canceled".
Result<DownloadedUpdate> download_update(const UpdateFeed& feed, const CheckedRelease& release,
                                         const std::filesystem::path& directory, const DownloadControl& control);

}  // namespace zorvex::platform

template <>
struct zorvex::record::RecordInfo<zorvex::platform::UpdateProgress> {
  using R = zorvex::platform::UpdateProgress;
  static constexpr std::string_view name = "UpdateProgress";
  static constexpr auto members = std::make_tuple(field("received", &R::received), field("total", &R::total));
};

template <>
struct zorvex::record::RecordInfo<zorvex::platform::UpdateDownloadResult> {
  using R = zorvex::platform::UpdateDownloadResult;
  static constexpr std::string_view name = "UpdateDownloadResult";
  static constexpr auto members =
      std::make_tuple(field("version", &R::version), field("bytes", &R::bytes), field("verified", &R::verified));
};
