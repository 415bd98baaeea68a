/*
 * Turns the update flag on the command line into a bounded wait: the id is parsed first, then a
 * pidfd for it is polled with the limit as timeout.
 */
#include "platform/replaced_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>

namespace zorvex::platform {

std::optional<std::uint32_t> replaced_process_id(std::span<const std::string_view> arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != "--zorv-after-update") continue;
    if (i + 1 >= arguments.size()) return std::nullopt;
    std::string_view text = arguments[i + 1];
    // from_chars accepts no plus sign, so one is dropped here; "++1" still fails the digit check
    // below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // For "12ab" parsing stops after 12, short of the end; 4294967296 gives a range error.
    if (error != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

void wait_for_replaced_process(std::span<const std::string_view> arguments, std::chrono::milliseconds limit) {
  const auto id = replaced_process_id(arguments);
  if (!id) return;
  // A pidfd becomes readable when the process ends, whoever its parent is.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(*id), 0);
  // Ids above 2147483647 turn negative as pid_t, which pidfd_open rejects, so they end here too.
  if (fd < 0) return;
  pollfd ended{static_cast<int>(fd), POLLIN, 0};
  ::poll(&ended, 1, static_cast<int>(limit.count()));
  ::close(static_cast<int>(fd));
}

}  // namespace zorvex::platform
