/*
 * Turns the process's arguments and environment into a running shell and its exit status. The
 * arguments are checked first, so a bad port ends the process with 2; a share link may then go to
 * an instance that is already running, which ends this one with 0. Only after that does the
 * process wait for the one it replaces, start its milestones and build the context. The shell then
 * runs with hooks that carry the launch environment gathered here.
 */
#include "lib/run.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/stack_thread.h"
#include "lib/command_table.h"
#include "lib/setup.h"
#include "lib/window_events.h"
#include "platform/startup_milestones.h"
#include "platform/replaced_process.h"
#include "platform/update_owner.h"
#include "sharing/share_links/link_inbox.h"
#include "sharing/share_links/share_link.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kFatalExit = 101;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars skips no blanks and, for an unsigned target, accepts no minus sign, so "-1" and an
  // empty text fail at once. "12ab" parses as 12 but stops at the "a", which the end check
  // catches; 65536 parses cleanly and fails only the range check.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The context is built once, on a thread of its own with an 8 MiB stack, and joined.
std::optional<shell::AppContext> build_context() {
  std::optional<shell::AppContext> context;
  try {
    // The lambda writes into the local above by reference, which is sound only because the thread
    // is joined before this call returns.
    auto started = run_on_thread_with_stack(kContextStackBytes, "zorv-generate-context",
                                            [&] { context = shell::build_application_context(); });
    // A thread that cannot start comes back as an error value, while an exception that gets here
    // goes to the catch below. Both become nullopt, which run_application turns into kFatalExit.
    if (!started) {
      std::cerr << "unable to create thread with 8MiB stack: " << started.error().context << '\n';
      return std::nullopt;
    }
  } catch (const std::exception& error) {
    std::cerr << "the generated application context panicked during creation: " << error.what()
              << '\n';
    return std::nullopt;
  }
  return context;
}

}  // namespace

Result<LaunchArguments> parse_launch_arguments(std::span<const std::string_view> arguments) {
  LaunchArguments launch;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--serve") {
      launch.serve = true;
    } else if (argument == "--port") {
      // The bound is tested before the next argument is read, so a trailing --port gives the same
      // error as a malformed number. If --port is repeated, the last one wins.
      const auto port = i + 1 < arguments.size() ? parse_port(arguments[i + 1]) : std::nullopt;
      if (!port) return fail("launch-argument-invalid", "--port needs a number from 0 to 65535");
      launch.port = *port;
      // Steps over the number, so the loop does not look at it as an argument of its own.
      ++i;
    }
    // Other arguments (launch links, update flags) belong to the start-up steps that read them.
  }
  return launch;
}

namespace {

// A second start that carries a share link hands it to the running instance; true when that
// instance took it, so this process ends without a window.
bool handed_off(std::span<const std::string_view> process_arguments, const std::optional<std::string>& data_dir) {
  const auto link = sharing::share_links::find_link_argument(process_arguments);
  // Without a link, or without a socket path further down, the answer is false and the start goes
  // on as usual.
  if (!link) return false;
  const auto socket = sharing::share_links::inbox_socket_path(
      sharing::share_links::link_inbox_class_name(data_dir), [](const char* name) { return std::getenv(name); });
  return socket && sharing::share_links::hand_off_link(*socket, *link);
}

}  // namespace

int run_application(int argc, char** argv) {
  const std::vector<std::string_view> process_arguments(argv, argv + argc);
  // With argc 0 the list is empty and an offset of 1 would be out of range, so nothing is skipped
  // then.
  const std::span<const std::string_view> arguments =
      std::span(process_arguments).subspan(process_arguments.empty() ? 0 : 1);
  const auto launch = parse_launch_arguments(arguments);
  if (!launch) {
    std::cerr << "zorvex: " << launch.error().context << '\n';
    return 2;
  }
  // The arguments are copied into owned strings; data_dir stays nullopt unless the variable is
  // set.
  LaunchEnvironment environment{{process_arguments.begin(), process_arguments.end()}, std::nullopt};
  if (const char* data_dir = std::getenv("VYT_DATA_DIR")) environment.data_dir = data_dir;
  if (handed_off(process_arguments, environment.data_dir)) return 0;
  platform::wait_for_replaced_process(process_arguments);

  platform::create_startup_milestones();
  platform::record_startup_milestone(platform::NativeMilestone::RunEntry);
  const auto context = build_context();
  if (!context) return kFatalExit;

  shell::LaunchOptions options;
  options.backend = launch->serve ? shell::LaunchOptions::Backend::Bridge
                                  : shell::LaunchOptions::Backend::Desktop;
  // The default applies only when --port was absent; an explicit 0 is a value and reaches the
  // shell as 0.
  options.port = launch->port.value_or(shell::kDefaultBridgePort);
  options.on_address = [](const std::string& address) {
    // endl flushes, so a program reading this output through a pipe sees the address at once.
    std::cout << address << std::endl;
  };
  shell::ShellHooks hooks;
  // The program's own shell plugins, set up in this order before the setup hook.
  hooks.plugins.push_back({"app-update", [](shell::App& app) -> Result<void> {
                             app.manage(std::make_shared<platform::UpdateOwner>());  // first wins
                             return {};
                           }});
  hooks.plugins.push_back({"viewing", nullptr});
  hooks.setup = [environment](shell::App& app) { return setup_application(app, environment); };
  hooks.window_event = &on_window_event;
  hooks.command = &guard_command_origin;
  const auto exit_code = shell::run_shell(*context, std::move(hooks), options);
  if (!exit_code) {
    std::cerr << "Zorvex could not initialize its native application runtime: "
              << exit_code.error().code << ' ' << exit_code.error().context << '\n';
    return kFatalExit;
  }
  return *exit_code;
}

}  // namespace zorvex
