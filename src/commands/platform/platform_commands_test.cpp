#include "commands/platform/platform_commands.h"

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "platform/update_owner.h"

namespace zorvex::platform_commands {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;
using zorvex::testing::answer_on;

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

TEST(PlatformCommands, RendererRecoveryAnswersFromATask) {
  FakeApp app;
  RecordedCall recovery("main", "renderer_recovery_bootstrap");
  dispatch_command(app, recovery.call);
  ASSERT_TRUE(recovery.wait_for_reply(std::chrono::seconds(5)));
  ASSERT_EQ(recovery.replies->size(), 1u);
  EXPECT_EQ(recovery.replies->at(0).text, R"({"schemaVersion":1,"recoveredRenderer":false})");
}

TEST(PlatformCommands, RuntimeInfoReportsTheStorageStateOrItsFailure) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  EXPECT_EQ(answer_on(app, "runtime_info"), "storage-initializing");
  (*state->storage->write_lock())->state = database::StorageState::with({{}, "explicit-directory"});
  EXPECT_EQ(answer_on(app, "runtime_info"), R"({"platform":"linux","dataMode":"explicit-directory"})");
}

}  // namespace
}  // namespace zorvex::platform_commands
