/*
 * Keeps one archive playback session at a time and decides whether it is still the current one.
 * Two mechanisms work together: the atomic generation counter makes a session stale at once, and
 * the owner lock guards the slot that holds its record. A stop therefore moves the counter first
 * where it can, and retires the slot under the lock afterwards. Borrowers enter the session's
 * tracker under that same lock, and retiring waits for them before the proxy is stopped. The
 * checks built here read the counter without the lock, so they can run while a stop is waiting.
 */
#include "archives/archive_playback_owner/playback_owner.h"

#include <limits>
#include <utility>

#include "archives/archive_download_store/download_records.h"
#include "common/hex.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::archives {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::seconds;

// A failed exchange reloads current, so the test for the largest value is repeated each round and
// the counter can't wrap to 0. The result is the number this call installed: with the counter at 4
// it returns 5, even if another thread has moved on to 6 since.
Result<std::uint64_t> ArchivePlaybackOwner::advance_generation() {
  std::uint64_t current = generation_.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return fail("archive-playback-generation-exhausted");
  } while (!generation_.compare_exchange_weak(current, current + 1));
  return current + 1;
}

// The single exchange succeeds only while the counter still holds from. With the counter at 7, a
// call with 5 changes nothing, so ending an old session can't make a newer one stale.
void ArchivePlaybackOwner::advance_from(std::uint64_t from) {
  if (from == std::numeric_limits<std::uint64_t>::max()) return;
  generation_.compare_exchange_strong(from, from + 1);
}

ArchivePlaybackOwner& archive_playback_owner() {
  // Never destroyed: a session left in the slot at exit must not reach a runtime already gone.
  static ArchivePlaybackOwner* const owner = new ArchivePlaybackOwner;
  return *owner;
}

Result<std::uint64_t> read_playback_generation(const ActivePlayback& record) {
  return record.session->locked([](const ArchiveProxySessionState& state) { return state.generation; });
}

Result<bool> is_playback_dead(const ActivePlayback& record) {
  // A proxy whose stop failed counts as dead without asking its session.
  if (record.stop_unconfirmed) return true;
  return record.session->locked([](const ArchiveProxySessionState& state) {
    const auto now = ArchiveProxyClock::now();
    // An unset liveness callback counts as dead. The casts drop fractions of a second, so an idle
    // time of exactly the lease still passes and fails one whole second later, while the total
    // life ends as soon as its limit is reached.
    return state.revoked || !state.liveness || !state.liveness() ||
           duration_cast<seconds>(now - state.touched) > kArchiveProxyLeaseSeconds ||
           duration_cast<seconds>(now - state.created) >= kArchiveProxyLifeSeconds;
  });
}

asio::awaitable<std::optional<std::string>> current_playback_source(ArchivePlaybackOwner& owner) {
  auto guard = co_await owner.lock().take();
  const auto& slot = owner.slot();
  if (!slot || !slot->proxy.accepting()) co_return std::nullopt;
  const auto generation = read_playback_generation(*slot);
  // An advance makes the record stale before anyone empties the slot, so a filled slot alone
  // doesn't prove that its session is current.
  if (!generation || *generation != owner.generation()) co_return std::nullopt;
  const auto dead = is_playback_dead(*slot);
  if (!dead || *dead) co_return std::nullopt;
  // An unset admission refuses here, whereas both_admissions lets it pass.
  if (!slot->context || !slot->context->admit_state || !slot->context->admit_state()) co_return std::nullopt;
  co_return slot->proxy.media_address();
}

asio::awaitable<Result<void>> retire_playback(ArchivePlaybackOwner& owner) {
  auto& slot = owner.slot();
  if (!slot) co_return Result<void>{};
  // A marked record is not stopped a second time. Every later call ends here too, and the slot
  // stays occupied.
  if (slot->stop_unconfirmed) co_return fail("archive-proxy-stop-unconfirmed");
  // The caller's owner lock keeps new borrowers out, because acquire_playback_session needs it to
  // enter the tracker. The count can therefore only fall during this wait.
  co_await slot->context->tracker->wait_idle();
  auto stopped = co_await stop_archive_proxy(slot->proxy);
  if (!stopped) {
    slot->stop_unconfirmed = true;
    co_return stopped;
  }
  slot.reset();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> archive_playback_shutdown(ArchivePlaybackOwner& owner) {
  // Advancing before the wait for the lock makes a running start or session stale at once. A
  // failure is kept for the end, so an exhausted counter doesn't prevent the retiring.
  const auto advanced = owner.advance_generation();
  auto guard = co_await owner.lock().take();
  auto retired = co_await retire_playback(owner);
  if (!retired) co_return retired;
  if (!advanced) co_return std::unexpected(advanced.error());
  co_return Result<void>{};
}

namespace {

bool in_removal_scope(const ActivePlayback& record, const PlaybackRemovalScope& scope) {
  switch (scope.kind) {
    case PlaybackRemovalScope::Kind::title:
      return record.title_ref == scope.reference;
    case PlaybackRemovalScope::Kind::file:
      return record.file_ref == scope.reference;
    case PlaybackRemovalScope::Kind::everything:
      return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Result<void>> stop_playback_for_removal(ArchivePlaybackOwner& owner, PlaybackRemovalScope scope) {
  auto guard = co_await owner.lock().take();
  const auto& slot = owner.slot();
  // The scope is tested before the counter moves, since an advance would make a session outside
  // the scope stale as well.
  if (!slot || slot->download_ref || !in_removal_scope(*slot, scope)) co_return Result<void>{};
  if (auto advanced = owner.advance_generation(); !advanced) co_return std::unexpected(advanced.error());
  co_return co_await retire_playback(owner);
}

asio::awaitable<Result<BorrowedPlayback>> acquire_playback_session(ArchivePlaybackOwner& owner,
                                                                   std::uint64_t generation) {
  auto guard = co_await owner.lock().take();
  const auto& slot = owner.slot();
  // An empty slot is reported before the generation is compared, so an old number answers expired
  // once nothing is playing and session-invalid while another session is.
  if (!slot) co_return fail("archive-playback-expired");
  if (owner.generation() != generation) co_return fail("archive-playback-session-invalid");
  auto stored = read_playback_generation(*slot);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored != generation) co_return fail("archive-playback-session-invalid");
  auto dead = is_playback_dead(*slot);
  if (!dead) co_return std::unexpected(dead.error());
  if (*dead) co_return fail("archive-playback-expired");
  // The tracker is entered while the owner lock is still held. Otherwise a retire could find the
  // tracker idle and stop the proxy between the checks above and this borrow.
  co_return BorrowedPlayback{slot->context, slot->context->tracker->enter()};
}

namespace {

// The request is asked first and its code wins. An empty check counts as passed.
Result<void> both_admissions(const PlaybackCheck& admit_request, const PlaybackContext& context) {
  if (admit_request) {
    if (auto admitted = admit_request(); !admitted) return admitted;
  }
  if (context.admit_state) return context.admit_state();
  return {};
}

}  // namespace

// Works without the owner lock. A borrower calls this while a stop may hold that lock and wait for
// the same borrower to finish, so taking the lock here would block both.
Result<void> playback_session_error(const ArchivePlaybackOwner& owner, const PlaybackCheck& admit_request,
                                    const PlaybackContext& context, std::uint64_t generation) {
  if (auto admitted = both_admissions(admit_request, context); !admitted) return admitted;
  if (owner.generation() != generation) return fail("archive-playback-session-invalid");
  if (!context.alive || !context.alive()) return fail("archive-playback-expired");
  return {};
}

// The check refers to the owner, which must outlive it, but shares the context, which must not be
// null. It leaves out the alive test, so a session that merely outlived its lease still passes.
PlaybackCheck check_playback_generation(const ArchivePlaybackOwner& owner, PlaybackCheck admit_request,
                                        std::shared_ptr<PlaybackContext> context, std::uint64_t generation) {
  return [&owner, admit_request = std::move(admit_request), context = std::move(context),
          generation]() -> Result<void> {
    if (auto admitted = both_admissions(admit_request, *context); !admitted) return admitted;
    if (owner.generation() != generation) return fail("archive-playback-session-invalid");
    return {};
  };
}

Result<std::string> new_proxy_token() {
  auto token = random_lower_hex(32);
  if (!token) return fail("archive-proxy-refused", "random source");
  return std::move(*token);
}

std::string archive_title_ref(const PlaybackFileRecord& file) {
  if (const auto* provider_file = std::get_if<ProviderFileRecord>(&file)) return provider_file->title_ref;
  return archive_download_store::archive_title_reference(std::get<ArchiveFileRecord>(file).item_id);
}

// The type must match exactly, so one with parameters after it is refused, and that happens before
// any random bytes are drawn. An mp4 path has 9 + 64 + 1 + 64 + 4 = 142 characters.
Result<std::string> new_media_path(std::string_view media_type) {
  std::string_view extension;
  if (media_type == "video/mp4") {
    extension = "mp4";
  } else if (media_type == "video/webm") {
    extension = "webm";
  } else {
    return fail("archive-media-format-unverified", std::string(media_type));
  }
  auto session_token = new_proxy_token();
  if (!session_token) return std::unexpected(session_token.error());
  auto file_token = new_proxy_token();
  if (!file_token) return std::unexpected(file_token.error());
  return "/archive/" + *session_token + "/" + *file_token + "." + std::string(extension);
}

// Reads the atomic counter instead of taking the owner lock, because is_playback_dead runs the
// session's liveness callback while its callers hold that lock.
ArchiveLivenessCheck is_playback_current(const ArchivePlaybackOwner& owner, PlaybackCheck admit_state,
                                         std::uint64_t generation) {
  return [&owner, admit_state = std::move(admit_state), generation] {
    if (admit_state && !admit_state()) return false;
    return owner.generation() == generation;
  };
}

std::function<bool()> subscribe_playback_liveness(const ArchiveProxyHandle& proxy,
                                                  std::shared_ptr<ArchiveProxySession> session) {
  return [raised = proxy.stop_raised(), session = std::move(session)] {
    return !raised() && archive_proxy_session_alive(*session);
  };
}

ArchiveAuthorityCheck make_playback_authority(const ArchivePlaybackOwner& owner, std::uint64_t generation,
                                              std::function<asio::awaitable<Result<void>>()> storage_job) {
  // The captures live in the closure, not in the coroutine frame, so the stored callback must
  // outlive each awaitable it returns.
  return [&owner, generation, storage_job = std::move(storage_job)]() -> asio::awaitable<Result<void>> {
    if (owner.generation() != generation) co_return fail("archive-playback-replaced");
    auto checked = co_await storage_job();
    if (!checked) co_return checked;
    // The counter may move while the job runs. If generation 5 passes the first test and a stop
    // moves the counter to 6 meanwhile, the job's success is turned into a refusal here.
    if (owner.generation() != generation) co_return fail("archive-playback-replaced");
    co_return Result<void>{};
  };
}

asio::awaitable<Result<void>> install_playback(ArchivePlaybackOwner& owner, ActivePlayback record,
                                               const PlaybackCheck& admit, std::uint64_t generation) {
  // The caller holds the owner lock. The slot must be empty, since emplace would drop an earlier
  // record without stopping its proxy. Filling it before the checks lets a refused session go
  // through retire_playback like any other.
  owner.slot().emplace(std::move(record));
  Result<void> still = admit ? admit() : Result<void>{};
  if (still && owner.generation() != generation) still = fail("archive-playback-replaced");
  if (still) co_return still;
  if (!owner.slot()) co_return fail("archive-playback-owner-lost");
  // A failed stop outranks the refusal that led to it, because the record then stays in the slot.
  if (auto retired = co_await retire_playback(owner); !retired) co_return retired;
  co_return still;
}

}  // namespace zorvex::archives
#pragma GCC diagnostic pop
