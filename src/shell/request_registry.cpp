/*
 * Moves request ids through three states held in one locked map. A registration passes admit_id,
 * gets an entry with a fresh generation, and hands its caller the receiver and a lease; when the
 * lease ends, the entry and the in-flight count go. A cancellation either fires the entry's sender
 * or leaves a pending entry, which the next registration of that id consumes. Since an id can be
 * released and used again while its first lease is alive, the generation tells the two
 * registrations apart.
 */
#include "shell/request_registry.h"


namespace zorvex::shell {
namespace {

using State = RequestEntry::State;

bool valid_id(std::string_view id) { return !id.empty() && id.size() <= kMaxRequestIdBytes; }

// No timer removes old cancellations; they go when the next admission or cancellation calls this.
// Age is tested with >=, so an entry recorded at 0 s is kept at 29 s and dropped at 30 s.
void purge(std::unordered_map<std::string, RequestEntry>& entries, RequestClock::time_point now) {
  std::erase_if(entries, [now](const auto& entry) {
    return entry.second.state == State::PendingCancel && now - entry.second.recorded >= kPendingCancelLifetime;
  });
}

// Steps shared by registration and the upload check: id, closed flag, lock, purge, pending
// cancellation and duplicate. Returns the locked entries for the caller to go on with.
Result<RequestEntries::Guard> admit_id(RequestRegistry& registry, std::string_view id, RequestClock::time_point now) {
  if (!valid_id(id)) return fail("invalid-request-id");
  if (registry.closed) return fail("application-closing");
  auto entries = registry.entries->lock();
  if (!entries) return std::unexpected(entries.error());
  // Purging comes before the lookup, so that an expired cancellation cannot refuse a new
  // registration.
  purge(**entries, now);
  const auto found = (*entries)->find(std::string(id));
  if (found != (*entries)->end()) {
    if (found->second.state == State::PendingCancel) {
      (*entries)->erase(found);  // a cancellation that arrived first wins
      return fail("canceled");
    }
    // A cancelled entry counts as a duplicate too, until its lease ends or it is released.
    return fail("duplicate-request-id");
  }
  // Returning the guard keeps the map locked, so the duplicate test and the caller's insertion are
  // one step.
  return entries;
}

// Ends a registration: removes its entry when it is still this registration's, then the
// in-flight count drops.
std::shared_ptr<void> lease_for(std::shared_ptr<RequestEntries> entries, std::string id, std::uint64_t generation,
                                OperationGuard counted) {
  // The deleter below is not mutable, so a guard captured by value would be const there; through
  // the pointer it is not.
  auto held = std::make_shared<OperationGuard>(std::move(counted));
  // A shared_ptr made from null with a deleter still runs it when the last copy goes. The captured
  // entries keep the map alive even if the registry is gone.
  return std::shared_ptr<void>(nullptr, [entries = std::move(entries), id = std::move(id), generation, held](void*) {
    if (auto locked = entries->lock()) {
      const auto found = (*locked)->find(id);
      // The id may now belong to someone else: if generation 1 ends after generation 2 took the
      // id, the entry must stay, as must a pending cancellation.
      if (found != (*locked)->end() && found->second.state != State::PendingCancel &&
          found->second.generation == generation) {
        (*locked)->erase(found);
      }
    }
    // Runs even when the map could not be locked, so the count cannot stay too high.
    held->end();
  });
}

}  // namespace

Result<RequestRegistration> register_request_id(RequestRegistry& registry, std::string_view id,
                                                RequestClock::time_point now) {
  auto entries = admit_id(registry, id, now);
  if (!entries) return std::unexpected(entries.error());
  std::size_t live = 0;
  // Cancelled entries still count, because their work has not ended yet.
  for (const auto& [key, entry] : **entries) live += entry.state != State::PendingCancel ? 1 : 0;
  if (live >= kMaxLiveRegistrations) return fail("network-concurrency-limit");
  // Tested before the increment, which would wrap to 0. The first registration gets generation 1.
  if (registry.generation == UINT64_MAX) return fail("request-generation-exhausted");
  const std::uint64_t generation = ++registry.generation;
  auto [sender, receiver] = CancellationSender::channel();
  RequestEntry entry;
  entry.sender.emplace(std::move(sender));
  entry.generation = generation;
  (*entries)->emplace(std::string(id), std::move(entry));
  RequestRegistration registration;
  registration.request_id = std::string(id);
  registration.receiver = std::move(receiver);
  registration.generation = generation;
  // The in-flight count rises only here, after the last refusal, so a refused registration leaves
  // it unchanged.
  registration.lease = lease_for(registry.entries, std::string(id), generation, registry.in_flight->enter());
  return registration;
}

Result<void> register_upload_request_id(RequestRegistry& registry, std::string_view id,
                                        RequestClock::time_point now) {
  auto entries = admit_id(registry, id, now);
  if (!entries) return std::unexpected(entries.error());
  return {};
}

// Erases the entry in whatever state it is. The in-flight count is not touched; it drops when the
// lease ends.
void release_request_id(RequestRegistry& registry, std::string_view id) {
  auto entries = registry.entries->lock();
  if (!entries) return;
  (*entries)->erase(std::string(id));  // dropping a sender wakes a waiting receiver
}

Result<void> cancel_request_id(RequestRegistry& registry, std::string_view id, RequestClock::time_point now) {
  if (!valid_id(id)) return fail("invalid-request-id");
  auto entries = registry.entries->lock();
  if (!entries) return std::unexpected(entries.error());
  purge(**entries, now);
  const auto found = (*entries)->find(std::string(id));
  if (found != (*entries)->end()) {
    RequestEntry& entry = found->second;
    if (entry.state == State::Registered) {
      entry.state = State::Cancelled;
      if (entry.sender) entry.sender->send();
    }
    return {};  // already cancelled, or pending: the first instant stays
  }
  // The limit is on the whole map, live entries included: 1 registered and 259 pending fill its
  // 260 places. Ids already present returned above and need no room.
  if ((*entries)->size() >= kMaxPendingCancelMap) return fail("cancellation-limit");
  RequestEntry pending;
  pending.state = State::PendingCancel;
  pending.recorded = now;
  (*entries)->emplace(std::string(id), std::move(pending));
  return {};
}

void close_request_registry(RequestRegistry& registry) {
  // Set before locking, so new registrations are refused even when the lock fails.
  registry.closed = true;
  auto entries = registry.entries->lock();
  if (!entries) return;
  for (auto& [id, entry] : **entries) {
    if (entry.state != State::Registered) continue;
    entry.state = State::Cancelled;
    if (entry.sender) entry.sender->send();
  }
}

bool is_request_canceled(RequestRegistration& registration) {
  // A missing receiver means that an earlier call already saw the cancellation, so the answer
  // stays true.
  if (!registration.receiver) return true;
  if (!registration.receiver->fired()) return false;
  registration.receiver.reset();
  return true;
}

}  // namespace zorvex::shell
