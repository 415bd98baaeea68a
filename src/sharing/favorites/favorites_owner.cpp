#include "sharing/favorites/favorites_owner.h"

#include <algorithm>
#include <cctype>

namespace zorvex::sharing::favorites {
namespace {

template <class Matches>
void take_out_if(Owner& owner, Matches matches) {
  auto slot = owner.slot.lock();
  if (!slot || !**slot || !matches(***slot)) return;
  (**slot)->canceled.store(true);
  (*slot)->reset();
}

}  // namespace

bool valid_favorites_session_id(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

Result<std::shared_ptr<FavoritesSession>> claim_favorites_session(Owner& owner, std::string_view id) {
  if (!valid_favorites_session_id(id)) return fail("favorites-network-unavailable");
  auto slot = owner.slot.lock();
  if (!slot) return fail("favorites-network-unavailable");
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
  take_out_if(owner, [&](const FavoritesSession& session) { return !id || session.id == *id; });
}

void release_favorites_session(Owner& owner, const std::shared_ptr<FavoritesSession>& session) {
  take_out_if(owner, [&](const FavoritesSession& current) { return &current == session.get(); });
}

}  // namespace zorvex::sharing::favorites
