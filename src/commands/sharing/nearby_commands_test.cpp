/*
 * Runs the start and share commands by name against a fake application and compares their outcome
 * text. One test relies on the test binary being a development build, which is refused; the other
 * puts a script in place of the desktop's mail helper and reads back the arguments it was given.
 */
#include "commands/sharing/nearby_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::sharing_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;
using zorvex::testing::outcome_on;

// This test program lives in the build tree: it is a development build, which keeps its file.
TEST(NearbyCommands, ADevelopmentBuildSaysSoAndDoesNotHandItsFileOn) {
  FakeApp app;
  app.manage(std::make_shared<command_frame::NativeState>());
  app.manage(std::make_shared<sharing::nearby_download::NearbyOwner>());
  EXPECT_NE(answer_on(app, "app_identity").find(R"("platform":"Linux","architecture":"x86_64","build":"development")"),
            std::string::npos);
  // Both commands reach the same identity check, one inside the coroutine and one on the
  // composer's worker, so the code is the same.
  EXPECT_EQ(outcome_on(app, "nearby_start"), "error: share-app-development");
  EXPECT_EQ(outcome_on(app, "share_app_file", R"({"title":"Zorvex","text":"Zorvex, a free TV app."})"),
            "error: share-app-development");
  // The refusal comes before a share is opened, so no change event may appear.
  EXPECT_TRUE(app.emitted().empty());
}

TEST(NearbyCommands, ShareTextChecksTheMessageThenStartsTheComposer) {
  const auto dir = std::filesystem::temp_directory_path() / ("share-commands-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "xdg-email") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (dir / "record").string() << "'\n";
  chmod((dir / "xdg-email").c_str(), 0755);
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The path is replaced, not extended, so a real helper on the machine cannot be found. The
  // script still runs, as it names its shell by full path and printf is built into the shell.
  setenv("PATH", dir.c_str(), 1);
  FakeApp app;
  EXPECT_EQ(outcome_on(app, "share_text", R"({"title":"  ","text":"x"})"), "error: share-message-invalid");
  // Only the prefix is compared, so the wording for a missing field may change.
  EXPECT_EQ(outcome_on(app, "share_text", R"({"title":"Zorvex"})").rfind("error: ", 0), 0U);
  EXPECT_EQ(outcome_on(app, "share_text", R"({"title":"Zorvex","text":"Get it: https://x.example.org/get"})"),
            R"(ok: {"shown":true})");
  std::ifstream record(dir / "record");
  std::string line;
  std::getline(record, line);
  EXPECT_EQ(line, "--utf8|--subject|Zorvex|--body|Get it: https://x.example.org/get|");
  // With the script gone the search path holds no helper, so a valid message now fails for want of
  // a target.
  std::filesystem::remove(dir / "xdg-email");
  EXPECT_EQ(outcome_on(app, "share_text", R"({"title":"Zorvex","text":"t"})"), "error: share-no-target");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvex::sharing_commands
