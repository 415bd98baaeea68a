// The archive playback owner: at most one archive playback session in the process, streamed from
// the archive or played from a downloaded file, each behind its own loopback proxy. The owner is
// an asynchronous lock with a single slot and the process-wide playback generation that names
// every session: a session is current while the counter still holds its generation, so any
// advance makes every older session stale at once (its proxy stops serving at the next lease
// test, its renewals and bookmark operations are refused) before any lock is taken.
//
// Starts try the lock once and answer "archive-playback-busy" when it is held; everything else
// waits for it in arrival order. Lock order: the owner lock, then a session's mutex (never held
// across a wait). Retiring a session waits for the bookmark operations that borrowed it (each
// holds a guard on the session's own tracker), then for its proxy's accept loop. A proxy whose
// stop cannot be confirmed stays in the slot, marked, for the rest of the process.
//
// Nothing here knows the application state: admission arrives as checks, the library and the
// download store as the jobs of the callers (the command handlers run them on the storage pool).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_playback_proxy/proxy_server.h"
#include "archives/archive_playback_proxy/proxy_session.h"
#include "archives/archive_title_files/title_files.h"
#include "common/error.h"
#include "shell/operation_tracker.h"
#include "shell/owner_lock.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kArchiveLeaseMs = 60000;
inline constexpr std::uint64_t kArchivePlaybackMinSize = 16;
inline constexpr std::uint64_t kArchivePlaybackMaxSize = 68'719'476'736;  // 2^36

// A check that answers success or a refusal code (admission of a request or of the state).
using PlaybackCheck = std::function<Result<void>()>;

// The archive library's record of the file a session plays, as read when it started.
using PlaybackFileRecord = ResolvedArchiveFile;

// What a session shares with the bookmark operations that borrowed it.
struct PlaybackContext {
  std::string file_ref;
  std::optional<archive_download_store::Saved> download_entry;  // download playback only
  std::shared_ptr<const PlaybackFileRecord> file;
  PlaybackCheck admit_state;  // admission of the application state
  std::shared_ptr<shell::OperationTracker> tracker = std::make_shared<shell::OperationTracker>();
  std::function<bool()> alive;  // stop signal not raised and the lease test passing
  std::uint64_t storage_generation = 0;
};

// The record in the owner's slot.
struct ActivePlayback {
  ArchiveProxyHandle proxy;
  std::shared_ptr<ArchiveProxySession> session;
  bool stop_unconfirmed = false;
  std::string file_ref;
  std::string title_ref;
  std::optional<std::string> download_ref;  // download playback only
  std::shared_ptr<PlaybackContext> context;
};

class ArchivePlaybackOwner {
 public:
  const std::atomic<std::uint64_t>& generation_counter() const { return generation_; }
  std::uint64_t generation() const { return generation_.load(); }
  // The next generation by compare-and-swap. Error: "archive-playback-generation-exhausted".
  Result<std::uint64_t> advance_generation();
  // One compare-and-swap from `from` to `from + 1` (nothing at the largest value).
  void advance_from(std::uint64_t from);
  // For tests of the counter's end.
  void set_generation_for_test(std::uint64_t value) { generation_.store(value); }

  shell::OwnerLock& lock() { return lock_; }
  // Touch only while holding lock().
  std::optional<ActivePlayback>& slot() { return slot_; }

 private:
  std::atomic<std::uint64_t> generation_{0};
  shell::OwnerLock lock_;
  std::optional<ActivePlayback> slot_;
};

// The owner of this process.
ArchivePlaybackOwner& archive_playback_owner();

// The session's generation through its mutex. Error: "archive-proxy-refused".
Result<std::uint64_t> read_playback_generation(const ActivePlayback& record);
// True when stop-unconfirmed, revoked, no longer current or past its lease. Error:
// "archive-proxy-refused".
Result<bool> is_playback_dead(const ActivePlayback& record);

// For native video: the running session's media address while it is the latest start, its
// proxy accepting, its lease alive and the application state admitted; nothing otherwise (a
// poisoned session included).
boost::asio::awaitable<std::optional<std::string>> current_playback_source(ArchivePlaybackOwner& owner);

// Retires the slot's record, with the owner lock held: waits for its bookmark operations, stops
// its proxy and empties the slot; a stop that fails leaves the record marked in the slot.
// Error: "archive-proxy-stop-unconfirmed".
boost::asio::awaitable<Result<void>> retire_playback(ArchivePlaybackOwner& owner);

// Closing and storage changes: the generation advanced, then the slot retired. Errors: the
// retiring code, else "archive-playback-generation-exhausted".
boost::asio::awaitable<Result<void>> archive_playback_shutdown(ArchivePlaybackOwner& owner);

// What a removal of the archive library names; an empty reference is the whole library.
struct PlaybackRemovalScope {
  enum class Kind : std::uint8_t { title, file, everything } kind = Kind::everything;
  std::string reference;
};
// Stops a streaming session within the scope (download playback is left alone). Errors:
// "archive-playback-generation-exhausted", the retiring code.
boost::asio::awaitable<Result<void>> stop_playback_for_removal(ArchivePlaybackOwner& owner,
                                                               PlaybackRemovalScope scope);

// A bookmark operation's share of the running session, counted on its tracker.
struct BorrowedPlayback {
  std::shared_ptr<PlaybackContext> context;
  shell::OperationGuard guard;
};
// Errors: "archive-playback-expired", "archive-playback-session-invalid", "archive-proxy-refused".
boost::asio::awaitable<Result<BorrowedPlayback>> acquire_playback_session(ArchivePlaybackOwner& owner,
                                                                          std::uint64_t generation);
// Admission of the request, then of the session's state; still generation `g`; still alive.
// Errors: the admission codes, "archive-playback-session-invalid", "archive-playback-expired".
Result<void> playback_session_error(const ArchivePlaybackOwner& owner, const PlaybackCheck& admit_request,
                                    const PlaybackContext& context, std::uint64_t generation);
// The generation guard of a save: both admissions, then "archive-playback-session-invalid" once
// the counter moved from `generation`.
PlaybackCheck check_playback_generation(const ArchivePlaybackOwner& owner, PlaybackCheck admit_request,
                                        std::shared_ptr<PlaybackContext> context, std::uint64_t generation);

// 32 random bytes as 64 lower-case hexadecimal digits. Error: "archive-proxy-refused".
Result<std::string> new_proxy_token();
// The title reference of the record's item, or of the provider title that lists a provider file.
std::string archive_title_ref(const PlaybackFileRecord& file);
// "/archive/" + session token + "/" + file token + "." + extension; the extension of
// "video/mp4" or "video/webm". Errors: "archive-media-format-unverified", "archive-proxy-refused".
Result<std::string> new_media_path(std::string_view media_type);

// The session's liveness callback: `admit_state` passes and the counter still holds `generation`.
ArchiveLivenessCheck is_playback_current(const ArchivePlaybackOwner& owner, PlaybackCheck admit_state,
                                         std::uint64_t generation);
// The context's liveness: the proxy's stop signal not raised and the session lease test passing
// (a poisoned session is dead).
std::function<bool()> subscribe_playback_liveness(const ArchiveProxyHandle& proxy,
                                                  std::shared_ptr<ArchiveProxySession> session);

// An authority callback: the counter still `generation`, the storage job, the counter again.
// Errors: "archive-playback-replaced", the job's codes.
ArchiveAuthorityCheck make_playback_authority(const ArchivePlaybackOwner& owner, std::uint64_t generation,
                                              std::function<boost::asio::awaitable<Result<void>>()> storage_job);

// Puts a just-listening session into the empty slot, then `admit` must pass and the counter
// still hold `generation`; otherwise the record is retired again and the code answered
// ("archive-playback-owner-lost" when the slot was emptied meanwhile).
boost::asio::awaitable<Result<void>> install_playback(ArchivePlaybackOwner& owner, ActivePlayback record,
                                                      const PlaybackCheck& admit, std::uint64_t generation);

}  // namespace zorvex::archives
