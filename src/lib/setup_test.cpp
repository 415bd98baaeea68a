#include "lib/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "lib/command_table.h"
#include "lib/native_state.h"
#include "sharing/share_links/incoming_links.h"
#include "shell/fake_app.h"

namespace zorvex {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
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

TEST(Setup, RegistersTheStateAndKeepsTheLaunchLink) {
  const fs::path home = fs::temp_directory_path() / ("zorvex-setup-" + std::to_string(::getpid()));
  fs::create_directories(home / "run");
  ScopedEnvironment environment;
  environment.set("HOME", home.c_str());
  environment.set("XDG_RUNTIME_DIR", (home / "run").c_str());
  shell::testing::FakeApp app;
  ASSERT_TRUE(setup_application(app, {{"zorvex", "zorv://watch?c=9"}, std::nullopt}).has_value());
  EXPECT_NE(app.try_state<NativeState>(), nullptr);
  shell::testing::RecordedCall take("main", "take_incoming_link");
  dispatch_command(app, take.call);
  EXPECT_EQ(take.replies->at(0).text, "\"zorv://watch?c=9\"");
  EXPECT_TRUE(fs::exists(home / "run" / "ZorvexLinkInbox.sock"));  // the inbox listens
  EXPECT_EQ(app.browsing_data_cleared.load(), 1);
  fs::remove_all(home);
}

TEST(Setup, WithoutAnApplicationDataDirectoryNothingIsRegistered) {
  ScopedEnvironment environment;
  environment.set("HOME", nullptr);
  environment.set("XDG_CONFIG_HOME", nullptr);
  environment.set("XDG_DATA_HOME", nullptr);
  shell::testing::FakeApp app;
  const auto result = setup_application(app, {{"zorvex"}, std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "app-data-dir-unavailable");
  EXPECT_EQ(app.try_state<NativeState>(), nullptr);
  EXPECT_EQ(app.try_state<share_links::IncomingLinks>(), nullptr);
}

}  // namespace
}  // namespace zorvex
