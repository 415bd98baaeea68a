/*
 * Runs setup_application against a fake shell and checks what it registers, where the stores point
 * and how it ends without an application-data directory. Setup reads real environment variables
 * and starts background work, so the tests in which it succeeds use a scratch home and call
 * finish_background_work before deleting it. ScopedEnvironment is declared first in each test, so
 * the old variables come back last, after the fake application is gone.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "lib/command_table.h"
#include "catalog/local_favorites.h"
#include "commands/catalog/catalog_network.h"
#include "commands/storage/storage_startup_job.h"
#include "database/backup_owner.h"
#include "discovery/discovery_unavailable.h"
#include "guide/listed_channels_cache.h"
#include "guide/native_guide/native_guides.h"
#include "commands/frame/native_state.h"
#include "platform/diagnostic_events_store.h"
#include "platform/playback_trace_store.h"
#include "playback/native_live.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "sharing/share_links/incoming_links.h"
#include "shell/await_in_test.h"
#include "shell/fake_app.h"

namespace zorvex {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because the pointer from getenv may
    // not survive setenv or unsetenv. A variable that was unset is saved as nullopt, so it can be
    // unset again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Undoing in reverse matters when one name is set several times. The logo test sets its
    // variable to null, "" and an address, which saves the original, nullopt and ""; going
    // backwards restores "", then unset, then the original. Going forwards would leave "" behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Setup starts the storage start-up job and the background owners, which write into the data
// directory; the test lets them finish before it removes the directory.
void finish_background_work(shell::App& app) {
  // Storage start-up is awaited first, then the backup owner is stopped if setup got as far as
  // registering one.
  testing::await_in_test(command_frame::ensure_storage_started(app));
  if (const auto owner = app.try_state<database::BackupOwner>()) owner->stop();
}

void remove_scratch(const fs::path& home) {
  std::error_code ignored;  // a detached sweep may still be looking at the directory
  // The error_code overload reports a failed removal through its argument instead of throwing, so
  // leftovers do not fail a test.
  fs::remove_all(home, ignored);
}

// A scratch home named for the test, with a private runtime directory, as HOME and XDG_RUNTIME_DIR.
fs::path scratch_home(ScopedEnvironment& environment, const std::string& name) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(home / "run");
  environment.set("HOME", home.c_str());
  environment.set("XDG_RUNTIME_DIR", (home / "run").c_str());
  return home;
}

TEST(Setup, RegistersTheStateAndKeepsTheLaunchLink) {
  ScopedEnvironment environment;
  const fs::path home = scratch_home(environment, "zorvex-setup");
  shell::testing::FakeApp app;
  // The link travels as a process argument, as on a real start: setup finds it and stores it in
  // IncomingLinks, where the command dispatched below picks it up.
  ASSERT_TRUE(setup_application(app, {{"zorvex", "zorv://watch?c=9"}, std::nullopt}).has_value());
  EXPECT_NE(app.try_state<command_frame::NativeState>(), nullptr);
  shell::testing::RecordedCall take("main", "take_incoming_link");
  dispatch_command(app, take.call);
  // The reply is JSON text, so the expected link carries its own quotation marks.
  EXPECT_EQ(take.replies->at(0).text, "\"zorv://watch?c=9\"");
  EXPECT_TRUE(fs::exists(home / "run" / "ZorvexLinkInbox.sock"));  // the inbox listens
  EXPECT_EQ(app.browsing_data_cleared.load(), 1);
  finish_background_work(app);
  remove_scratch(home);
}

// The four JSON documents follow an absolute VYT_DATA_DIR; a relative one is ignored for them.
TEST(Setup, RegistersEveryOwnerAndPlacesTheStoresInTheStoreDirectory) {
  ScopedEnvironment environment;
  const fs::path home = scratch_home(environment, "zorvex-setup-stores");
  // Without this variable the application-data directory falls back to .config under HOME, which
  // is what app_data spells out.
  environment.set("XDG_CONFIG_HOME", nullptr);
  const fs::path app_data = home / ".config" / "com.vyt.tv";
  // An absolute directory is used as it stands; "relative/dir" fails the is_absolute check in
  // store_directory, so the stores land in app_data.
  for (const auto& [data_dir, expected] : std::vector<std::pair<std::string, fs::path>>{
           {(home / "chosen").string(), home / "chosen"}, {"relative/dir", app_data}}) {
    // A fresh application for each case keeps the owners registered by the previous one from
    // answering the lookups.
    shell::testing::FakeApp app;
    ASSERT_TRUE(setup_application(app, {{"zorvex"}, data_dir}).has_value()) << data_dir;
    EXPECT_EQ(**app.try_state<platform::diagnostics::Store>()->lock(), expected / "diagnostic-events.json");
    EXPECT_EQ(app.try_state<platform::playback_trace::Store>()->path(), expected / "playback-diagnostics.json");
    EXPECT_EQ(app.try_state<discovery::DiscoveryUnavailableStore>()->path(),
              expected / "discovery-unavailable-v1.json");
    EXPECT_EQ(app.try_state<catalog::local_favorites::Store>()->path(), expected / "local-favorites-v1.json");
    EXPECT_NE(app.try_state<playback::NativeLive>(), nullptr);
    EXPECT_NE(app.try_state<sharing::casting::CastingManager>(), nullptr);
    EXPECT_NE(app.try_state<sharing::lan::LanManager>(), nullptr);
    EXPECT_NE(app.try_state<sharing::nearby_download::NearbyOwner>(), nullptr);
    EXPECT_NE(app.try_state<sharing::favorites::Owner>(), nullptr);
    EXPECT_NE(app.try_state<guide::NativeGuides>(), nullptr);
    EXPECT_NE(app.try_state<guide::ListedChannelsCache>(), nullptr);
    EXPECT_FALSE(fs::exists(expected / "diagnostic-events.json"));  // nothing is read or written yet
    finish_background_work(app);
  }
  remove_scratch(home);
}

// The logo list is the public database's unless the end-to-end tests' variable names another.
TEST(Setup, TheLogoListIsTheBuiltInOneUnlessTheTestVariableNamesAnother) {
  ScopedEnvironment environment;
  const fs::path home = scratch_home(environment, "zorvex-setup-logos");
  // A null entry unsets the variable and "" sets it to nothing. Setup treats both alike and
  // registers no network of its own, so only the third case replaces the address.
  for (const auto& [variable, expected] : std::vector<std::pair<const char*, std::string>>{
           {nullptr, "https://iptv-org.github.io/api/logos.json"},
           {"", "https://iptv-org.github.io/api/logos.json"},
           {"https://127.0.0.1/api/logos.json", "https://127.0.0.1/api/logos.json"}}) {
    environment.set("VYT_TEST_CHANNEL_LOGO_LIST", variable);
    shell::testing::FakeApp app;
    ASSERT_TRUE(setup_application(app, {{"zorvex"}, (home / "data").string()}).has_value());
    // The lookup goes through catalog_network rather than try_state, because in the first two
    // cases setup has registered no network and the built-in address must still come back.
    EXPECT_EQ(catalog_commands::catalog_network(app)->logo_list_address, expected) << (variable ? variable : "unset");
    finish_background_work(app);
  }
  remove_scratch(home);
}

TEST(Setup, WithoutAnApplicationDataDirectoryNothingIsRegistered) {
  ScopedEnvironment environment;
  // HOME and both XDG directories have to go, so that no base is left from which app.paths() could
  // form a directory.
  environment.set("HOME", nullptr);
  environment.set("XDG_CONFIG_HOME", nullptr);
  environment.set("XDG_DATA_HOME", nullptr);
  shell::testing::FakeApp app;
  const auto result = setup_application(app, {{"zorvex"}, std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "app-data-dir-unavailable");
  // Setup registers NativeState midway and IncomingLinks near its end, and both must be absent. As
  // the failure comes before the storage job is started, there is no background work to finish
  // here.
  EXPECT_EQ(app.try_state<command_frame::NativeState>(), nullptr);
  EXPECT_EQ(app.try_state<sharing::share_links::IncomingLinks>(), nullptr);
}

}  // namespace
}  // namespace zorvex
