/*
 * Drives the platform commands through the command table of a fake application and compares the
 * exact reply text. State is registered with app.manage before the call, standing in for what
 * setup provides. Commands that answer from a job are dispatched through a RecordedCall and
 * awaited, and the others use answer_on, which returns the reply or the error text alike.
 */
#include "commands/platform/platform_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/frame/native_state.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "lib/command_table_test_support.h"
#include "platform/update_owner.h"
#include "shell/page_surface.h"

namespace zorvex::platform_commands {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;
using zorvex::testing::answer_on;

// Keeps its own handle on the owner, so the flag can be read after the command has answered. The
// restart mark is process-wide and not part of the fake application, hence the clearing before it
// is used.
TEST(PlatformCommands, UpdateCancelSetsTheOwnersFlagAndRestartIsRecorded) {
  FakeApp app;
  auto owner = std::make_shared<platform::UpdateOwner>();
  app.manage(owner);
  EXPECT_EQ(answer_on(app, "update_cancel"), "null");
  EXPECT_TRUE(owner->download_cancel.load());

  platform::take_restart_request();  // start clean
  EXPECT_EQ(answer_on(app, "update_restart"), "null");
  EXPECT_TRUE(platform::take_restart_request().has_value());
  EXPECT_FALSE(platform::take_restart_request().has_value());  // consumed
}

// Without a page surface (the browser bridge) opening a page is unavailable, the rest answer as
// for an absent page, and the arguments are read as four separate members.
TEST(PlatformCommands, WebPageWithoutAChildPage) {
  FakeApp app;
  // The plain http address without a rect gives "web-page-invalid" although no surface exists,
  // which pins that requests are judged before the surface is looked up. The second and third
  // cases show that null and left-out members are both accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"open","url":"https://station.example/","rect":[0,0,640,360]})", "web-page-unavailable"},
      {R"({"action":"status","url":null,"rect":null})", R"({"open":false,"schemaVersion":1})"},
      {R"({"action":"hide"})", R"({"schemaVersion":1,"shown":false})"},
      {R"({"action":"open","url":"http://station.example/"})", "web-page-invalid"},
      {R"({"action":"place","rect":{"x":1}})",
       "invalid args `rect` for command `web_page`: invalid type: map, expected an array of length 4"},
      {R"({"action":"place","rect":[1,2,3]})",
       "invalid args `rect` for command `web_page`: invalid length 3, expected an array of length 4"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(answer_on(app, "web_page", args), expected) << args;
}

// A shell that offers a page surface: the command drives the surface it registered.
TEST(PlatformCommands, WebPageDrivesTheShellsPageSurface) {
  // A minimal surface that remembers whether a page is open and where it was placed. Its status
  // calls back at once, so the normally delayed answer is there when answer_on looks for it.
  struct Surface final : shell::PageSurface {
    bool page = false;
    shell::PageRect at;
    bool exists() override { return page; }
    Result<void> open(const std::string&, const shell::PageRect& rect, const std::vector<shell::PageScript>&,
                      const std::string&) override {
      page = true;
      at = rect;
      return {};
    }
    Result<void> place(const shell::PageRect&) override { return {}; }
    void focus() override {}
    void set_visible(bool) override {}
    Result<void> run_script(std::string_view) override { return {}; }
    void close() override { page = false; }
    void status(std::move_only_function<void(shell::PageStatus)> done) override {
      done({"https://station.example/live", "Channel 7"});
    }
  };
  FakeApp app;
  auto surface = std::make_shared<Surface>();
  // The command finds the surface through this slot, so it has to be managed before the first
  // call.
  app.manage(std::make_shared<shell::PageSurfaceSlot>(shell::PageSurfaceSlot{surface}));
  EXPECT_EQ(answer_on(app, "web_page", R"({"action":"open","url":"https://station.example/","rect":[10.4,20,640,360]})"),
            R"({"opened":true,"schemaVersion":1})");
  // The surface works in whole units: the left edge of 10.4 arrives as 10.
  EXPECT_EQ((std::array{surface->at.x, surface->at.y, surface->at.width, surface->at.height}),
            (std::array<std::int32_t, 4>{10, 20, 640, 360}));
  // The address is the one the surface reports, ending in /live, and not the one given to open.
  EXPECT_EQ(answer_on(app, "web_page", R"({"action":"status"})"),
            R"({"open":true,"schemaVersion":1,"title":"Channel 7","url":"https://station.example/live"})");
  EXPECT_EQ(answer_on(app, "web_page", R"({"action":"close"})"), R"({"closed":true,"schemaVersion":1})");
  EXPECT_FALSE(surface->page);
}

TEST(PlatformCommands, RendererRecoveryAnswersFromATask) {
  FakeApp app;
  RecordedCall recovery("main", "renderer_recovery_bootstrap");
  // Dispatching does not produce the reply itself: it comes from another thread, so the test must
  // wait before it reads `replies`.
  dispatch_command(app, recovery.call);
  ASSERT_TRUE(recovery.wait_for_reply(std::chrono::seconds(5)));
  // An ASSERT, because indexing the first reply needs one to exist; it also catches a call
  // answered twice.
  ASSERT_EQ(recovery.replies->size(), 1u);
  EXPECT_EQ(recovery.replies->at(0).text, R"({"schemaVersion":1,"recoveredRenderer":false})");
}

TEST(PlatformCommands, RuntimeInfoReportsTheStorageStateOrItsFailure) {
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  app.manage(state);
  // The application state is registered by now, so this code comes from the storage, which has no
  // state yet, and not from the handler's missing-state branch.
  EXPECT_EQ(answer_on(app, "runtime_info"), "storage-initializing");
  (*state->storage->write_lock())->state = database::StorageState::with({{}, "explicit-directory"});
  // The platform name is part of the expected text, so this test holds only on Linux.
  EXPECT_EQ(answer_on(app, "runtime_info"), R"({"platform":"linux","dataMode":"explicit-directory"})");
}

// The running program here is this test binary: the reply is its digest and size on disk.
TEST(PlatformCommands, AppChecksumAnswersTheRunningProgramsDigestAndSize) {
  FakeApp app;
  RecordedCall checksum("main", "app_checksum");
  dispatch_command(app, checksum.call);
  ASSERT_TRUE(checksum.wait_for_reply(std::chrono::seconds(10)));
  ASSERT_EQ(checksum.replies->size(), 1u);
  // Checked first so that a rejected call prints its error code instead of a puzzling text
  // difference.
  ASSERT_EQ(checksum.replies->at(0).kind, shell::Reply::Kind::Json) << checksum.replies->at(0).text;

  // The path is found without the platform code under test, so both sides would have to go wrong
  // alike to hide an error.
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  // Read whole: a character at a time, the test program's 150 MB took seconds of the suite.
  std::string contents(std::filesystem::file_size(program), '\0');
  std::ifstream file(program, std::ios::binary);
  // read succeeds only if the full size was delivered, so a short read fails here and not later as
  // a digest mismatch.
  ASSERT_TRUE(file.read(contents.data(), static_cast<std::streamsize>(contents.size())));
  EXPECT_EQ(checksum.replies->at(0).text, R"({"sha256":")" + lower_hex(sha256(contents)) + R"(","bytes":)" +
                                              std::to_string(contents.size()) + "}");
}

}  // namespace
}  // namespace zorvex::platform_commands
