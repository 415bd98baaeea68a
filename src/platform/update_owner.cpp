/*
 * Carries a restart request through to the end of the program and launches the installed program
 * file. mark_restart_requested stores a steady-clock instant under the mutex; restart_after_update
 * takes it out later and stops there when it is missing or too old. Otherwise the command line
 * read from /proc is reduced by restart_arguments and passed, behind the program path, to
 * posix_spawn.
 */
#include "platform/update_owner.h"

#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "platform/replaced_program.h"
#include "platform/update_install.h"

namespace zorvex::platform {
namespace {

std::mutex g_restart_mutex;  // guards g_restart_requested
std::optional<std::chrono::steady_clock::time_point> g_restart_requested;

// Each argument ends with a NUL in this file, so "a\0b\0" gives {"a", "b"} and an empty argument
// stays as an empty string. An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

}  // namespace

void mark_restart_requested() {
  std::lock_guard lock(g_restart_mutex);
  g_restart_requested = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> take_restart_request() {
  std::lock_guard lock(g_restart_mutex);
  return std::exchange(g_restart_requested, std::nullopt);
}

std::vector<std::string> restart_arguments(std::span<const std::string> current, int pid) {
  std::vector<std::string> arguments;
  // Entry 0 is the program itself; restart_after_update puts the new path there.
  for (std::size_t i = 1; i < current.size(); ++i) {
    if (current[i] == "--serve") {
      arguments.push_back(current[i]);
    } else if (current[i] == "--port" && i + 1 < current.size()) {
      arguments.push_back(current[i]);
      // The increment consumes the value, so it is not examined as a flag; a final "--port"
      // without a value is dropped.
      arguments.push_back(current[++i]);
    }
  }
  arguments.push_back("--zorv-after-update");
  arguments.push_back(std::to_string(pid));
  return arguments;
}

void restart_after_update() {
  const auto requested = take_restart_request();
  if (!requested || std::chrono::steady_clock::now() - *requested > std::chrono::seconds(120)) return;
  const auto running = running_program();
  if (running.empty()) return;
  const std::string program = (running.parent_path() / kInstalledProgramName).string();
  std::vector<std::string> arguments = restart_arguments(own_arguments(), ::getpid());
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  // These pointers borrow the strings' buffers, so `arguments` must stay unchanged until the
  // spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);  // failure: no restart
}

}  // namespace zorvex::platform
