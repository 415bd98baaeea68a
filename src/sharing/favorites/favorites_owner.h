// The favourites exchange owner: the one exchange session an installation runs at a time. The
// commands claim, find and stop the session; its task watches the cancel flag. The exchange
// protocol itself lives beside the session tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/poisonable.h"

namespace zorvex::sharing::favorites {

enum class FavoritesPhase : std::uint8_t { Idle, Waiting, Pairing, Transferring, Received, Sent, Failed };

// Written as {"phase": ...} plus "code" while pairing and "reason" once failed.
struct FavoritesStatus {
  FavoritesPhase phase = FavoritesPhase::Waiting;
  std::string code;    // Pairing: 8 decimal digits both devices show
  std::string reason;  // Failed: the error code the session ended with
};

std::string write_favorites_status(const FavoritesStatus& status);

struct FavoritesSession {
  std::string id;
  std::atomic<bool> canceled{false};  // raised by the owner to tell the session's task to stop
  std::atomic<bool> approved{false};  // raised when the local user confirmed the pairing code
  Poisonable<FavoritesStatus> status{"favorites-network-unavailable"};
  Poisonable<std::optional<std::string>> received{"favorites-network-unavailable"};
};

class Owner {
 public:
  Poisonable<std::shared_ptr<FavoritesSession>> slot{"favorites-network-unavailable"};
};

// 36 bytes of hexadecimal digits (either case) and "-": the front end's random UUID.
bool valid_favorites_session_id(std::string_view id);

// Errors: "favorites-network-unavailable" (bad id or broken lock), "favorites-session-active".
Result<std::shared_ptr<FavoritesSession>> claim_favorites_session(Owner& owner, std::string_view id);

// The session in the slot when its id matches byte for byte; none otherwise (also on a broken lock).
std::shared_ptr<FavoritesSession> find_favorites_session(Owner& owner, std::string_view id);

// Takes the session out and raises its cancel flag when no id is given or the id matches; a
// broken lock does nothing.
void stop_favorites_session(Owner& owner, std::optional<std::string_view> id);

// As stop_favorites_session, but only for this very session object (a start that failed after
// its claim).
void release_favorites_session(Owner& owner, const std::shared_ptr<FavoritesSession>& session);

// Replaces the session's status; with a broken status lock the value is dropped.
void set_favorites_status(FavoritesSession& session, FavoritesStatus status);

// The status of the session with this id; {"phase":"idle"} when there is none or its lock broke.
FavoritesStatus read_favorites_status(Owner& owner, std::string_view id);

// Confirms the pairing code the devices show. Errors: "favorites-disconnected" (no such
// session, not pairing, another code), "favorites-network-unavailable" (broken status lock).
Result<void> approve_favorites_code(Owner& owner, std::string_view id, std::string_view code);

// Hands the received list over once, only while the session reads "received"; none otherwise.
std::optional<std::string> take_received_favorites(Owner& owner, std::string_view id);

}  // namespace zorvex::sharing::favorites
