/*
 * Sends the two close commands through the command table and compares the answers, then checks the
 * close owner's verdicts and the marks a forced exit leaves on the state.
 */
#include "lifecycle/close_commands.h"

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"

namespace zorvex::lifecycle {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

TEST(CloseCommands, AcknowledgeCleanupGoesToTheCloseOwner) {
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  app.manage(state);
  // Begun directly at the owner, so no close sequence runs beside the test. It is the owner's
  // first attempt, hence generation 1 below.
  const auto attempt = std::get<platform::CloseOwner::Created>(*state->close_owner.begin_close_attempt());
  const std::string id = attempt.identity.request_id;
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"done"})"),
            "invalid args `result` for command `acknowledge_cleanup`: unknown variant `done`, expected `drained` or `failed`");
  // The request id is right and the generation is not: both must match the running attempt.
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":2,"result":"drained"})"),
            "cleanup-ack-obsolete");
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"drained"})"),
            "null");
  // The accepted result stands; a different one for the same identity is refused.
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"failed"})"),
            "cleanup-ack-conflict");
}

TEST(CloseCommands, ForceExitMarksClosingAndExitsWithZero) {
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  app.manage(state);
  EXPECT_EQ(answer_on(app, "force_exit"), "null");
  EXPECT_TRUE(state->closing->load());
  EXPECT_EQ(state->storage_choice->generation.load(), 1u);
  EXPECT_EQ(app.exit_code, 0);
}

}  // namespace
}  // namespace zorvex::lifecycle
