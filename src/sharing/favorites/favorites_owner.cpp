/*
 * Keeps at most one favourites session in the owner's slot and lets callers reach it by id. A
 * claim fills the empty slot, and stop or release empties it through take_out_if. Callers hold
 * shared pointers, so a session can outlive its place in the slot. Slot, status and received have
 * separate locks, and no function here holds two at once.
 */
#include "sharing/favorites/favorites_owner.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/json/writer.h"

namespace zorvex::sharing::favorites {
namespace {

// Test and removal share one lock, so the slot cannot change hands between them. The canceled flag
// is what tells those still holding the session that it is over.
template <class Matches>
void take_out_if(Owner& owner, Matches matches) {
  auto slot = owner.slot.lock();
  if (!slot || !**slot || !matches(***slot)) return;
  (**slot)->canceled.store(true);
  (*slot)->reset();
}

}  // namespace

bool valid_favorites_session_id(std::string_view id) {
  // Checks length and characters, not where the dashes stand. The cast matters because isxdigit is
  // undefined for negative char values.
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

Result<std::shared_ptr<FavoritesSession>> claim_favorites_session(Owner& owner, std::string_view id) {
  if (!valid_favorites_session_id(id)) return fail("favorites-network-unavailable");
  auto slot = owner.slot.lock();
  if (!slot) return fail("favorites-network-unavailable");
  // Checked and filled under the same lock, so of two competing claims one fails, even if both
  // bring the same id.
  if (**slot) return fail("favorites-session-active");
  auto session = std::make_shared<FavoritesSession>();
  session->id = std::string(id);
  **slot = session;
  return session;
}

std::shared_ptr<FavoritesSession> find_favorites_session(Owner& owner, std::string_view id) {
  auto slot = owner.slot.lock();
  if (!slot || !**slot || (**slot)->id != id) return nullptr;
  return **slot;
}

void stop_favorites_session(Owner& owner, std::optional<std::string_view> id) {
  // Without an id, whatever session is current is stopped; with one, a late stop for an older
  // session leaves its successor alone.
  take_out_if(owner, [&](const FavoritesSession& session) { return !id || session.id == *id; });
}

void release_favorites_session(Owner& owner, const std::shared_ptr<FavoritesSession>& session) {
  // Compares the object, not the id, so a finishing session cannot remove a later one claimed
  // under the same id.
  take_out_if(owner, [&](const FavoritesSession& current) { return &current == session.get(); });
}

std::string write_favorites_status(const FavoritesStatus& status) {
  // Indexed by the numeric value of FavoritesPhase, so the order must follow the enum.
  static constexpr std::array<std::string_view, 7> kPhases = {"idle",     "waiting", "pairing", "transferring",
                                                              "received", "sent",    "failed"};
  json::Writer out;
  out.raw(R"({"phase":)");
  out.string(kPhases[static_cast<std::size_t>(status.phase)]);
  if (status.phase == FavoritesPhase::Pairing) {
    out.raw(R"(,"code":)");
    out.string(status.code);
  } else if (status.phase == FavoritesPhase::Failed) {
    out.raw(R"(,"reason":)");
    out.string(status.reason);
  }
  out.raw('}');
  return out.take();
}

void set_favorites_status(FavoritesSession& session, FavoritesStatus status) {
  if (auto current = session.status.lock()) **current = std::move(status);
}

FavoritesStatus read_favorites_status(Owner& owner, std::string_view id) {
  const auto session = find_favorites_session(owner, id);
  if (!session) return {FavoritesPhase::Idle, {}, {}};
  auto status = session->status.lock();
  if (!status) return {FavoritesPhase::Idle, {}, {}};
  return **status;
}

Result<void> approve_favorites_code(Owner& owner, std::string_view id, std::string_view code) {
  const auto session = find_favorites_session(owner, id);
  if (!session) return fail("favorites-disconnected");
  auto status = session->status.lock();
  if (!status) return std::unexpected(status.error());
  if ((*status)->phase != FavoritesPhase::Pairing || (*status)->code != code) return fail("favorites-disconnected");
  // Stored while the status lock is held, so phase and code cannot change between check and
  // approval.
  session->approved.store(true);
  return {};
}

std::optional<std::string> take_received_favorites(Owner& owner, std::string_view id) {
  const auto session = find_favorites_session(owner, id);
  if (!session) return std::nullopt;
  {
    auto status = session->status.lock();
    if (!status || (*status)->phase != FavoritesPhase::Received) return std::nullopt;
  }
  auto received = session->received.lock();
  if (!received) return std::nullopt;
  // Leaves nullopt behind, so the favourites are handed out once; a second call gets nothing
  // although the phase is still Received.
  return std::exchange(**received, std::nullopt);
}

}  // namespace zorvex::sharing::favorites
