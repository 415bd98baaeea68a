// The works of the archive playback commands on the owner: starting a streamed file (or
// removing it when the archive proves it gone), starting a downloaded file, renewing and
// stopping a session. The library, the download store and the media inspection arrive as the
// callers' jobs (the command handlers run them on the storage pool with their admission), so the
// sequence of checks, generation tests and clean-ups is judged here on its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "archives/archive_playability/playability_rules.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_proxy/local_download_file.h"
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_playback_proxy/upstream_fetch.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::archives {

inline constexpr std::chrono::seconds kArchiveStartDeadline{20};
inline constexpr std::chrono::seconds kDownloadVerificationDeadline{120};

// A session that serves: the reply of both starts.
struct PlaybackStarted {
  std::uint64_t generation = 0;
  std::string media_url;
  std::string mime_type;
};

using PlaybackStartOutcome = std::variant<PlaybackStarted, DeadFileRemoval>;

// Where the media inspection says the file may be fetched from.
struct PlayableRoute {
  discovery::Url url;
  std::vector<std::string> hosts;
  std::string expected_path;
  std::optional<ProviderMediaTarget> target;
  ProviderId provider = ProviderId::loc;
  std::string media_type;
  std::uint64_t size = 0;
};

using MediaInspection = std::variant<PlayableRoute, DeadFileProof>;

struct FileAtRevision {
  PlaybackFileRecord file;
  std::uint64_t storage_generation = 0;
};

// The jobs of a streamed start, each run with the storage pool's admission.
struct StreamingStartJobs {
  shell::Runtime* runtime = nullptr;
  ArchiveUpstreamAccess access;  // the runtime is set from `runtime`
  PlaybackCheck admit_state;     // admit_request on the application state
  // The file at the expected catalog revision; `pinned` adds the storage-root check.
  std::function<boost::asio::awaitable<Result<FileAtRevision>>(std::string file_ref, std::string expected_revision,
                                                               std::optional<std::uint64_t> pinned)>
      read_file;
  // The archive's view of the file before the deadline.
  std::function<boost::asio::awaitable<Result<MediaInspection>>(PlaybackFileRecord file,
                                                                ArchiveProxyClock::time_point deadline)>
      inspect;
  // Removes the file proven gone; `still_current` runs inside the job first.
  std::function<boost::asio::awaitable<Result<DeadFileRemoval>>(std::string file_ref, DeadFileProof proof,
                                                                std::string expected_revision,
                                                                std::uint64_t storage_generation,
                                                                PlaybackCheck still_current)>
      remove_dead;
  // The authority job of a session: the reference still resolves to the same file.
  std::function<boost::asio::awaitable<Result<void>>(std::string file_ref,
                                                     std::shared_ptr<const PlaybackFileRecord> file,
                                                     std::uint64_t storage_generation)>
      reresolve;
};

// start_archive_playback's work. Errors: "archive-playback-busy",
// "archive-playback-generation-exhausted", "archive-proxy-stop-unconfirmed", the jobs' codes,
// "archive-playback-replaced", "archive-proxy-timeout", "archive-proxy-refused",
// "public-archive-redirect-unverified", "archive-proxy-host-unverified",
// "archive-proxy-url-refused", "archive-proxy-path-unverified", "archive-media-format-unverified",
// "archive-proxy-expired", the probe's and the listener's codes, "archive-playback-owner-lost".
boost::asio::awaitable<Result<PlaybackStartOutcome>> archive_playback_proxy_start(ArchivePlaybackOwner& owner,
                                                                                  StreamingStartJobs jobs,
                                                                                  std::string file_ref,
                                                                                  std::string expected_revision);

// Parses a session generation: 1 to 20 digits, no leading "0", at most 2^64 - 1.
// Error: "archive-playback-session-invalid".
Result<std::uint64_t> parse_decimal_u64(std::string_view text);

// renew_archive_playback's work. Errors: "archive-playback-expired",
// "archive-playback-session-invalid", "archive-proxy-refused", the admission codes, the
// authority step's codes, "archive-proxy-expired".
boost::asio::awaitable<Result<void>> renew_archive_playback_work(ArchivePlaybackOwner& owner,
                                                                 const PlaybackCheck& admit_state,
                                                                 std::uint64_t generation);

// stop_archive_playback's work: idempotent; another generation's session is left alone.
// Errors: "archive-playback-session-invalid", "archive-proxy-refused",
// "archive-proxy-stop-unconfirmed".
boost::asio::awaitable<Result<void>> stop_archive_playback_work(ArchivePlaybackOwner& owner,
                                                                std::uint64_t generation);

// The download being started, for the removal of downloads (which advances the generation when
// it removes the download a start is verifying).
class PlayingDownloadSlot {
 public:
  struct Value {
    std::string download_ref;
    std::uint64_t generation = 0;
  };
  void set(Value value);
  // Empties the slot when it still holds `generation`.
  void clear_owned(std::uint64_t generation);
  std::optional<Value> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Value> value_;
};

// The lock a download playback start tries and a download removal waits for.
shell::OwnerLock& download_playback_gate();
PlayingDownloadSlot& playing_download_slot();

struct VerifiedAtGeneration {
  std::shared_ptr<const VerifiedDownloadFile> file;
  std::uint64_t storage_generation = 0;
};

// The jobs of a download playback start.
struct DownloadStartJobs {
  shell::Runtime* runtime = nullptr;
  ArchiveUpstreamAccess access;
  PlaybackCheck admit_request;  // this command's request
  PlaybackCheck admit_state;
  // The local file verification under the download store's lock, `check` run throughout.
  std::function<boost::asio::awaitable<Result<VerifiedAtGeneration>>(
      std::string download_ref, std::string expected_revision, archive_download_store::DownloadCheck check)>
      verify;
  // The authority job: the stored entry still equal to `entry` and live, under `storage_generation`.
  std::function<boost::asio::awaitable<Result<void>>(archive_download_store::Saved entry,
                                                     std::uint64_t storage_generation)>
      revalidate;
};

// The playback side of removing the download `download_ref`, before its store job: a start
// verifying that download is replaced (its generation advanced once), the download playback gate
// taken, and a session playing the download stopped under the owner lock. Answers the gate's
// guard, which the removal keeps to its end so that no playback of a download starts meanwhile.
// Errors: "archive-playback-generation-exhausted", the retiring code
// ("archive-proxy-stop-unconfirmed").
boost::asio::awaitable<Result<shell::OwnerLockGuard>> stop_download_playback_for_removal(
    ArchivePlaybackOwner& owner, shell::OwnerLock& gate, PlayingDownloadSlot& playing, std::string download_ref);

// The file record of a download entry: what a streamed Internet Archive file would carry.
PlaybackFileRecord download_media_source(const archive_download_store::Saved& entry);

// start_archive_download_playback's work. Errors: "archive-playback-busy",
// "archive-playback-generation-exhausted", "archive-proxy-stop-unconfirmed", the verification's
// codes, "archive-playback-replaced", "archive-download-verification-timeout",
// "archive-download-file-invalid", "archive-proxy-refused", the authority step's and the
// listener's codes, "archive-playback-owner-lost".
boost::asio::awaitable<Result<PlaybackStarted>> archive_playback_from_download(
    ArchivePlaybackOwner& owner, shell::OwnerLock& gate, PlayingDownloadSlot& playing, DownloadStartJobs jobs,
    std::string download_ref, std::string expected_revision);

}  // namespace zorvex::archives
