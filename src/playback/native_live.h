// The native live owner: the one live session whose relay serves the native player, the session
// counter, and the closed flag that the application's shutdown sets. The relays (cast receiver
// relay, account proxy) join the session with the live commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zorvex::playback {

struct LiveSession {
  std::uint64_t id = 0;
  std::string relay_address;  // the loopback address the open handed out
};

struct NativeLive {
  std::mutex mutex;                   // guards slot; held only to take or put the session
  std::optional<LiveSession> slot;
  std::atomic<std::uint64_t> next_session_id{0};
  std::atomic<bool> closed{false};
};

// Closes the owner for good and ends the current session, if any. Never fails; a second call
// finds nothing more to do.
boost::asio::awaitable<void> shutdown_native_live(NativeLive& live);

// A copy of the current session's relay address, or nothing when no session is open. The relay's
// lease is not looked at.
std::optional<std::string> current_relay_address(NativeLive& live);

}  // namespace zorvex::playback
