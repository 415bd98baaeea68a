#include "playback/native_live.h"

namespace zorvex::playback {

boost::asio::awaitable<void> shutdown_native_live(NativeLive& live) {
  live.closed.exchange(true);
  std::optional<LiveSession> session;
  {
    std::lock_guard lock(live.mutex);
    session = std::exchange(live.slot, std::nullopt);
  }
  // A session owns no relay until the live commands start one; dropping it ends it.
  co_return;
}

std::optional<std::string> current_relay_address(NativeLive& live) {
  std::lock_guard lock(live.mutex);
  if (!live.slot) return std::nullopt;
  return live.slot->relay_address;
}

}  // namespace zorvex::playback
