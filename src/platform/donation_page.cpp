#include "platform/donation_page.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <utility>

#include "common/settings.h"

namespace zorvex::platform {

std::optional<std::string_view> donation_page(std::string_view target) {
  for (const auto& [name, address] : settings::kDonationPages) {
    if (name == target) return address;
  }
  return std::nullopt;
}

Result<void> open_in_browser(std::string_view address, std::chrono::milliseconds wait) {
  // Never an option or a local file: the launcher gets one https address as its one argument.
  if (!address.starts_with("https://")) return fail("donation-browser-unavailable", "not an https address");
  std::string launcher = "xdg-open";
  std::string page(address);
  std::array<char*, 3> arguments{launcher.data(), page.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, launcher.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) {
    return fail("donation-browser-unavailable", "xdg-open cannot be started");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail("donation-browser-unavailable", "xdg-open failed");
    }
    if (ended < 0) return fail("donation-browser-unavailable", "xdg-open was lost");
    if (std::chrono::steady_clock::now() >= deadline) {
      // Some launchers stay with the browser they started: it opened, and it is reaped later.
      std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorvex::platform
