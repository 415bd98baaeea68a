#include "platform/update_owner.h"

#include <spawn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

namespace zorvex::platform {
namespace {

std::mutex g_restart_mutex;  // guards g_restart_requested
std::optional<std::chrono::steady_clock::time_point> g_restart_requested;

}  // namespace

void mark_restart_requested() {
  std::lock_guard lock(g_restart_mutex);
  g_restart_requested = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> take_restart_request() {
  std::lock_guard lock(g_restart_mutex);
  return std::exchange(g_restart_requested, std::nullopt);
}

void restart_after_update() {
  const auto requested = take_restart_request();
  if (!requested || std::chrono::steady_clock::now() - *requested > std::chrono::seconds(120)) return;
  char program[] = "/proc/self/exe";
  char flag[] = "--zorv-after-update";
  std::string pid = std::to_string(::getpid());
  char* arguments[] = {program, flag, pid.data(), nullptr};
  pid_t child = 0;
  ::posix_spawn(&child, program, nullptr, nullptr, arguments, environ);  // failure: no restart
}

}  // namespace zorvex::platform
