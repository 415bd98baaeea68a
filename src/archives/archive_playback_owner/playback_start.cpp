/*
 * Starts, renews and stops archive playback, streamed from a provider or read from a downloaded
 * file. Both starts take the owner lock without waiting, advance the owner's generation and retire
 * the earlier playback before they look at the new file. They then build a session state in their
 * own way and meet in one shared step that listens, fills the record and installs it. The
 * generation ties this together: stopping or removing advances it without the lock, so a start
 * suspended in a job finds out at its next test that it has been replaced. Renewal and stopping
 * wait for the owner lock instead.
 */
#include "archives/archive_playback_owner/playback_start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "archives/archive_download_store/download_store.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::archives {

namespace asio = boost::asio;
namespace store = archive_download_store;
using SessionPtr = std::shared_ptr<ArchiveProxySession>;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Compares against a number the caller took earlier, so it is worth calling again after each
// suspension that lets another command advance the counter.
Result<void> still_generation(const ArchivePlaybackOwner& owner, std::uint64_t generation) {
  if (owner.generation() != generation) return fail("archive-playback-replaced");
  return {};
}

Result<void> admitted_and_current(const ArchivePlaybackOwner& owner, const PlaybackCheck& admit,
                                  std::uint64_t generation) {
  // An empty check counts as admitted. Admission goes first, so its code is the one reported when
  // the generation has moved on as well.
  if (admit) {
    if (auto admitted = admit(); !admitted) return admitted;
  }
  return still_generation(owner, generation);
}

// The route the inspection answered, checked before any token is drawn.
Result<void> check_playable_route(const PlayableRoute& route) {
  // Both limits are themselves accepted sizes.
  if (route.size < kArchivePlaybackMinSize || route.size > kArchivePlaybackMaxSize) {
    return fail("archive-proxy-refused", "media size");
  }
  // A route with a provider target is decided by this call alone; the host and path tests below
  // apply only to routes without one.
  if (route.target) return provider_redirect_unverified(*route.target, route.url);
  // The empty test is needed on its own, because all_of answers true for an empty list. One to
  // four hosts pass, and one unknown host refuses the whole route.
  if (route.hosts.empty() || route.hosts.size() > 4 ||
      !std::ranges::all_of(route.hosts, [](const std::string& host) { return is_archive_host(host); })) {
    return fail("archive-proxy-host-unverified");
  }
  return check_archive_proxy_url(route.url, route.hosts, route.expected_path);
}

// The start probe, raced against the lease (looked at first) and the start deadline. The probe
// runs as a task of its own, so a lost race does not wait for its network waits to end.
asio::awaitable<Result<void>> probe_within(const ArchiveUpstreamAccess& access, SessionPtr session,
                                           ArchiveProxyClock::time_point deadline) {
  auto answer = std::make_shared<ArchiveWorkerAnswer<Result<void>>>();
  auto probe = [access, session, answer]() -> asio::awaitable<void> {
    try {
      answer->send(co_await fetch_archive_proxy_media(access, session));
    } catch (...) {
      // An exception still has to wake the waiting side; with no answer at all, the loop below
      // would go on until the lease or the deadline ended it.
      answer->abandon();
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, probe(), [](std::exception_ptr) {});
  // Each round tests the lease and the deadline before it sleeps, so a session that dies during
  // the probe is noticed within about one watch step.
  for (;;) {
    if (!archive_proxy_session_alive(*session)) co_return fail("archive-proxy-expired", "start probe");
    const auto now = ArchiveProxyClock::now();
    if (now >= deadline) co_return fail("archive-proxy-timeout", "start probe");
    // The cast drops fractions of a millisecond, so one is added: with 2.7 ms left the wait is 3
    // ms and ends past the deadline, and with 0.4 ms left it is 1 ms rather than a zero wait that
    // would spin.
    const auto step = std::min(kArchiveProxyLeaseWatchStep, duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    auto arm = [answer](std::function<void()> wake) { answer->slot.arm(std::move(wake)); };
    // False means the step ran out with no answer, so the lease and the deadline are looked at
    // again.
    if (!co_await shell::suspend_until_or(arm, step)) continue;
    auto answered = answer->slot.take();
    // Two layers can be empty: nothing in the slot, or an answer that carries no result. Both end
    // with the same code, while a probe that failed normally passes on its own error below.
    if (!answered || !*answered) co_return fail("archive-proxy-authority-lost", "start probe");
    co_return std::move(**answered);
  }
}

// A failure after the session exists: its workers joined first, the join's code winning.
asio::awaitable<Error> joined_failure(SessionPtr session, Error failure) {
  auto joined = co_await join_all_archive_proxy_work(std::move(session));
  if (!joined) co_return joined.error();
  co_return failure;
}

struct SessionPieces {
  ArchiveProxySessionState state;
  std::shared_ptr<PlaybackContext> context;
};

// Listens for the session and installs it with its context.
asio::awaitable<Result<PlaybackStarted>> listen_and_install(ArchivePlaybackOwner& owner, shell::Runtime& runtime,
                                                            const ArchiveUpstreamAccess& access, SessionPtr session,
                                                            ArchiveProxyClock::time_point deadline,
                                                            ActivePlayback record, const PlaybackCheck& admit,
                                                            std::uint64_t generation) {
  auto listened = co_await listen_archive_proxy(runtime, session, deadline, access);
  if (!listened) co_return std::unexpected(listened.error());
  // The address is copied out here because the listener is moved into the record further down.
  PlaybackStarted started{generation, listened->media_address(), {}};
  // The type is copied into a string of its own under the session's lock, so nothing refers to the
  // state once the lock is released.
  auto type = session->locked([](const ArchiveProxySessionState& state) { return std::string(state.media_type); });
  if (!type) co_return std::unexpected(type.error());
  started.mime_type = std::move(*type);
  // This has to come before the two moves below, since it still reads both the listener and the
  // session pointer.
  record.context->alive = subscribe_playback_liveness(*listened, session);
  record.proxy = std::move(*listened);
  record.session = std::move(session);
  auto installed = co_await install_playback(owner, std::move(record), admit, generation);
  if (!installed) co_return std::unexpected(installed.error());
  co_return started;
}

// Steps 12 of the streamed start: the checked route made a session, probed, listening.
asio::awaitable<Result<PlaybackStarted>> open_streaming_session(ArchivePlaybackOwner& owner,
                                                                const StreamingStartJobs& jobs,
                                                                const std::string& file_ref,
                                                                std::shared_ptr<const PlaybackFileRecord> file,
                                                                std::uint64_t storage_generation,
                                                                const PlayableRoute& route, std::uint64_t generation,
                                                                ArchiveProxyClock::time_point deadline) {
  // Reading and inspecting the file have already used part of the deadline, so it is tested before
  // anything is built.
  if (ArchiveProxyClock::now() >= deadline) co_return fail("archive-proxy-timeout", "before the session");
  if (auto checked = check_playable_route(route); !checked) co_return std::unexpected(checked.error());
  auto path = new_media_path(route.media_type);
  if (!path) co_return std::unexpected(path.error());
  ArchiveProxySessionState state;
  state.allowed_hosts = route.hosts;
  // Two different paths are stored: the route's own goes into the suffix field, and the one newly
  // made for this session into expected_path, just below. They are easy to swap by mistake.
  state.expected_path_suffix = route.expected_path;
  state.expected_path = *path;
  state.upstream = route.url;
  state.provider_target = route.target;
  state.provider = route.provider;
  state.created = state.touched = ArchiveProxyClock::now();
  // Everything except "video/webm" is recorded as "video/mp4"; this is also the type the start's
  // reply carries.
  state.media_type = route.media_type == "video/webm" ? "video/webm" : "video/mp4";
  // Everything is captured by value because the session's authority keeps this job after the start
  // and its arguments are gone. The file pointer must be copied here, before it is moved into the
  // context below.
  auto reresolve = [reresolve = jobs.reresolve, file_ref, file, storage_generation] {
    return reresolve(file_ref, file, storage_generation);
  };
  state.authority = make_playback_authority(owner, generation, reresolve);
  state.liveness = is_playback_current(owner, jobs.admit_state, generation);
  state.expected_size = route.size;
  state.generation = generation;
  auto session = std::make_shared<ArchiveProxySession>(std::move(state));
  // The access is copied because the jobs are const here and their runtime still has to be filled
  // in.
  ArchiveUpstreamAccess access = jobs.access;
  access.runtime = jobs.runtime;
  // From this point a session exists, so failures up to the listening step go through
  // joined_failure instead of returning directly.
  if (auto probed = co_await probe_within(access, session, deadline); !probed) {
    co_return std::unexpected(co_await joined_failure(session, probed.error()));
  }
  // A successful probe can still be late: the last wait may run up to a millisecond past the
  // deadline and bring an answer.
  if (ArchiveProxyClock::now() >= deadline) {
    co_return std::unexpected(co_await joined_failure(session, Error{"archive-proxy-timeout", "after the probe"}));
  }
  auto context = std::make_shared<PlaybackContext>();
  context->file_ref = file_ref;
  context->file = std::move(file);
  context->admit_state = jobs.admit_state;
  context->storage_generation = storage_generation;
  // The title is read through the context because the local file pointer was moved into it above.
  ActivePlayback record{.file_ref = file_ref, .title_ref = archive_title_ref(*context->file), .context = context};
  co_return co_await listen_and_install(owner, *jobs.runtime, access, session, deadline, std::move(record),
                                        jobs.admit_state, generation);
}

}  // namespace

// The owner lock is held from the first step to the last, across every suspension, so no other
// start or renewal can interleave. Since the earlier playback is retired early, a start that fails
// later leaves nothing playing.
asio::awaitable<Result<PlaybackStartOutcome>> archive_playback_proxy_start(ArchivePlaybackOwner& owner,
                                                                           StreamingStartJobs jobs, std::string file_ref,
                                                                           std::string expected_revision) {
  // Set before any work, so retiring, reading, inspecting and probing all share the same 20
  // seconds.
  const auto deadline = ArchiveProxyClock::now() + kArchiveStartDeadline;
  // A second start is refused at once rather than queued behind a running one.
  auto guard = owner.lock().try_take();
  if (!guard) co_return fail("archive-playback-busy");
  // Advancing before the retirement makes the earlier generation stale first; from here on this
  // start is known by the number g.
  auto generation = owner.advance_generation();
  if (!generation) co_return std::unexpected(generation.error());
  const std::uint64_t g = *generation;
  if (auto retired = co_await retire_playback(owner); !retired) co_return std::unexpected(retired.error());
  if (jobs.admit_state) {
    if (auto admitted = jobs.admit_state(); !admitted) co_return std::unexpected(admitted.error());
  }
  // No storage generation is pinned on this first read; the one it answers is what the second read
  // and the session are held to.
  auto read = co_await jobs.read_file(file_ref, expected_revision, std::nullopt);
  if (!read) co_return std::unexpected(read.error());
  auto file = std::make_shared<const PlaybackFileRecord>(std::move(read->file));
  const std::uint64_t storage_generation = read->storage_generation;
  auto inspected = co_await jobs.inspect(*file, deadline);
  if (!inspected) co_return std::unexpected(inspected.error());
  // The inspection may have suspended for long, and a stop can advance the generation in that time
  // without holding the lock. This test comes before either outcome is acted on.
  if (auto current = admitted_and_current(owner, jobs.admit_state, g); !current) {
    co_return std::unexpected(current.error());
  }
  if (auto* proof = std::get_if<DeadFileProof>(&*inspected)) {
    // Handed into the job so that the generation is tested again right where the removal happens,
    // not only before the job is queued.
    PlaybackCheck still_current = [&owner, g] { return still_generation(owner, g); };
    auto removed = co_await jobs.remove_dead(file_ref, *proof, expected_revision, storage_generation, still_current);
    if (!removed) co_return std::unexpected(removed.error());
    co_return PlaybackStartOutcome(std::move(*removed));
  }
  // Only the success of this read matters: it confirms the revision and the storage generation
  // after the inspection, while the record from the first read stays in use.
  auto recheck = co_await jobs.read_file(file_ref, expected_revision, storage_generation);
  if (!recheck) co_return std::unexpected(recheck.error());
  auto started = co_await open_streaming_session(owner, jobs, file_ref, file, storage_generation,
                                                 std::get<PlayableRoute>(*inspected), g, deadline);
  if (!started) co_return std::unexpected(started.error());
  co_return PlaybackStartOutcome(std::move(*started));
}

Result<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Refusing a leading zero refuses "0" as well, so a parsed value is at least 1. Twenty
  // characters are enough for the largest 64-bit value.
  if (text.empty() || text.size() > 20 || text.front() == '0' ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("archive-playback-session-invalid");
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit of 5 gives a limit of 1844674407370955161 and passes, reaching
    // exactly 2^64 - 1; a digit of 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail("archive-playback-session-invalid");
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<Result<void>> renew_archive_playback_work(ArchivePlaybackOwner& owner, const PlaybackCheck& admit_state,
                                                          std::uint64_t generation) {
  auto guard = co_await owner.lock().take();
  auto& slot = owner.slot();
  if (!slot) co_return fail("archive-playback-expired");
  // The generation is compared twice, with the owner's counter here and with the number stored in
  // the session below, so a session whose generation was already advanced past cannot be renewed.
  if (owner.generation() != generation) co_return fail("archive-playback-session-invalid");
  auto stored = read_playback_generation(*slot);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored != generation) co_return fail("archive-playback-session-invalid");
  if (admit_state) {
    if (auto admitted = admit_state(); !admitted) co_return admitted;
  }
  if (auto step = co_await archive_proxy_authority_step(slot->session); !step) co_return step;
  const bool accepting = slot->proxy.accepting();
  // Liveness is tested and the touch time written under one hold of the session's lock. An expired
  // session is refused before the write, so a late renewal cannot revive it.
  co_return slot->session->locked([accepting](ArchiveProxySessionState& state) -> Result<void> {
    const auto now = ArchiveProxyClock::now();
    if (!accepting || !archive_proxy_session_alive(state, now)) return fail("archive-proxy-expired");
    state.touched = now;
    return {};
  });
}

asio::awaitable<Result<void>> stop_archive_playback_work(ArchivePlaybackOwner& owner, std::uint64_t generation) {
  // Done before waiting for the lock: a start of this generation may be holding it, and it gives
  // up at its next generation test instead of running to its end first.
  owner.advance_from(generation);
  auto guard = co_await owner.lock().take();
  // A counter below the request means that number was never handed out. With the counter at 5,
  // stopping 7 is refused, while stopping 3 goes on and leaves a session of generation 5 alone.
  if (owner.generation() < generation) co_return fail("archive-playback-session-invalid");
  const auto& slot = owner.slot();
  if (!slot) co_return Result<void>{};
  auto stored = read_playback_generation(*slot);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored != generation) co_return Result<void>{};
  co_return co_await retire_playback(owner);
}

void PlayingDownloadSlot::set(Value value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

// The comparison and the reset share one hold of the mutex, so a value set by a later start is not
// wiped by an earlier one finishing.
void PlayingDownloadSlot::clear_owned(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (value_ && value_->generation == generation) value_.reset();
}

// Answers a copy, so the caller may act on it without holding the mutex, but the slot may have
// changed by then.
std::optional<PlayingDownloadSlot::Value> PlayingDownloadSlot::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

shell::OwnerLock& download_playback_gate() {
  // Created on first use and never deleted, so it stays valid for code still running while static
  // objects are destroyed at exit. The slot below is kept the same way.
  static shell::OwnerLock* const gate = new shell::OwnerLock;
  return *gate;
}

PlayingDownloadSlot& playing_download_slot() {
  static PlayingDownloadSlot* const slot = new PlayingDownloadSlot;
  return *slot;
}

PlaybackFileRecord download_media_source(const store::Saved& entry) {
  return ArchiveFileRecord{.item_id = entry.item_id,
                           .file_name = entry.file_name,
                           .size_bytes = entry.size_bytes,
                           .sha1 = entry.provider_sha1};
}

namespace {

// Differs from the streamed session in that the state carries the verified local file and no
// hosts, upstream or route. In place of a network probe, one authority step must succeed before
// listening begins.
asio::awaitable<Result<PlaybackStarted>> serve_download(ArchivePlaybackOwner& owner, const DownloadStartJobs& jobs,
                                                        const VerifiedAtGeneration& verified, std::uint64_t generation,
                                                        ArchiveProxyClock::time_point deadline) {
  // Relies on the caller having checked that the entry is present.
  const store::Saved& entry = *verified.file->entry;
  auto path = new_media_path("video/mp4");
  if (!path) co_return std::unexpected(path.error());
  ArchiveProxySessionState state;
  state.expected_path = *path;
  state.created = state.touched = ArchiveProxyClock::now();
  state.media_type = "video/mp4";
  state.local_file = verified.file;
  state.expected_size = verified.file->state.size;
  state.generation = generation;
  // The entry is copied into the job, because it is run again for the session's authority after
  // this start has returned.
  auto revalidate = [revalidate = jobs.revalidate, entry, storage = verified.storage_generation] {
    return revalidate(entry, storage);
  };
  state.authority = make_playback_authority(owner, generation, revalidate);
  state.liveness = is_playback_current(owner, jobs.admit_state, generation);
  auto session = std::make_shared<ArchiveProxySession>(std::move(state));
  if (auto step = co_await archive_proxy_authority_step(session); !step) {
    co_return std::unexpected(co_await joined_failure(session, step.error()));
  }
  auto context = std::make_shared<PlaybackContext>();
  context->file_ref = entry.file_ref;
  context->download_entry = entry;
  context->file = std::make_shared<const PlaybackFileRecord>(download_media_source(entry));
  context->admit_state = jobs.admit_state;
  context->storage_generation = verified.storage_generation;
  ActivePlayback record{.file_ref = entry.file_ref,
                        .title_ref = verified.file->summary ? verified.file->summary->title_ref : entry.title_ref,
                        .download_ref = entry.download_ref,
                        .context = context};
  ArchiveUpstreamAccess access = jobs.access;
  access.runtime = jobs.runtime;
  // Installation is judged by this command's own request, whereas the context and the liveness
  // kept with the session use admit_state.
  co_return co_await listen_and_install(owner, *jobs.runtime, access, session, deadline, std::move(record),
                                        jobs.admit_request, generation);
}

// From the slot written to the session installed; the caller clears the slot.
asio::awaitable<Result<PlaybackStarted>> verified_download_start(ArchivePlaybackOwner& owner,
                                                                 const DownloadStartJobs& jobs,
                                                                 const std::string& download_ref,
                                                                 const std::string& expected_revision,
                                                                 std::uint64_t generation) {
  // The 120 seconds start only after the earlier playback was retired, and they cover the
  // listening step as well as the verification.
  const auto deadline = ArchiveProxyClock::now() + kDownloadVerificationDeadline;
  auto check = store::local_file_verification_check(jobs.admit_request, owner.generation_counter(), deadline);
  auto verified = co_await jobs.verify(download_ref, expected_revision, check);
  if (!verified) co_return std::unexpected(verified.error());
  const auto size = verified->file->state.size;
  // The missing entry must be caught here because serve_download dereferences it. A deadline that
  // passed during the verification ends with this same code.
  if (size < kArchivePlaybackMinSize || size > kArchivePlaybackMaxSize || ArchiveProxyClock::now() >= deadline ||
      !verified->file->entry) {
    co_return fail("archive-download-file-invalid");
  }
  co_return co_await serve_download(owner, jobs, *verified, generation, deadline);
}

}  // namespace

asio::awaitable<Result<PlaybackStarted>> archive_playback_from_download(ArchivePlaybackOwner& owner,
                                                                        shell::OwnerLock& gate,
                                                                        PlayingDownloadSlot& playing,
                                                                        DownloadStartJobs jobs, std::string download_ref,
                                                                        std::string expected_revision) {
  // The gate is taken before the owner lock, the same order as in the removal below; reversing it
  // in one of them could leave the two waiting for each other.
  auto gate_guard = gate.try_take();
  if (!gate_guard) co_return fail("archive-playback-busy");
  auto owner_guard = owner.lock().try_take();
  if (!owner_guard) co_return fail("archive-playback-busy");
  auto generation = owner.advance_generation();
  if (!generation) co_return std::unexpected(generation.error());
  const std::uint64_t g = *generation;
  if (auto retired = co_await retire_playback(owner); !retired) co_return std::unexpected(retired.error());
  // Published once the generation is known, so that a removal of this download can find the start
  // and advance exactly that number.
  playing.set({download_ref, g});
  auto started = co_await verified_download_start(owner, jobs, download_ref, expected_revision, g);
  // Runs whether the start succeeded or failed. After a success, the installed record's
  // download_ref is what a removal finds instead.
  playing.clear_owned(g);
  co_return started;
}

asio::awaitable<Result<shell::OwnerLockGuard>> stop_download_playback_for_removal(ArchivePlaybackOwner& owner,
                                                                                  shell::OwnerLock& gate,
                                                                                  PlayingDownloadSlot& playing,
                                                                                  std::string download_ref) {
  // Must come before waiting for the gate, which the verifying start holds: otherwise the removal
  // could wait out a long verification. At UINT64_MAX there is no next number, so the advance is
  // skipped.
  if (const auto verifying = playing.read();
      verifying && verifying->download_ref == download_ref && verifying->generation < UINT64_MAX) {
    owner.advance_from(verifying->generation);  // only while it is still the current generation
  }
  auto gate_guard = co_await gate.take();
  {
    // The inner scope releases the owner lock before returning, so streamed playback can start
    // again while the caller still keeps the gate.
    auto owner_guard = co_await owner.lock().take();
    const auto& slot = owner.slot();
    // A playback of another download, or a streamed one, does not match and keeps running.
    if (slot && slot->download_ref == download_ref) {
      if (auto advanced = owner.advance_generation(); !advanced) co_return std::unexpected(advanced.error());
      if (auto retired = co_await retire_playback(owner); !retired) co_return std::unexpected(retired.error());
    }
  }
  co_return std::move(gate_guard);
}

}  // namespace zorvex::archives
#pragma GCC diagnostic pop
