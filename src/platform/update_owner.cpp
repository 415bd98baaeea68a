#include "platform/update_owner.h"

#include <mutex>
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

}  // namespace zorvex::platform
