#include "lib/setup.h"

#include <cstdlib>
#include <filesystem>

#include "catalog/local_favorites.h"
#include "commands/catalog/catalog_network.h"
#include "discovery/discovery_unavailable.h"
#include "common/settings.h"
#include "discovery/test_reroute.h"
#include "guide/listed_channels_cache.h"
#include "guide/native_guide/native_guides.h"
#include "database/backup_owner.h"
#include "database/storage_timings.h"
#include "commands/storage/storage_startup_job.h"
#include "commands/frame/native_state.h"
#include "platform/startup_milestones.h"
#include "platform/diagnostic_events_store.h"
#include "platform/playback_trace_store.h"
#include "platform/replaced_program.h"
#include "platform/speech_pocketsphinx.h"
#include "platform/speech_recognition.h"
#include "playback/native_live.h"
#include "sharing/casting/cast_sessions.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/casting/chromecast_client.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "sharing/share_links/incoming_links.h"
#include "sharing/share_links/link_inbox.h"
#include "sharing/share_links/share_link.h"
#include "sharing/share_links/url_protocol.h"
#include "archives/archive_download_transfer/download_sweep.h"
#include "commands/accounts/account_playback_commands.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

using command_frame::NativeState;
using platform::NativeMilestone;
using platform::record_startup_milestone;
using platform::RootMilestone;

// Keeps the single-instance inbox for the life of the application.
struct LinkInboxHolder {
  std::unique_ptr<sharing::share_links::LinkInbox> inbox;
};

void start_link_inbox(shell::App& app, const LaunchEnvironment& launch,
                      std::shared_ptr<sharing::share_links::IncomingLinks> links) {
  const std::string class_name = sharing::share_links::link_inbox_class_name(launch.data_dir);
  const auto socket = sharing::share_links::inbox_socket_path(class_name, [](const char* name) { return std::getenv(name); });
  if (!socket) return;  // no private place for it: the program runs without an inbox
  auto handle = app.handle();
  auto inbox = sharing::share_links::LinkInbox::start(*socket, [handle, links](std::string link) {
    links->store(std::move(link));
    handle->present_main_window();
    handle->emit("incoming-link", "null");  // the page then asks with take_incoming_link
    return true;
  });
  if (inbox) app.manage(std::make_shared<LinkInboxHolder>(LinkInboxHolder{std::move(inbox)}));
}

// End-to-end tests only: VYT_TEST_RELAY_UPSTREAM_PORT makes every host name of a native live
// source resolve to one public address and sends the checked connection to that loopback port,
// so a relay can serve a stream the test makes. Only whoever starts the process can set it; the
// relays' address checks run unchanged.
std::shared_ptr<playback::NativeLive> make_native_live() {
  auto live = std::make_shared<playback::NativeLive>();
  if (auto reroute = discovery::test_reroute("VYT_TEST_RELAY_UPSTREAM_PORT")) live->network = reroute->access();
  return live;
}

// The same test variable reroutes the LAN share server's relay, whose upstream checks also run
// unchanged.
std::shared_ptr<sharing::lan::LanManager> make_lan_manager() {
  auto lan = std::make_shared<sharing::lan::LanManager>();
  if (auto reroute = discovery::test_reroute("VYT_TEST_RELAY_UPSTREAM_PORT")) lan->upstream_network = reroute->access();
  return lan;
}

// End-to-end tests only: VYT_TEST_CHANNEL_LOGO_LIST replaces the address of the public logo list,
// so a test's pages never make the core ask the real service. The logo fetch policy applies to it
// unchanged (a loopback address is refused before any connection).
void manage_test_catalog_network(shell::App& app) {
  const char* address = std::getenv("VYT_TEST_CHANNEL_LOGO_LIST");
  if (address == nullptr || *address == '\0') return;
  auto network = std::make_shared<catalog_commands::CatalogNetwork>();
  network->logo_list_address = address;
  app.manage(std::move(network));
}

// The four JSON documents live in VYT_DATA_DIR when it holds an absolute path, otherwise in
// the per-user application-data directory; the database's own root is chosen apart from this.
std::filesystem::path store_directory(const LaunchEnvironment& launch, const shell::AppPaths& paths) {
  if (launch.data_dir) {
    std::filesystem::path chosen(*launch.data_dir);
    if (chosen.is_absolute()) return chosen;
  }
  return paths.app_data;
}

// The stores of the data directory, in the order later start-up steps rely on.
void manage_stores(shell::App& app, const std::filesystem::path& directory) {
  app.manage(std::make_shared<platform::diagnostics::Store>(directory / platform::diagnostics::kDiagnosticEventsFile));
  auto trace = platform::playback_trace::load_playback_trace_store(directory / platform::playback_trace::kTraceFile,
                                                                  app.context().package.version);
  platform::playback_trace::publish_playback_trace_store(trace);  // the first store published stays
  app.manage(trace);
  app.manage(make_native_live());
  app.manage(std::make_shared<discovery::DiscoveryUnavailableStore>(directory));
  app.manage(std::make_shared<catalog::local_favorites::Store>(directory / catalog::local_favorites::kFileName));
  platform::record_root_milestone(RootMilestone::DiagnosticsReady);
}

// Casting: the receiver check of a receiver typed in by address and what cast sessions need of
// the program. End-to-end tests only: VYT_TEST_CAST_MEDIA_PORT resolves every media host of a
// cast (and of its receiver relay) to one public address and connects it to that loopback port.
std::shared_ptr<sharing::casting::CastingManager> make_casting_manager(shell::App& app) {
  auto casting = std::make_shared<sharing::casting::CastingManager>();
  casting->known_receiver_check = [](boost::asio::ip::tcp::endpoint receiver) {
    return sharing::casting::register_known_receiver(receiver.address(), receiver.port());
  };
  auto playback = std::make_shared<sharing::casting::CastPlaybackServices>();
  playback->runtime = &app.runtime();
  playback->receiver_origin = std::string(settings::kCastReceiverOrigin);
  if (auto reroute = discovery::test_reroute("VYT_TEST_CAST_MEDIA_PORT")) playback->network = reroute->access();
  casting->playback = std::move(playback);
  return casting;
}

// The owners that commands and the close sequence look up by type.
void manage_owners(shell::App& app) {
  app.manage(make_casting_manager(app));
  app.manage(make_lan_manager());
  app.manage(std::make_shared<sharing::nearby_download::NearbyOwner>());
  app.manage(std::make_shared<sharing::favorites::Owner>());
  app.manage(guide::new_native_guides());
  app.manage(std::make_shared<guide::ListedChannelsCache>());
  app.manage(std::make_shared<platform::WindowsSpeech>(std::make_shared<platform::PocketSphinxRecognizer>()));
  manage_test_catalog_network(app);
  app.manage(std::make_shared<accounts::AccountPlaybackStop>(account_commands::account_playback_stop()));
}

// The periodic backup of the main database; stopped by the close sequence.
void start_backup_owner(shell::App& app, const std::shared_ptr<NativeState>& state) {
  database::BackupOwnerContext context{
      state->storage, state->closing, [state]() -> Result<std::shared_ptr<void>> {
        auto operation = enter_operation(*state);
        if (!operation) return std::unexpected(operation.error());
        return std::make_shared<shell::OperationGuard>(std::move(*operation));
      }};
  app.manage(std::make_shared<database::BackupOwner>(std::move(context)));
}


}  // namespace

Result<void> setup_application(shell::App& app, const LaunchEnvironment& launch) {
  database::ScopedTiming timing(database::TimingKind::Setup);
  record_startup_milestone(NativeMilestone::SetupEntry);
  // Without a per-user application-data directory the program cannot keep anything: the start
  // ends here, before anything is registered.
  const auto paths = platform::timed_root_step(RootMilestone::AppDataDirStarted, RootMilestone::AppDataDirFinished,
                                     [&] { return app.paths(); });
  if (!paths) return std::unexpected(paths.error());
  manage_stores(app, store_directory(launch, *paths));
  // Where the database lives, with its own milestones; setup goes on even when the choice
  // failed (the start-up job reports it).
  app.manage(std::make_shared<command_frame::StorageStartupGate>());
  storage_commands::select_storage_root(app, paths->app_local_data, launch.data_dir);
  app.manage(std::make_shared<NativeState>());
  manage_owners(app);
  const auto state = app.try_state<NativeState>();
  record_startup_milestone(NativeMilestone::StateManaged);
  // The one background start-up job; setup never waits for storage.
  if (auto started = storage_commands::start_storage_startup(app); !started) return std::unexpected(started.error());
  start_backup_owner(app, state);
  archives::spawn_download_sweep({state->storage, state->closing, state->operations});
  app.manage(std::make_shared<sharing::share_links::IncomingLinks>());
  auto links = app.try_state<sharing::share_links::IncomingLinks>();
  const std::vector<std::string_view> arguments(launch.arguments.begin(), launch.arguments.end());
  if (auto link = sharing::share_links::find_link_argument(arguments)) links->store(std::move(*link));
  const auto program = platform::running_program();
  if (sharing::share_links::should_register_url_protocol(program, launch.data_dir.has_value())) {
    // A failure leaves links unregistered and nothing else; the start goes on.
    [[maybe_unused]] const auto registered = sharing::share_links::register_url_protocol(
        program, paths->app_local_data.parent_path(), paths->app_data.parent_path());
  }
  start_link_inbox(app, launch, links);
  app.clear_browsing_data();
  platform::remove_replaced_program(program);
  record_startup_milestone(NativeMilestone::SetupFinished);
  return {};
}

}  // namespace zorvex
