#include "lib/setup.h"

#include <cstdlib>

#include "commands/storage/storage_startup_job.h"
#include "lib/native_state.h"
#include "lib/startup_milestones.h"
#include "platform/replaced_program.h"
#include "platform/windows_speech.h"
#include "sharing/share_links/incoming_links.h"
#include "sharing/share_links/link_inbox.h"
#include "sharing/share_links/share_link.h"
#include "sharing/share_links/url_protocol.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

// Keeps the single-instance inbox for the life of the application.
struct LinkInboxHolder {
  std::unique_ptr<share_links::LinkInbox> inbox;
};

void start_link_inbox(shell::App& app, const LaunchEnvironment& launch,
                      std::shared_ptr<share_links::IncomingLinks> links) {
  const std::string class_name = share_links::link_inbox_class_name(launch.data_dir);
  const auto socket = share_links::inbox_socket_path(class_name, [](const char* name) { return std::getenv(name); });
  if (!socket) return;  // no private place for it: the program runs without an inbox
  auto handle = app.handle();
  auto inbox = share_links::LinkInbox::start(*socket, [handle, links](std::string link) {
    links->store(std::move(link));
    handle->present_main_window();
    handle->emit("incoming-link", "null");  // the page then asks with take_incoming_link
    return true;
  });
  if (inbox) app.manage(std::make_shared<LinkInboxHolder>(LinkInboxHolder{std::move(inbox)}));
}

// The storage steps: where the data lives (with the root-selection milestones), then the one
// background start-up job that prepares it. Setup never waits for storage.
Result<void> start_storage(shell::App& app, const std::filesystem::path& app_data,
                           const LaunchEnvironment& launch) {
  app.manage(std::make_shared<storage_commands::StorageStartupGate>());
  storage_commands::select_storage_root(app, app_data, launch.data_dir);
  return storage_commands::start_storage_startup(app);
}

}  // namespace

Result<void> setup_application(shell::App& app, const LaunchEnvironment& launch) {
  record_startup_milestone(NativeMilestone::SetupEntry);
  // Without a per-user application-data directory the program cannot keep anything: the start
  // ends here, before anything is registered.
  const auto paths = timed_root_step(RootMilestone::AppDataDirStarted, RootMilestone::AppDataDirFinished,
                                     [&] { return app.paths(); });
  if (!paths) return std::unexpected(paths.error());
  app.manage(std::make_shared<NativeState>());
  app.manage(std::make_shared<platform::WindowsSpeech>());
  record_startup_milestone(NativeMilestone::StateManaged);
  if (auto started = start_storage(app, paths->app_local_data, launch); !started) {
    return std::unexpected(started.error());
  }
  app.manage(std::make_shared<share_links::IncomingLinks>());
  auto links = app.try_state<share_links::IncomingLinks>();
  const std::vector<std::string_view> arguments(launch.arguments.begin(), launch.arguments.end());
  if (auto link = share_links::find_link_argument(arguments)) links->store(std::move(*link));
  const auto program = platform::running_program();
  if (share_links::should_register_url_protocol(program, launch.data_dir.has_value())) {
    // A failure leaves links unregistered and nothing else; the start goes on.
    [[maybe_unused]] const auto registered = share_links::register_url_protocol(
        program, paths->app_local_data.parent_path(), paths->app_data.parent_path());
  }
  start_link_inbox(app, launch, links);
  app.clear_browsing_data();
  platform::remove_replaced_program(program);
  record_startup_milestone(NativeMilestone::SetupFinished);
  return {};
}

}  // namespace zorvex
